// Placeholder until the host readers land.
#include "internal/common/env.h"

#include <cstdlib>

namespace common {

std::string GetEnv(std::string_view key, std::string_view dfault,
                   std::initializer_list<std::string_view> combine_with) {
  const char* v = std::getenv(std::string(key).c_str());
  std::string out = (v != nullptr && *v != '\0') ? std::string(v) : std::string(dfault);
  for (auto e : combine_with) {
    out += '/';
    out += e;
  }
  return out;
}

std::string HostProc(std::initializer_list<std::string_view> combine_with) {
  return GetEnv("HOST_PROC", "/proc", combine_with);
}

}  // namespace common
