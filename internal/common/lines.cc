/*
 * Splits a host file into lines ended by a line feed, through one buffer refilled from HostFile. A
 * line within the buffer is handed out as a view, one that crosses a refill is gathered in
 * long_line_ first. The vector readers copy the wanted lines and return them with the reported
 * failure.
 */
#include "internal/common/lines.h"

#include <cstring>

namespace common {

// buf_ is left unset: a read fills it before anything looks at it.
// NOLINTNEXTLINE(cppcoreguidelines-pro-type-member-init)
LineReader::LineReader(const std::string& filename) : file_(filename) {
  if (const auto& failure = file_.Failure(); failure && failure->kind == ErrorKind::kOpen) {
    open_error_ = failure;
  }
}

std::optional<Error> LineReader::ReportedFailure() const {
  const auto& failure = file_.Failure();
  // A read error is hidden: the caller gets the lines before it as if the file ended there.
  if (failure && failure->kind == ErrorKind::kRead) return std::nullopt;
  return failure;
}

// The view points into buf_ or long_line_, so it holds only until the next call.
bool LineReader::Next(std::string_view& line) {
  if (done_) return false;
  long_line_.clear();
  bool spanning = false;
  for (;;) {
    if (begin_ < end_) {
      const char* start = buf_ + begin_;
      const auto* lf = static_cast<const char*>(std::memchr(start, '\n', end_ - begin_));
      const std::size_t len = lf != nullptr ? static_cast<std::size_t>(lf - start) : end_ - begin_;
      // Tested before appending, so long_line_ never outgrows the limit.
      if (long_line_.size() + len > kMaxLineBytes) {
        file_.Fail(ErrorKind::kLimit,
                   "line longer than " + std::to_string(kMaxLineBytes) + " bytes");
        done_ = true;
        return false;
      }
      if (lf != nullptr) {
        begin_ += len + 1;
        if (!spanning) {
          line = std::string_view(start, len);
        } else {
          long_line_.append(start, len);
          line = long_line_;
        }
        return true;
      }
      // The refill overwrites buf_, so the line's start is saved first.
      long_line_.append(start, end_ - begin_);
      spanning = true;
    }
    const std::size_t got = file_.Read(buf_, kBufferSize);
    if (got == 0) {
      // End of file or a failure: whatever is pending has no line feed and is dropped.
      done_ = true;
      return false;
    }
    begin_ = 0;
    end_ = got;
  }
}

Partial<std::vector<std::string>> ReadLinesOffsetN(const std::string& filename,
                                                   std::uint64_t offset, std::int64_t n) {
  LineReader reader(filename);
  // A failed open yields one empty string, not an empty vector.
  if (reader.OpenError()) return {{std::string()}, reader.OpenError()};
  std::vector<std::string> lines;
  const bool unlimited = n < 0;
  // Lines numbered below `limit` are wanted; saturate rather than wrap.
  const std::uint64_t count = unlimited ? 0 : static_cast<std::uint64_t>(n);
  const std::uint64_t limit = count > UINT64_MAX - offset ? UINT64_MAX : offset + count;
  std::string_view line;
  for (std::uint64_t i = 0; (unlimited || i < limit) && reader.Next(line); ++i) {
    if (i >= offset) lines.emplace_back(line);
  }
  return {std::move(lines), reader.ReportedFailure()};
}

Partial<std::vector<std::string>> ReadLines(const std::string& filename) {
  return ReadLinesOffsetN(filename, 0, -1);
}

}  // namespace common
