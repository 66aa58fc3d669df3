// Placeholder until this component lands.
#include "main/status.h"

namespace app {

std::expected<std::string, common::Error> MarshalStatus(const Status&) {
  return std::string("{}");
}

}  // namespace app
