// Placeholder until the host readers land.
#include "internal/common/lines.h"

namespace common {

Partial<std::vector<std::string>> ReadLinesOffsetN(const std::string& filename, std::uint64_t,
                                                   std::int64_t) {
  return {{""}, Error{"open " + filename + ": not implemented"}};
}

Partial<std::vector<std::string>> ReadLines(const std::string& filename) {
  return ReadLinesOffsetN(filename, 0, -1);
}

}  // namespace common
