#pragma once
// Opening a host file for reading without ever blocking, and keeping the descriptors of proc files.
//
// Only regular files are read: a FIFO, a device or a directory in place of a proc file would hang a
// request or feed it without end. Files on procfs are opened once per thread and re-read with pread
// from offset 0, where the kernel generates their text afresh; every other file (a copy of proc
// files under HOST_PROC, say) is opened and closed at every call, so a rewritten or replaced file
// is always read as it is now.

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "internal/common/error.h"

namespace common {

// What one reading may hold: far beyond any real proc file, low enough that a file that never
// ends cannot take the process's memory.
inline constexpr std::size_t kMaxLineBytes = std::size_t{1} << 20;
inline constexpr std::size_t kMaxFileBytes = std::size_t{64} << 20;

// Descriptors of procfs files a thread keeps at most; beyond that the oldest is closed.
inline constexpr std::size_t kMaxKeptFiles = 8;

// Lowers the number of procfs descriptors each thread keeps (at most kMaxKeptFiles); 0 opens and
// closes every file at every reading. For a process whose descriptor limit leaves no room for
// them: set at start, before other threads read. Whatever the setting, a thread that runs out of
// descriptors closes the ones it keeps and opens the file once more.
void SetKeptFiles(std::size_t n);

// One reading of a host file from its start.
class HostFile {
 public:
  // Opens `path` (or takes this thread's kept descriptor of it). On failure Failure() holds
  // "open <path>: <message>" (kOpen), or "read <path>: ..." (kLimit) for a file that is not
  // regular.
  explicit HostFile(const std::string& path);
  ~HostFile();
  HostFile(const HostFile&) = delete;
  HostFile& operator=(const HostFile&) = delete;

  // Why the file cannot be read (any more): the open error (kOpen), a read error (kRead), or a
  // limit passed (kLimit).
  [[nodiscard]] const std::optional<common::Error>& Failure() const { return error_; }

  // Up to `size` bytes from where the last read ended; 0 at the end of the file or after an error,
  // which Failure() then holds. Past kMaxFileBytes in all, fails.
  std::size_t Read(char* buf, std::size_t size);

  // Marks the reading failed with "read <path>: <what>" and gives the descriptor up.
  void Fail(ErrorKind kind, std::string_view what);

  [[nodiscard]] const std::string& Path() const { return path_; }

 private:
  void giveUp();

  std::string path_;
  int fd_ = -1;
  bool kept_ = false;
  off_t offset_ = 0;
  std::optional<common::Error> error_;
};

// The whole text of `path` through HostFile: the open or read error, or the text (at most
// kMaxFileBytes).
[[nodiscard]] std::expected<std::string, Error> ReadHostFile(const std::string& path);

namespace testing {
// Descriptors the calling thread keeps.
[[nodiscard]] std::size_t KeptFiles();
// Closes every descriptor the calling thread keeps.
void DropKeptFiles();
}  // namespace testing

}  // namespace common
