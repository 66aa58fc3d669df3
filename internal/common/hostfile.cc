#include "internal/common/hostfile.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace common {
namespace {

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

  void keep(const std::string& path, int fd) {
    Kept* slot = nullptr;
    for (auto& k : files) {
      if (k.fd < 0) {
        slot = &k;
        break;
      }
    }
    if (slot == nullptr) {
      slot = &files[next];
      next = (next + 1) % files.size();
      close(*slot);
    }
    slot->path = path;
    slot->fd = fd;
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
  do {
    fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd_ < 0 && errno == EINTR);
  if (fd_ < 0) {
    error_ = common::Error{"open " + path_ + ": " + ErrnoText(errno)};
    return;
  }
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    const int err = errno;
    Fail(ErrnoText(err));
    return;
  }
  if (!S_ISREG(st.st_mode)) {
    // A directory gives the error its first read would give.
    Fail(S_ISDIR(st.st_mode) ? ErrnoText(EISDIR) : "not a regular file");
    return;
  }
  struct statfs fs {};
  if (::fstatfs(fd_, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC) {
    kept_files.keep(path_, fd_);
    kept_ = true;
  }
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

void HostFile::Fail(std::string_view what) {
  giveUp();
  if (!error_) error_ = common::Error{"read " + path_ + ": " + std::string(what)};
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
    Fail("longer than " + std::to_string(kMaxFileBytes) + " bytes");
    return 0;
  }
  if (size > room) size = room;
  ssize_t got = 0;
  do {
    got = kept_ ? ::pread(fd_, buf, size, offset_) : ::read(fd_, buf, size);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    const int err = errno;
    Fail(ErrnoText(err));
    read_failed_ = true;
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
  if (file.Failure()) return std::unexpected(*file.Failure());
  return text;
}

HostDir::HostDir(const std::string& path) : path_(path) {
  do {
    fd_ = ::open(path_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  } while (fd_ < 0 && errno == EINTR);
  if (fd_ < 0) error_ = common::Error{"open " + path_ + ": " + ErrnoText(errno)};
}

HostDir::~HostDir() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::string, Error> HostDir::Read(std::string_view name) const {
  const std::string file(name);
  const auto failed = [&](std::string_view op, std::string_view what) {
    return std::unexpected(Error{std::string(op) + " " + path_ + "/" + file + ": " + std::string(what)});
  };
  if (fd_ < 0) return failed("open", ErrnoText(EBADF));
  int fd = -1;
  do {
    fd = ::openat(fd_, file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return failed("open", ErrnoText(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const bool dir = S_ISDIR(st.st_mode);
    ::close(fd);
    return failed("read", dir ? ErrnoText(EISDIR) : "not a regular file");
  }
  // One byte beyond the limit tells a file that is too long from one that fills it.
  char buf[kMaxAttributeBytes + 1];
  ssize_t got = 0;
  do {
    got = ::read(fd, buf, sizeof buf);
  } while (got < 0 && errno == EINTR);
  const int err = errno;
  ::close(fd);
  if (got < 0) return failed("read", ErrnoText(err));
  auto n = static_cast<std::size_t>(got);
  if (n > kMaxAttributeBytes) {
    return failed("read", "longer than " + std::to_string(kMaxAttributeBytes) + " bytes");
  }
  if (n > 0 && buf[n - 1] == '\n') --n;
  return std::string(buf, n);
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
