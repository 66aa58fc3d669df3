#include "internal/common/lines.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace common {

// buf_ is left unset: read() fills it before anything looks at it.
LineReader::LineReader(
    const std::string& filename) {  // NOLINT(cppcoreguidelines-pro-type-member-init)
  do {
    fd_ = ::open(filename.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd_ < 0 && errno == EINTR);
  if (fd_ < 0) open_error_ = Error{"open " + filename + ": " + ErrnoText(errno)};
}

LineReader::~LineReader() {
  if (fd_ >= 0) ::close(fd_);
}

bool LineReader::Next(std::string_view& line) {
  if (fd_ < 0) return false;
  long_line_.clear();
  bool spanning = false;
  for (;;) {
    if (begin_ < end_) {
      const char* start = buf_ + begin_;
      const auto* lf = static_cast<const char*>(std::memchr(start, '\n', end_ - begin_));
      if (lf != nullptr) {
        const auto len = static_cast<std::size_t>(lf - start);
        begin_ += len + 1;
        if (!spanning) {
          line = std::string_view(start, len);
        } else {
          long_line_.append(start, len);
          line = long_line_;
        }
        return true;
      }
      long_line_.append(start, end_ - begin_);
      spanning = true;
    }
    ssize_t got = 0;
    do {
      got = ::read(fd_, buf_, kBufferSize);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) {
      // End of file or a read error: whatever is pending has no line feed and is dropped.
      ::close(fd_);
      fd_ = -1;
      return false;
    }
    begin_ = 0;
    end_ = static_cast<std::size_t>(got);
  }
}

Partial<std::vector<std::string>> ReadLinesOffsetN(const std::string& filename,
                                                   std::uint64_t offset, std::int64_t n) {
  LineReader reader(filename);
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
  return {std::move(lines), std::nullopt};
}

Partial<std::vector<std::string>> ReadLines(const std::string& filename) {
  return ReadLinesOffsetN(filename, 0, -1);
}

}  // namespace common
