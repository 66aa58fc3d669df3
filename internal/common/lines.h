#pragma once
// Reading a file as lines, the way every proc reader does it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/error.h"

namespace common {

// Hands out the lines of a file one at a time as views into a 4096-byte buffer, reading only as
// far as the caller asks. The rules are those of ReadLinesOffsetN: a line ends at a line feed,
// which is not part of it; an unterminated last line and anything after a read error are never
// handed out. A view stays valid until the next call of Next.
class LineReader {
 public:
  static constexpr std::size_t kBufferSize = 4096;

  // Opens `filename`; on failure OpenError() holds "open <path>: <message>".
  explicit LineReader(const std::string& filename);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  [[nodiscard]] const std::optional<Error>& OpenError() const { return open_error_; }

  // The next complete line, or false at the end (or when the file never opened).
  bool Next(std::string_view& line);

 private:
  int fd_ = -1;
  std::optional<Error> open_error_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::string long_line_;  // only for a line that spans reads
  char buf_[kBufferSize];
};

// Lines `offset` .. `offset + n - 1` of `filename` (all remaining lines when n < 0), without their
// line feeds. An unterminated last line is dropped; read errors end the list silently. A file that
// cannot be opened yields one empty line and the error "open <path>: <message>".
Partial<std::vector<std::string>> ReadLinesOffsetN(const std::string& filename,
                                                   std::uint64_t offset, std::int64_t n);

// ReadLinesOffsetN(filename, 0, -1).
Partial<std::vector<std::string>> ReadLines(const std::string& filename);

}  // namespace common
