#pragma once
// Reading a file as lines, the way every proc reader does it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/error.h"
#include "internal/common/hostfile.h"

namespace common {

// Hands out the lines of a file one at a time as views into a 4096-byte buffer, reading only as
// far as the caller asks. The rules are those of ReadLinesOffsetN: a line ends at a line feed,
// which is not part of it; an unterminated last line and anything after a read error are never
// handed out. A view stays valid until the next call of Next. The file is read through HostFile:
// regular files only, procfs descriptors kept, a line at most kMaxLineBytes long.
class LineReader {
 public:
  static constexpr std::size_t kBufferSize = 4096;

  // Opens `filename`; on failure OpenError() holds "open <path>: <message>".
  explicit LineReader(const std::string& filename);
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The open error alone, as the line reader has always reported it.
  [[nodiscard]] const std::optional<Error>& OpenError() const { return open_error_; }

  // Every failure: the open error, a file that is not regular, a read error, a limit passed.
  [[nodiscard]] const std::optional<Error>& Failure() const { return file_.Failure(); }

  // Failure() unless it is a failed read of an opened regular file, which ends the lines silently.
  [[nodiscard]] std::optional<Error> ReportedFailure() const;

  // The next complete line, or false at the end (or when the file never opened).
  bool Next(std::string_view& line);

  [[nodiscard]] const std::string& Path() const { return file_.Path(); }

  // HostFile::EndAtShortRead, before the first line.
  void EndAtShortRead(std::size_t longest) { file_.EndAtShortRead(longest); }

 private:
  HostFile file_;
  std::optional<Error> open_error_;
  bool done_ = false;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::string long_line_;  // only for a line that spans reads
  char buf_[kBufferSize];
};

// Lines `offset` .. `offset + n - 1` of `filename` (all remaining lines when n < 0), without their
// line feeds; a Partial, for the lines read come back beside an error. An unterminated last line is
// dropped; read errors end the list silently. A file that cannot be opened yields one empty line
// and the error "open <path>: <message>"; a file that is not regular, or a line or file beyond the
// limits of HostFile, yields the lines before and its error.
Partial<std::vector<std::string>> ReadLinesOffsetN(const std::string& filename,
                                                   std::uint64_t offset, std::int64_t n);

// ReadLinesOffsetN(filename, 0, -1).
Partial<std::vector<std::string>> ReadLines(const std::string& filename);

}  // namespace common
