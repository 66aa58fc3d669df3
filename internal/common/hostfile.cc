#include "internal/common/hostfile.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>
#include <atomic>
#include <cerrno>

namespace common {
namespace {

std::atomic<std::size_t> kept_limit{kMaxKeptFiles};

struct Kept {
  std::string path;
  int fd = -1;
  bool proc = false;
  dev_t dev = 0;  // of a file elsewhere, to tell it from another put under its name
  ino_t ino = 0;
};

// This thread's descriptors of host files, by the full path they were opened under, so a new
// HOST_PROC opens its own. Only this thread reads them, so the offset-free pread needs no lock.
struct KeptSet {
  std::array<Kept, kMaxKeptFiles> files;
  std::size_t next = 0;  // the slot replaced when all are taken by procfs files

  ~KeptSet() {
    for (auto& k : files) close(k);
  }

  static void close(Kept& k) {
    if (k.fd >= 0) ::close(k.fd);
    k.fd = -1;
    k.path.clear();
  }

  Kept* find(const std::string& path) {
    for (auto& k : files) {
      if (k.fd >= 0 && k.path == path) return &k;
    }
    return nullptr;
  }

  // Keeps `fd`, opened as `path`, with the device and inode of `st`; false when it is not kept.
  // Files elsewhere take a free slot only, so a scrape reading hundreds of them (udev records, say)
  // never pushes the procfs files out; a procfs file takes one of theirs first, else the oldest.
  bool keep(const std::string& path, int fd, bool proc, const struct stat& st) {
    const std::size_t limit = std::min(kept_limit.load(std::memory_order_relaxed), files.size());
    if (limit == 0) return false;
    Kept* slot = nullptr;
    for (std::size_t i = 0; i < limit; ++i) {
      if (files[i].fd < 0) {
        slot = &files[i];
        break;
      }
    }
    if (slot == nullptr && proc) {
      for (std::size_t i = 0; i < limit; ++i) {
        if (!files[i].proc) {
          slot = &files[i];
          break;
        }
      }
      if (slot == nullptr) {
        next %= limit;
        slot = &files[next];
        next = (next + 1) % limit;
      }
      close(*slot);
    }
    if (slot == nullptr) return false;
    slot->path = path;
    slot->fd = fd;
    slot->proc = proc;
    slot->dev = st.st_dev;
    slot->ino = st.st_ino;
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
  if (Kept* k = kept_files.find(path_)) {
    struct stat now {};
    if (k->proc) {
      fd_ = k->fd;
      kept_ = true;
      return;
    }
    // Still the file that was kept: its text is read as it is now. Otherwise it is opened again,
    // or fails as the open fails.
    if (::stat(path_.c_str(), &now) == 0 && now.st_dev == k->dev && now.st_ino == k->ino) {
      fd_ = k->fd;
      kept_ = true;
      plain_ = true;
      return;
    }
    KeptSet::close(*k);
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
  const bool proc = ::fstatfs(fd_, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
  plain_ = !proc;
  kept_ = kept_files.keep(path_, fd_, proc, st);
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
  if (fd_ < 0 || at_end_) return 0;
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
  // procfs may answer short before its end (a record that does not fit its buffer); a regular
  // file elsewhere ends where it answers short.
  if (plain_ && static_cast<std::size_t>(got) < size) at_end_ = true;
  // A page is 4096 bytes at the least.
  if (longest_record_ != 0 && static_cast<std::size_t>(got) < size &&
      static_cast<std::size_t>(got) + longest_record_ <= 4096) {
    at_end_ = true;
  }
  return static_cast<std::size_t>(got);
}

std::expected<std::string, Error> ReadHostFile(const std::string& path,
                                               std::size_t longest_record) {
  HostFile file(path);
  if (longest_record != 0) file.EndAtShortRead(longest_record);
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

HostDir::HostDir(const std::string& path) : path_(path) {
  do {
    fd_ = ::open(path_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  } while (fd_ < 0 && errno == EINTR);
  if (fd_ < 0) error_ = common::Error{ErrorKind::kOpen, "open " + path_ + ": " + ErrnoText(errno)};
}

HostDir::~HostDir() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

Error attributeError(const std::string& dir, std::string_view name, std::string_view op,
                     std::string_view what, ErrorKind kind) {
  std::string message(op);
  message += ' ';
  message += dir;
  message += '/';
  message += name;
  message += ": ";
  message += what;
  return Error{kind, std::move(message)};
}

// Opens `name` below the directory `dir_fd` for reading as an attribute: never blocking, regular
// files only. The descriptor, or the error.
std::expected<int, Error> openAttribute(int dir_fd, const std::string& dir, std::string_view name) {
  const std::string file(name);
  int fd = -1;
  do {
    fd = ::openat(dir_fd, file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(attributeError(dir, name, "open", ErrnoText(errno), ErrorKind::kOpen));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const bool is_dir = S_ISDIR(st.st_mode);
    ::close(fd);
    return std::unexpected(
        attributeError(dir, name, "read", is_dir ? ErrnoText(EISDIR) : "not a regular file",
                       ErrorKind::kLimit));
  }
  return fd;
}

// One read of at most kMaxAttributeBytes from offset 0 (pread, so a kept descriptor reads the
// file afresh), without one trailing line feed.
std::expected<std::string, Error> readAttribute(int fd, const std::string& dir,
                                                std::string_view name) {
  // One byte beyond the limit tells a file that is too long from one that fills it.
  char buf[kMaxAttributeBytes + 1];
  ssize_t got = 0;
  do {
    got = ::pread(fd, buf, sizeof buf, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return std::unexpected(attributeError(dir, name, "read", ErrnoText(errno), ErrorKind::kRead));
  auto n = static_cast<std::size_t>(got);
  if (n > kMaxAttributeBytes) {
    return std::unexpected(attributeError(
        dir, name, "read", "longer than " + std::to_string(kMaxAttributeBytes) + " bytes",
        ErrorKind::kLimit));
  }
  if (n > 0 && buf[n - 1] == '\n') --n;
  return std::string(buf, n);
}

}  // namespace

std::expected<std::string, Error> HostDir::Read(std::string_view name) const {
  if (fd_ < 0) return std::unexpected(attributeError(path_, name, "open", ErrnoText(EBADF), ErrorKind::kOpen));
  const auto fd = openAttribute(fd_, path_, name);
  if (!fd) return std::unexpected(fd.error());
  auto text = readAttribute(*fd, path_, name);
  ::close(*fd);
  return text;
}

std::expected<int, Error> HostDir::OpenFile(std::string_view name) const {
  if (fd_ < 0) return std::unexpected(attributeError(path_, name, "open", ErrnoText(EBADF), ErrorKind::kOpen));
  return openAttribute(fd_, path_, name);
}

bool HostDir::Identify(struct stat& st) const {
  return fd_ >= 0 && ::fstat(fd_, &st) == 0;
}

// One directory's kept descriptors: a file that could not be opened keeps its error, so a file
// the device lacks is not asked for again until the directory changes.
struct KeptDirectories::Directory {
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
  bool seen = false;  // read since the last Sweep
  std::vector<std::string> names;
  std::vector<std::expected<int, Error>> fds;

  std::size_t Close() {
    std::size_t closed = 0;
    for (auto& fd : fds) {
      if (fd && *fd >= 0) {
        ::close(*fd);
        ++closed;
      }
    }
    fds.clear();
    names.clear();
    return closed;
  }
};

KeptDirectories::KeptDirectories() = default;

KeptDirectories::~KeptDirectories() {
  for (auto& [path, d] : dirs_) d->Close();
}

std::expected<void, Error> KeptDirectories::Read(
    const std::string& path, std::span<const std::string_view> names,
    std::vector<std::expected<std::string, Error>>& out) {
  out.clear();
  out.reserve(names.size());
  // The directory now under that name: one stat, the only system call besides the reads while
  // nothing changes.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(Error{ErrorKind::kOpen, "open " + path + ": " + ErrnoText(errno)});
  if (!S_ISDIR(st.st_mode)) return std::unexpected(Error{ErrorKind::kOpen, "open " + path + ": " + ErrnoText(ENOTDIR)});
  std::lock_guard lock(mu_);
  auto& slot = dirs_[path];
  if (slot != nullptr && (slot->dev != st.st_dev || slot->ino != st.st_ino)) kept_ -= slot->Close();
  if (slot == nullptr) {
    slot = std::make_unique<Directory>();
    slot->path = path;
  }
  Directory* d = slot.get();
  d->seen = true;
  d->dev = st.st_dev;
  d->ino = st.st_ino;
  std::optional<HostDir> dir;  // opened only for files not kept yet
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string_view name = names[i];
    // Callers ask for the same names in the same order: look where the name was last time first.
    std::size_t at = i;
    if (at >= d->names.size() || d->names[at] != name) {
      at = 0;
      while (at < d->names.size() && d->names[at] != name) ++at;
    }
    if (at == d->names.size()) {
      if (!dir) dir.emplace(path);
      if (const auto& failed = dir->Failure()) return std::unexpected(*failed);
      if (kept_ >= kMaxKeptAttributeFiles) {
        out.push_back(dir->Read(name));  // not kept: opened and closed
        continue;
      }
      d->names.emplace_back(name);
      d->fds.push_back(dir->OpenFile(name));
      if (d->fds.back()) ++kept_;
    }
    const auto& fd = d->fds[at];
    out.push_back(fd ? readAttribute(*fd, path, name) : std::unexpected(fd.error()));
  }
  return {};
}

void KeptDirectories::Sweep() {
  std::lock_guard lock(mu_);
  std::erase_if(dirs_, [this](const auto& entry) {
    Directory& d = *entry.second;
    if (d.seen) {
      d.seen = false;
      return false;
    }
    kept_ -= d.Close();
    return true;
  });
}

std::size_t KeptDirectories::KeptFiles() const {
  std::lock_guard lock(mu_);
  return kept_;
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
