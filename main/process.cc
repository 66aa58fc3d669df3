#include "main/process.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "internal/common/error.h"

namespace app {
namespace {

// The decimal number that is the whole of `s`.
std::optional<long> wholeNumber(std::string_view s) {
  long value = 0;
  const auto [at, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (s.empty() || ec != std::errc() || at != s.data() + s.size()) return std::nullopt;
  return value;
}

// Copied: unsetenv may free what getenv returned.
std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

rlim_t kernelCeiling() {
  std::ifstream in("/proc/sys/fs/nr_open");
  rlim_t value = 0;
  if (!(in >> value)) return 1 << 20;  // the kernel's default
  return value;
}

// Succeeds when `fd` is a listening TCP socket; the error says what it is not.
std::expected<void, common::Error> checkListeningTcp(int fd) {
  const auto refused = [fd](const std::string& what) {
    return std::unexpected(
        common::Error{common::ErrorKind::kSystem,
                      "socket activation: descriptor " + std::to_string(fd) + " is " + what});
  };
  int type = 0;
  int listening = 0;
  sockaddr_storage address{};
  socklen_t n = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &n) != 0) {
    return refused("not a socket (" + common::ErrnoText(errno) + ")");
  }
  n = sizeof listening;
  if (type != SOCK_STREAM) return refused("not a stream socket");
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &n) != 0 || listening == 0) {
    return refused("not listening");
  }
  n = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &n) != 0 ||
      (address.ss_family != AF_INET && address.ss_family != AF_INET6)) {
    return refused("not an IPv4 or IPv6 socket");
  }
  return {};
}

// The whole text of a small file; nothing when it cannot be read.
std::optional<std::string> readText(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string_view> splitAt(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
  return s;
}

// A mountinfo path with its octal escapes (\040 for a blank) decoded.
std::string mountPath(std::string_view s) {
  const auto octal = [s](std::size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '7'; };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Whole CPUs that `quota` microseconds in every `period` give, rounded up; nothing for "max",
// -1 or text that is not a quota.
std::optional<unsigned> quotaCpus(std::string_view quota, std::string_view period) {
  const auto q = wholeNumber(trimmed(quota));
  const auto p = wholeNumber(trimmed(period));
  if (!q || !p || *q <= 0 || *p <= 0) return std::nullopt;
  return static_cast<unsigned>(std::min<long>((*q + *p - 1) / *p, 1 << 20));
}

// The quota set on one cgroup directory.
std::optional<unsigned> directoryQuota(const std::string& dir, bool v2) {
  if (v2) {
    const auto text = readText(dir + "/cpu.max");
    if (!text) return std::nullopt;
    const auto fields = splitAt(trimmed(*text), ' ');
    if (fields.size() != 2) return std::nullopt;
    return quotaCpus(fields[0], fields[1]);
  }
  const auto quota = readText(dir + "/cpu.cfs_quota_us");
  const auto period = readText(dir + "/cpu.cfs_period_us");
  if (!quota || !period) return std::nullopt;
  return quotaCpus(*quota, *period);
}

}  // namespace

std::optional<unsigned> CgroupCpuLimit(const std::string& proc_self) {
  // "0::<path>" under cgroup v2; "<id>:<controllers>:<path>" under v1, where the hierarchy with
  // the cpu controller is the one that counts.
  std::optional<std::string> v2_path;
  std::optional<std::string> v1_path;
  const auto groups = readText(proc_self + "/cgroup");
  if (!groups) return std::nullopt;
  for (const std::string_view line : splitAt(*groups, '\n')) {
    const auto fields = splitAt(line, ':');
    if (fields.size() < 3) continue;
    // The path may hold ':' itself.
    const std::string path(line.substr(fields[0].size() + fields[1].size() + 2));
    if (fields[0] == "0" && fields[1].empty()) {
      v2_path = path;
    } else if (std::ranges::count(splitAt(fields[1], ','), std::string_view("cpu")) > 0) {
      v1_path = path;
    }
  }
  const auto mounts = readText(proc_self + "/mountinfo");
  if (!mounts) return std::nullopt;
  std::optional<unsigned> limit;
  // "id parent major:minor root mountpoint options [optional...] - fstype source superoptions"
  for (const std::string_view line : splitAt(*mounts, '\n')) {
    const auto fields = splitAt(line, ' ');
    const auto dash = std::ranges::find(fields, std::string_view("-"));
    if (fields.size() < 5 || fields.end() - dash < 4) continue;
    const bool v2 = dash[1] == "cgroup2";
    const bool v1 =
        dash[1] == "cgroup" && std::ranges::count(splitAt(dash[3], ','), std::string_view("cpu"));
    const std::optional<std::string>& path = v2 ? v2_path : v1_path;
    if ((!v2 && !v1) || !path) continue;
    const std::string root = mountPath(fields[3]);
    const std::string point = mountPath(fields[4]);
    // The mount shows the hierarchy from `root` down. A process whose cgroup lies outside it
    // (a container given only its own cgroup, under a path it cannot see) is in the mount's top.
    std::string dir = point;
    if (root == "/") {
      dir += *path == "/" ? "" : *path;
    } else if (path->starts_with(root) && (path->size() == root.size() || (*path)[root.size()] == '/')) {
      dir += path->substr(root.size());
    }
    // Every cgroup from the process's up to the mount's top limits it.
    for (;;) {
      if (const auto quota = directoryQuota(dir, v2)) limit = std::min(limit.value_or(*quota), *quota);
      if (dir.size() <= point.size()) break;
      dir.resize(dir.rfind('/'));
      if (dir.size() < point.size()) break;
    }
  }
  return limit;
}

unsigned UsableCpus() {
  unsigned cpus = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) cpus = static_cast<unsigned>(CPU_COUNT(&set));
  // More CPUs than a cpu_set_t holds: the count of the machine will do.
  if (cpus == 0) cpus = std::thread::hardware_concurrency();
  if (const auto quota = CgroupCpuLimit("/proc/self")) cpus = std::min(cpus, *quota);
  return std::max(cpus, 1u);
}

void EndAsSignal(int signal) {
  if (::getpid() == 1) std::_Exit(128 + signal);
  std::signal(signal, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(signal);
  std::_Exit(128 + signal);  // not reached for the signals the service stops on
}

rlim_t RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  // An unlimited hard limit still stops at the kernel's own ceiling.
  const rlim_t target = limit.rlim_max == RLIM_INFINITY ? kernelCeiling() : limit.rlim_max;
  if (target <= limit.rlim_cur) return limit.rlim_cur;
  const rlimit raised{target, limit.rlim_max};
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) return limit.rlim_cur;
  return raised.rlim_cur;
}

std::expected<std::vector<int>, common::Error> ListenFds(int first) {
  const auto pid_text = env("LISTEN_PID");
  const auto fds_env = env("LISTEN_FDS");
  const std::string fds_text = fds_env.value_or("");
  const auto pid = wholeNumber(pid_text.value_or(""));
  const auto count = wholeNumber(fds_text);
  const bool ours = fds_env && pid && *pid == static_cast<long>(::getpid());
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  if (!ours) return std::vector<int>{};
  if (!count || *count < 0 || *count > 4096) {
    return std::unexpected(common::Error{
        common::ErrorKind::kParse,
        "socket activation: LISTEN_FDS=" + fds_text + " is not a count of descriptors"});
  }
  std::vector<int> fds;
  for (int fd = first; fd < first + *count; ++fd) {
    if (auto listening = checkListeningTcp(fd); !listening) {
      return std::unexpected(std::move(listening.error()));
    }
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    fds.push_back(fd);
  }
  return fds;
}

}  // namespace app
