// The real binary, started as a user would start it, with HOST_PROC pointing at a fixture.

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace {

using namespace std::chrono_literals;

constexpr auto kDeadline = 20s;  // a bound on every wait, never a pause
constexpr unsigned short kPort = 1323;

// A private network namespace with loopback up, when the process may make one; otherwise the
// tests share the machine's (ctest's resource lock keeps them apart from each other).
class PrivateNetwork : public ::testing::Environment {
 public:
  void SetUp() override {
    if (::unshare(CLONE_NEWNET) != 0) return;
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    if (::ioctl(s, SIOCGIFFLAGS, &ifr) == 0) {
      ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
      ::ioctl(s, SIOCSIFFLAGS, &ifr);
    }
    ::close(s);
  }
};
const auto* const kNetwork = ::testing::AddGlobalTestEnvironment(new PrivateNetwork);

// The binary with its standard output on a pipe; killed when the test ends.
class Service {
 public:
  explicit Service(const std::string& host_proc) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    read_fd_ = fds[0];
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (!std::string_view(*e).starts_with("HOST_PROC=")) env.emplace_back(*e);
    }
    env.push_back("HOST_PROC=" + host_proc);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(HOSTPULSE_BINARY), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    const int rc = ::posix_spawn(&pid_, HOSTPULSE_BINARY, &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(rc));
  }
  // Closes our end of its standard output: its writes fail from now on.
  void CloseOutput() {
    ::close(read_fd_);
    read_fd_ = -1;
  }

  // True while the process has not ended.
  [[nodiscard]] bool Running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

  ~Service() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (read_fd_ >= 0) ::close(read_fd_);
  }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Reads output until `text` has appeared (true) or the output ended or the deadline passed.
  bool WaitFor(std::string_view text) {
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    while (output_.find(text) == std::string::npos) {
      if (!readSome(until)) return false;
    }
    return true;
  }

  // Reads to the end of the output, then returns the exit status (nullopt: no exit in time or
  // not a normal exit).
  std::optional<int> WaitExit() {
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    while (readSome(until)) {
    }
    int status = 0;
    for (;;) {
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) break;
      if (std::chrono::steady_clock::now() > until) return std::nullopt;
      pollfd none{-1, 0, 0};
      ::poll(&none, 0, 10);  // the child has closed its output; exit is a moment away
    }
    pid_ = -1;
    if (!WIFEXITED(status)) return std::nullopt;
    return WEXITSTATUS(status);
  }

  [[nodiscard]] const std::string& output() const { return output_; }

 private:
  bool readSome(std::chrono::steady_clock::time_point until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left <= 0ms) return false;
    pollfd p{read_fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::read(read_fd_, buf, sizeof buf);
    if (n <= 0) return false;
    output_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int read_fd_ = -1;
  std::string output_;
};

// One request on a fresh connection to 127.0.0.1:1323; the whole answer up to the close.
std::string Fetch(std::string_view request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  timeval tv{static_cast<time_t>(kDeadline.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kPort);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0)
      answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

constexpr std::string_view kGetStatus =
    "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
constexpr std::string_view kListening = "\xE2\x87\xA8 http server started on ";

TEST(Hostpulse, ExitsWithFatalRecordWhenPortIsTaken) {
  // Hold the port the way the service takes it: IPv6 and IPv4 on one socket.
  const int holder = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  int off = 0;
  ::setsockopt(holder, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(kPort);
  a.sin6_addr = in6addr_any;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(holder, 1), 0);

  Service service(TESTDATA_DIR "/healthy");
  EXPECT_EQ(service.WaitExit(), 1);
  const std::string& out = service.output();
  const auto fatal = out.find("listen tcp :1323: bind: address already in use");
  EXPECT_NE(fatal, std::string::npos) << out;
  EXPECT_TRUE(out.starts_with("\n")) << "the banner comes first:\n" << out;
  EXPECT_EQ(out.find(kListening), std::string::npos) << out;
  // The fatal record is the last line.
  EXPECT_EQ(out.find('\n', fatal), out.size() - 1) << out;
  ::close(holder);
}

TEST(Hostpulse, ServesStatusDocument) {
  Service service(TESTDATA_DIR "/healthy");
  ASSERT_TRUE(service.WaitFor(std::string(kListening) + "[::]:1323\n")) << service.output();
  const std::string answer = Fetch(kGetStatus);
  ASSERT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_NE(answer.find("\r\nContent-Type: text/plain; charset=UTF-8\r\n"), std::string::npos);
  const std::string body = answer.substr(answer.find("\r\n\r\n") + 4);
  EXPECT_TRUE(body.starts_with("{") && body.ends_with("}")) << body;
  EXPECT_EQ(body.find('\n'), std::string::npos) << body;
  EXPECT_TRUE(service.WaitFor("\"status\":200")) << service.output();
}

TEST(Hostpulse, AnswersFaultWith500AndServesOn) {
  Service service(TESTDATA_DIR "/missing_stat");
  ASSERT_TRUE(service.WaitFor(kListening)) << service.output();
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const std::string answer = Fetch(kGetStatus);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 500 Internal Server Error\r\n")) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\n{\"message\":\"Internal Server Error\"}\n")) << answer;
  }
  // The fault names the stat file and why it gave no reading.
  EXPECT_TRUE(service.WaitFor("[PANIC RECOVER] no CPU reading from " TESTDATA_DIR
                              "/missing_stat/stat: open " TESTDATA_DIR
                              "/missing_stat/stat: no such file or directory "))
      << service.output();
  const std::string other =
      Fetch("GET /x HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(other.starts_with("HTTP/1.1 404 Not Found\r\n")) << other;
}

TEST(Hostpulse, ServesOnWhenStandardOutputIsGone) {
  Service service(TESTDATA_DIR "/healthy");
  ASSERT_TRUE(service.WaitFor(kListening)) << service.output();
  service.CloseOutput();
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(Fetch(kGetStatus).starts_with("HTTP/1.1 200 OK\r\n"));
  }
  EXPECT_TRUE(service.Running());
}

}  // namespace
