#include "internal/common/hostfile.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>

namespace common {
namespace {

std::atomic<std::size_t> kept_limit{kMaxKeptFiles};

struct Kept {
  std::string path;
  int fd = -1;
};

// This thread's descriptors of procfs files, by the full path they were opened under, so a new
// HOST_PROC opens its own. Only this thread reads them, so the offset-free pread needs no lock.
struct KeptSet {
  std::array<Kept, kMaxKeptFiles> files;
  std::size_t next = 0;  // the slot replaced when all are taken

  ~KeptSet() {
    for (auto& k : files) close(k);
  }

  static void close(Kept& k) {
    if (k.fd >= 0) ::close(k.fd);
    k.fd = -1;
    k.path.clear();
  }

  int find(const std::string& path) const {
    for (const auto& k : files) {
      if (k.fd >= 0 && k.path == path) return k.fd;
    }
    return -1;
  }

  // Keeps `fd` for `path`, closing the oldest kept one when the limit is reached; false when
  // nothing may be kept.
  bool keep(const std::string& path, int fd) {
    const std::size_t limit = std::min(kept_limit.load(std::memory_order_relaxed), files.size());
    if (limit == 0) return false;
    Kept* slot = nullptr;
    for (std::size_t i = 0; i < limit; ++i) {
      if (files[i].fd < 0) {
        slot = &files[i];
        break;
      }
    }
    if (slot == nullptr) {
      next %= limit;
      slot = &files[next];
      next = (next + 1) % limit;
      close(*slot);
    }
    slot->path = path;
    slot->fd = fd;
    return true;
  }

  // Closes every kept descriptor; false when there was none.
  bool closeAll() {
    bool any = false;
    for (auto& k : files) {
      any = any || k.fd >= 0;
      close(k);
    }
    return any;
  }

  void forget(int fd) {
    for (auto& k : files) {
      if (k.fd == fd) close(k);
    }
  }
};

thread_local KeptSet kept_files;

}  // namespace

HostFile::HostFile(const std::string& path) : path_(path) {
  fd_ = kept_files.find(path_);
  if (fd_ >= 0) {
    kept_ = true;
    return;
  }
  // Non-blocking: opening a FIFO must not wait for a writer.
  const auto open = [this] {
    do {
      fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    } while (fd_ < 0 && errno == EINTR);
  };
  open();
  // Out of descriptors: the kept ones are a saving, not a need; give them up and try once more.
  if (fd_ < 0 && (errno == EMFILE || errno == ENFILE) && kept_files.closeAll()) open();
  if (fd_ < 0) {
    error_ = Error{ErrorKind::kOpen, "open " + path_ + ": " + ErrnoText(errno)};
    return;
  }
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    const int err = errno;
    Fail(ErrorKind::kSystem, ErrnoText(err));
    return;
  }
  if (!S_ISREG(st.st_mode)) {
    // A directory gives the error its first read would give.
    Fail(ErrorKind::kLimit, S_ISDIR(st.st_mode) ? ErrnoText(EISDIR) : "not a regular file");
    return;
  }
  struct statfs fs {};
  if (::fstatfs(fd_, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC) kept_ = kept_files.keep(path_, fd_);
}

HostFile::~HostFile() {
  if (fd_ >= 0 && !kept_) ::close(fd_);
}

void HostFile::giveUp() {
  if (fd_ < 0) return;
  if (kept_) {
    kept_files.forget(fd_);
  } else {
    ::close(fd_);
  }
  fd_ = -1;
  kept_ = false;
}

void HostFile::Fail(ErrorKind kind, std::string_view what) {
  giveUp();
  if (!error_) error_ = Error{kind, "read " + path_ + ": " + std::string(what)};
}

std::size_t HostFile::Read(char* buf, std::size_t size) {
  if (fd_ < 0) return 0;
  const auto room = kMaxFileBytes - static_cast<std::size_t>(offset_);
  if (room == 0) {
    // One byte more would pass the limit: see whether the file ends here.
    char probe = 0;
    ssize_t got = 0;
    do {
      got = kept_ ? ::pread(fd_, &probe, 1, offset_) : ::read(fd_, &probe, 1);
    } while (got < 0 && errno == EINTR);
    if (got == 0) return 0;
    Fail(ErrorKind::kLimit, "longer than " + std::to_string(kMaxFileBytes) + " bytes");
    return 0;
  }
  if (size > room) size = room;
  ssize_t got = 0;
  do {
    got = kept_ ? ::pread(fd_, buf, size, offset_) : ::read(fd_, buf, size);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    const int err = errno;
    Fail(ErrorKind::kRead, ErrnoText(err));
    return 0;
  }
  offset_ += got;
  return static_cast<std::size_t>(got);
}

std::expected<std::string, Error> ReadHostFile(const std::string& path) {
  HostFile file(path);
  std::string text;
  char buf[4096];
  for (;;) {
    const std::size_t got = file.Read(buf, sizeof buf);
    if (got == 0) break;
    text.append(buf, got);
  }
  if (const auto& failure = file.Failure()) return std::unexpected(*failure);
  return text;
}

void SetKeptFiles(std::size_t n) {
  n = std::min(n, kMaxKeptFiles);
  kept_limit.store(n, std::memory_order_relaxed);
  // The calling thread may have read already (the CPU reader seeds itself before main).
  for (std::size_t i = n; i < kept_files.files.size(); ++i) KeptSet::close(kept_files.files[i]);
}

namespace testing {
std::size_t KeptFiles() {
  std::size_t n = 0;
  for (const auto& k : kept_files.files) n += k.fd >= 0 ? 1 : 0;
  return n;
}
void DropKeptFiles() {
  for (auto& k : kept_files.files) KeptSet::close(k);
}
}  // namespace testing

}  // namespace common
