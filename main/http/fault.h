#pragma once
// A state a request cannot go on from. Only the recovery layer catches it.

#include <stdexcept>

namespace app::http {

struct Fault : std::runtime_error {
  using runtime_error::runtime_error;
};

}  // namespace app::http
