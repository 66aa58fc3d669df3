#include "main/process.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string_view>
#include <system_error>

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

}  // namespace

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
