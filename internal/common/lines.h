#pragma once
// Reading a file as lines, the way every proc reader does it.

#include <cstdint>
#include <string>
#include <vector>

#include "internal/common/error.h"

namespace common {

// Lines `offset` .. `offset + n - 1` of `filename` (all remaining lines when n < 0), without their
// line feeds. An unterminated last line is dropped; read errors end the list silently. A file that
// cannot be opened yields one empty line and the error "open <path>: <message>".
Partial<std::vector<std::string>> ReadLinesOffsetN(const std::string& filename,
                                                   std::uint64_t offset, std::int64_t n);

// ReadLinesOffsetN(filename, 0, -1).
Partial<std::vector<std::string>> ReadLines(const std::string& filename);

}  // namespace common
