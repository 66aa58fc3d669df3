#pragma once
// A state a request cannot go on from: thrown by a handler, caught only by the router's recovery
// around it, which answers 500.

#include <stdexcept>

namespace app::http {

struct Fault : std::runtime_error {
  using runtime_error::runtime_error;
};

}  // namespace app::http
