#pragma once
// Opening a host file for reading without ever blocking, and keeping the descriptors of proc files.
//
// Only regular files are read: a FIFO, a device or a directory in place of a proc file would hang a
// request or feed it without end. Files on procfs are opened once per thread and re-read with pread
// from offset 0, where the kernel generates their text afresh. A file on another file system (a
// copy of proc files under HOST_PROC, say) is kept only in a slot no procfs file needs, and its
// path is looked up again before every reading: a file replaced under the same name is opened
// afresh, one rewritten in place is read as it is now.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <vector>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/common/error.h"

namespace common {

// What one reading may hold: far beyond any real proc file, low enough that a file that never
// ends cannot take the process's memory.
inline constexpr std::size_t kMaxLineBytes = std::size_t{1} << 20;
inline constexpr std::size_t kMaxFileBytes = std::size_t{64} << 20;

// Descriptors of host files a thread keeps at most; beyond that a procfs file takes the slot of a
// file elsewhere, or else of the oldest. A scrape of every default collector reads some 25 procfs
// files, GET / five of them: with fewer slots every scrape would open and close them all again.
inline constexpr std::size_t kMaxKeptFiles = 32;

// Lowers the number of host file descriptors each thread keeps (at most kMaxKeptFiles); 0 opens and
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

  // For a procfs file whose records are at most `longest` bytes: the kernel hands out one page
  // of records a read at most, and answers short of the buffer only at the end or where the next
  // record would not fit its page, so a read that leaves room for another record is the last.
  // Saves the read that would find the end, which costs as much as the first where the kernel
  // walks a whole table to get there (the UDP sockets).
  void EndAtShortRead(std::size_t longest) { longest_record_ = longest; }

  [[nodiscard]] const std::string& Path() const { return path_; }

 private:
  void giveUp();

  std::string path_;
  int fd_ = -1;
  bool kept_ = false;
  // Not on procfs: a short read is the end of the file, so no read is made to find it.
  bool plain_ = false;
  bool at_end_ = false;
  std::size_t longest_record_ = 0;  // 0: only a read of nothing ends a procfs file
  off_t offset_ = 0;
  std::optional<common::Error> error_;
};

// The whole text of `path` through HostFile: the open or read error, or the text (at most
// kMaxFileBytes). A `longest_record` other than 0 is handed to HostFile::EndAtShortRead.
[[nodiscard]] std::expected<std::string, Error> ReadHostFile(const std::string& path,
                                                            std::size_t longest_record = 0);

// What one small file of a HostDir may hold: a sysfs attribute is at most a page.
inline constexpr std::size_t kMaxAttributeBytes = 4096;

// A directory of small host files read by name, a sysfs device's attributes say: each file is
// opened relative to the directory (so its path is walked once), never blocking, regular files
// only, read with one read of at most kMaxAttributeBytes.
class HostDir {
 public:
  // Opens `path` as a directory; on failure Failure() holds "open <path>: <message>".
  explicit HostDir(const std::string& path);
  ~HostDir();
  HostDir(const HostDir&) = delete;
  HostDir& operator=(const HostDir&) = delete;

  [[nodiscard]] const std::optional<common::Error>& Failure() const { return error_; }
  [[nodiscard]] const std::string& Path() const { return path_; }

  // The text of file `name` with one trailing line feed taken off. Errors name the file:
  // "open <dir>/<name>: ...", "read <dir>/<name>: ..." (sysfs answers EINVAL for a value the
  // device cannot give), "read ...: not a regular file", "read ...: longer than 4096 bytes".
  [[nodiscard]] std::expected<std::string, common::Error> Read(std::string_view name) const;

  // File `name` opened as Read opens it; the caller closes the descriptor.
  [[nodiscard]] std::expected<int, common::Error> OpenFile(std::string_view name) const;

  // The directory's device and inode, through its descriptor; false when it is not open.
  bool Identify(struct stat& st) const;

 private:
  std::string path_;
  int fd_ = -1;
  std::optional<common::Error> error_;
};

// Descriptors a KeptDirectories keeps at most; beyond them files are opened and closed each time.
inline constexpr std::size_t kMaxKeptAttributeFiles = 1024;

// The small files of many directories (each network interface's sysfs attributes, say), read
// again and again: their descriptors are kept open and re-read with pread from offset 0, where
// sysfs generates their text afresh, so a reading costs one system call instead of four. A
// directory is known by its device and inode, checked at every reading, so a directory that is
// replaced under the same name (an interface gone and another come) is opened afresh. Files are
// read as HostDir reads them. Thread-safe.
class KeptDirectories {
 public:
  KeptDirectories();
  ~KeptDirectories();
  KeptDirectories(const KeptDirectories&) = delete;
  KeptDirectories& operator=(const KeptDirectories&) = delete;

  // The files `names` of directory `path` into `out` (resized to names.size()), each its text
  // without one trailing line feed, or the error HostDir::Read would give. Fails as HostDir's
  // constructor does when `path` is no directory.
  std::expected<void, common::Error> Read(const std::string& path,
                                          std::span<const std::string_view> names,
                                          std::vector<std::expected<std::string, common::Error>>& out);

  // Closes what the directories not read since the last Sweep kept: directories that are gone.
  void Sweep();

  // Descriptors kept now.
  [[nodiscard]] std::size_t KeptFiles() const;

 private:
  struct Directory;
  mutable std::mutex mu_;
  // By path: a scrape looks up every interface's directory, so a walk over all would grow with
  // the square of their number.
  std::unordered_map<std::string, std::unique_ptr<Directory>> dirs_;
  std::size_t kept_ = 0;
};

namespace testing {
// Descriptors the calling thread keeps.
[[nodiscard]] std::size_t KeptFiles();
// Closes every descriptor the calling thread keeps.
void DropKeptFiles();
}  // namespace testing

}  // namespace common
