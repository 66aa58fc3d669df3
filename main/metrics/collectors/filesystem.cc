// filesystem: size and free space of the file system on "/".

#include <fcntl.h>
#include <poll.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "internal/common/env.h"
#include "internal/common/lines.h"
#include "internal/common/text.h"
#include "main/metrics/registry.h"

namespace app::metrics::collectors {
namespace {

struct RootMount {
  std::string device;
  std::string fstype;
};

// mountinfo writes blank, tab, line feed and backslash in paths as \040, \011, \012 and \134.
std::string unescapeOctal(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      const char a = s[i + 1], b = s[i + 2], c = s[i + 3];
      if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
        out += static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0'));
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

std::expected<RootMount, common::Error> readRootMount(const std::string& path) {
  common::LineReader reader(path);
  if (reader.OpenError()) return std::unexpected(*reader.OpenError());
  std::optional<RootMount> found;
  std::string_view line;
  while (reader.Next(line)) {
    // id parent major:minor root mountpoint options [optional...] - fstype source superoptions
    common::Fields fields(line);
    std::string_view f;
    std::string_view mountpoint;
    int index = 0;
    bool after_dash = false;
    std::string_view fstype, source;
    int after = 0;
    while (fields.Next(f)) {
      if (after_dash) {
        if (after == 0) fstype = f;
        if (after == 1) source = f;
        ++after;
      } else if (index == 4) {
        mountpoint = f;
      } else if (index > 5 && f == "-") {
        after_dash = true;
      }
      ++index;
    }
    // The last mount on "/" is the one on top, the one statfs("/") sees.
    if (after >= 2 && mountpoint == "/") {
      found = RootMount{unescapeOctal(source), unescapeOctal(fstype)};
    }
  }
  if (!found) return std::unexpected(common::Error{"no mount on / in " + path});
  return *found;
}

// The kernel builds mountinfo afresh on every read, which costs more than the rest of a scrape's
// files together, while the mount on "/" hardly ever changes. So the answer is kept, and a
// descriptor of the file stays open to learn of changes: the kernel flags it POLLPRI whenever the
// mount table changes. A plain file (a test's fixture) never flags, and is read once per path.
class RootMountCache {
 public:
  ~RootMountCache() {
    if (fd_ >= 0) ::close(fd_);
  }

  RootMount Get(const std::string& path) {
    std::lock_guard lock(mu_);
    if (fd_ >= 0 && path == path_ && !changed()) return mount_;
    if (fd_ >= 0) ::close(fd_);
    path_ = path;
    // Opened before the read, so a change during the read shows at the next scrape.
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);  // a FIFO must not hang
    mount_ = readRootMount(path).value_or(RootMount{});
    return mount_;
  }

 private:
  bool changed() const {
    pollfd p{fd_, POLLPRI, 0};
    return ::poll(&p, 1, 0) != 0 && (p.revents & (POLLPRI | POLLERR | POLLNVAL)) != 0;
  }

  std::mutex mu_;
  std::string path_;
  int fd_ = -1;
  RootMount mount_;
};

constexpr Family kSize{"node_filesystem_size_bytes", Type::kGauge,
                       "Size of the file system in bytes."};
constexpr Family kFree{"node_filesystem_free_bytes", Type::kGauge,
                       "Free space of the file system in bytes."};
constexpr Family kAvail{"node_filesystem_avail_bytes", Type::kGauge,
                        "Space of the file system available to unprivileged users, in bytes."};
constexpr Family kFiles{"node_filesystem_files", Type::kGauge, "Inodes of the file system."};
constexpr Family kFilesFree{"node_filesystem_files_free", Type::kGauge,
                            "Free inodes of the file system."};

}  // namespace

std::expected<void, common::Error> Filesystem(Context& ctx) {
  struct statfs st {};
  if (::statfs("/", &st) != 0) return std::unexpected(common::ErrnoError(errno));
  static RootMountCache cache;
  // Labels only: without them the figures still hold.
  const RootMount mount = cache.Get(common::HostProcPath("self/mountinfo"));
  const auto bsize = static_cast<std::uint64_t>(st.f_bsize);
  const std::pair<const Family&, std::uint64_t> rows[] = {
      {kSize, static_cast<std::uint64_t>(st.f_blocks) * bsize},
      {kFree, static_cast<std::uint64_t>(st.f_bfree) * bsize},
      {kAvail, static_cast<std::uint64_t>(st.f_bavail) * bsize},
      {kFiles, static_cast<std::uint64_t>(st.f_files)},
      {kFilesFree, static_cast<std::uint64_t>(st.f_ffree)},
  };
  for (const auto& [family, value] : rows) {
    ctx.out.Begin(family);
    ctx.out.Add({{"device", mount.device}, {"fstype", mount.fstype}, {"mountpoint", "/"}}, value);
  }
  return {};
}

}  // namespace app::metrics::collectors
