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
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "internal/common/testing/json_reader.h"
#include "internal/common/testing/pty.h"

// POSIX leaves this declaration to the program. Service copies the list to build the environment
// of the process it starts.
extern char** environ;

namespace {

using namespace std::chrono_literals;

// Each wait counts from its own start, so a test with several waits may take longer than this in
// total.
constexpr auto kDeadline = 20s;  // a bound on every wait, never a pause
constexpr unsigned short kPort = 1323;

// True once this process has a network namespace of its own, where port 1323 is the tests'.
bool private_network = false;
constexpr std::string_view kMachinePort =
    "no network namespace of its own (run as root or allow user namespaces): port 1323 is the "
    "machine's";

// A private network namespace with loopback up, when the process may make one (as root, or
// inside a user namespace). Without one, the tests that serve on or probe port 1323 skip.
class PrivateNetwork : public ::testing::Environment {
 public:
  // The first unshare needs privilege; the second also makes a user namespace, which grants the
  // needed rights inside it. If both fail, the flag stays false and the tests that depend on it
  // skip. Processes started later inherit the namespace, so the service and the test's own sockets
  // share one loopback.
  void SetUp() override {
    if (::unshare(CLONE_NEWNET) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return;
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return;
    ifreq ifr{};
    // The structure is zeroed and one byte less than its size is copied, so the name always ends
    // in a zero byte.
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    // A new network namespace starts with loopback down. The current flags are read first and
    // IFF_UP is added to them, so the other flags keep their values.
    if (::ioctl(s, SIOCGIFFLAGS, &ifr) == 0) {
      ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
      // Set only once loopback is up, because a namespace without it could not carry any of the
      // requests.
      private_network = ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    }
    ::close(s);
  }
};
// Registered during static initialisation, so SetUp runs before the first test. GoogleTest takes
// ownership of the object and deletes it.
const auto* const kNetwork = ::testing::AddGlobalTestEnvironment(new PrivateNetwork);

// How to start the binary beyond the HOST_PROC fixture.
struct Launch {
  std::vector<std::string> wrapper{};  // a program that runs the binary: prlimit, ...
  std::vector<std::string> args{};
  std::vector<std::string> env{};  // NAME=value, added
  // Borrowed: Service duplicates it for the child and leaves closing it to the caller.
  int stdout_fd = -1;              // instead of the pipe the Service reads
};

// The binary with its standard output and standard error on pipes; killed when the test ends.
class Service {
 public:
  // Starts the process before returning, but does not wait for it to be ready; a test calls
  // WaitFor or WaitExit for that. Throws when the pipes or the process cannot be made.
  explicit Service(const std::string& host_proc, const Launch& launch = {}) {
    int out[2];
    int err[2];
    // Close-on-exec keeps the four original descriptors out of the child. The copies that dup2
    // makes at 1 and 2 do not carry the flag, so those stay open there.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe2");
    }
    read_fd_ = out[0];
    err_fd_ = err[0];
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view v(*e);
      // Both variables change what the binary does, so values from the tester's own shell are
      // dropped and only those a test asks for get through.
      if (!v.starts_with("HOST_PROC=") && !v.starts_with("NO_COLOR=")) env.emplace_back(*e);
    }
    env.push_back("HOST_PROC=" + host_proc);
    env.insert(env.end(), launch.env.begin(), launch.env.end());
    // Holds pointers into the strings of env, so env must not change from here until the spawn.
    // The list ends with a null pointer, as exec requires; argv below is built the same way.
    std::vector<char*> envp;
    envp.reserve(env.size() + 1);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = launch.wrapper;
    args.emplace_back(HOSTPULSE_BINARY);
    args.insert(args.end(), launch.args.begin(), launch.args.end());
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, launch.stdout_fd >= 0 ? launch.stdout_fd : out[1],
                                     1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // Searches PATH when the name has no slash, which lets a wrapper be given by its bare name.
    // The error comes back as the return value, not in errno.
    const int rc = ::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    // The write ends closed after this must go in this process too: while one stays open here,
    // reading the pipe never reaches the end of the output.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) throw std::runtime_error(std::string("posix_spawnp: ") + std::strerror(rc));
  }
  // Closes our end of its standard output: its writes fail from now on.
  void CloseOutput() {
    ::close(read_fd_);
    // Makes readSome return false from now on and keeps the destructor from closing the number a
    // second time.
    read_fd_ = -1;
  }

  // True while the process has not ended.
  [[nodiscard]] bool Running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

  ~Service() {
    // After WaitExit has collected the process pid_ is -1, so no signal goes to a number the
    // system may have given to another process. Otherwise the kill comes first, so that the
    // blocking wait ends.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (read_fd_ >= 0) ::close(read_fd_);
    if (err_fd_ >= 0) ::close(err_fd_);
  }
  // A copy would kill the same process and close the same descriptors twice.
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Reads output until `text` has appeared (true) or the output ended or the deadline passed.
  bool WaitFor(std::string_view text) {
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    // Searches all the output gathered so far, so text that arrived during an earlier wait matches
    // at once, and text split between two reads is still found.
    while (output_.find(text) == std::string::npos) {
      if (!readSome(until)) return false;
    }
    return true;
  }

  // Reads to the end of the output, then returns the exit status (nullopt: no exit in time or
  // not a normal exit).
  std::optional<int> WaitExit() {
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    // The output is drained before waiting for the exit, since a child blocked on a full pipe
    // would never get there.
    while (readSome(until)) {
    }
    int status = 0;
    for (;;) {
      // Does not block, so a process that closed its output but keeps running ends in nullopt at
      // the deadline instead of hanging the test.
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) break;
      if (std::chrono::steady_clock::now() > until) return std::nullopt;
      // poll ignores a negative descriptor, which makes this a pause of 10 milliseconds.
      pollfd none{-1, 0, 0};
      ::poll(&none, 0, 10);  // the child has closed its output; exit is a moment away
    }
    // The process has been collected; this tells the destructor that nothing is left to kill or
    // wait for.
    pid_ = -1;
    // Standard error is short (a line and the usage) and fits the pipe: read it now.
    char buf[4096];
    ssize_t n;
    while ((n = ::read(err_fd_, buf, sizeof buf)) > 0)
      errors_.append(buf, static_cast<std::size_t>(n));
    // The exit status means something only after a normal exit; a process ended by a signal gives
    // nullopt.
    if (!WIFEXITED(status)) return std::nullopt;
    return WEXITSTATUS(status);
  }

  // Holds what WaitFor and WaitExit have read so far and reads nothing itself. Stays empty when
  // the launch sent standard output elsewhere.
  [[nodiscard]] const std::string& output() const { return output_; }
  // Standard error, after WaitExit.
  [[nodiscard]] const std::string& errors() const { return errors_; }
  // The process that was spawned, which is the wrapper's when there is one, and -1 after a
  // completed WaitExit.
  [[nodiscard]] pid_t pid() const { return pid_; }

 private:
  // Waits for one piece of output and appends it. False means that nothing more will come in time:
  // the deadline passed, the output ended, it was closed here, or a call failed.
  bool readSome(std::chrono::steady_clock::time_point until) {
    // The cast drops fractions, so less than a millisecond left counts as the deadline reached.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left <= 0ms || read_fd_ < 0) return false;
    pollfd p{read_fd_, POLLIN, 0};
    // poll also returns when the writer has closed its end; the read below then gives 0, which is
    // taken as the end.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::read(read_fd_, buf, sizeof buf);
    if (n <= 0) return false;
    output_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int read_fd_ = -1;
  int err_fd_ = -1;
  std::string output_;
  std::string errors_;
};

// One request on a fresh connection to `host` (127.0.0.1 or ::1); the whole answer up to the
// close.
std::string Fetch(std::string_view request, unsigned short port = kPort,
                  const char* host = "127.0.0.1") {
  // An IPv6 address in text form contains a colon and an IPv4 address does not.
  const bool v6 = std::strchr(host, ':') != nullptr;
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  // Limits each receive, not the whole answer. When it runs out, recv fails and the text gathered
  // so far is returned.
  timeval tv{static_cast<time_t>(kDeadline.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Large enough and suitably aligned for either address family; len carries the size of the one
  // in use, which connect needs.
  sockaddr_storage a{};
  socklen_t len = 0;
  if (v6) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&a);
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(port);
    ::inet_pton(AF_INET6, host, &a6->sin6_addr);
    len = sizeof *a6;
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&a);
    a4->sin_family = AF_INET;
    a4->sin_port = htons(port);
    ::inet_pton(AF_INET, host, &a4->sin_addr);
    len = sizeof *a4;
  }
  // Stays empty when connecting or sending fails, so a caller's check on the status line fails and
  // no error has to be passed separately.
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), len) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    char buf[4096];
    ssize_t n;
    // Ends when the server closes the connection, so a request has to ask for that; on a
    // connection kept open this would wait for the timeout.
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0)
      answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

// Connection: close makes the server end the connection after its answer, which is what Fetch
// reads up to.
constexpr std::string_view kGetStatus =
    "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
// Callers append the address they expect, such as "[::]:1323\n", to wait for one particular
// listener.
constexpr std::string_view kListening = "\xE2\x87\xA8 http server started on ";

TEST(Hostpulse, ExitsWithFatalRecordWhenPortIsTaken) {
  if (!private_network) GTEST_SKIP() << kMachinePort;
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

  // Started only after the holder is listening, so its own bind is certain to meet a port in use.
  Service service(TESTDATA_DIR "/healthy");
  // A failure while starting up exits with 1; arguments that cannot be used exit with 2, as the
  // command line tests check.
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

using common::testing::Json;

// The member at `path` ("mem/total", "loads/0"), or nullptr.
const Json* At(const Json& doc, std::string_view path) {
  // Follows the path one step at a time and stops at the first step that leads nowhere. The result
  // points into doc, so doc must outlive it. For "loads/0", the first step picks the member loads
  // and the second, now inside an array, becomes index 0.
  const Json* at = &doc;
  while (at != nullptr && !path.empty()) {
    const auto slash = path.find('/');
    // Without a slash the position is npos, and substr then takes all that is left.
    const std::string step(path.substr(0, slash));
    if (at->kind == Json::Kind::kArray) {
      // Throws when the step is not a number, so a path into an array must use an index there.
      const std::size_t i = std::stoul(step);
      at = i < at->items.size() ? &at->items[i] : nullptr;
    } else {
      at = at->Member(step);
    }
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
  }
  return at;
}

// The number after `key` in the machine's own /proc/meminfo ("SwapTotal:"), in kB.
std::optional<std::uint64_t> MachineMeminfoKb(std::string_view key) {
  std::ifstream in("/proc/meminfo");
  std::string name;
  std::uint64_t kb = 0;
  std::string unit;
  // Expects a unit after every number. On a line without one, the next name is taken as the unit,
  // the following number fails to read and the loop ends, so only keys above the first such line
  // can be found.
  while (in >> name >> kb >> unit) {
    if (name == key) return kb;
  }
  return std::nullopt;
}

// Seconds since boot from the machine's own /proc/uptime.
double MachineUptime() {
  std::ifstream in("/proc/uptime");
  // Stays at -1 when the file cannot be opened.
  double seconds = -1;
  in >> seconds;
  return seconds;
}

TEST(Hostpulse, ServesStatusDocument) {
  if (!private_network) GTEST_SKIP() << kMachinePort;
  Service service(TESTDATA_DIR "/healthy");
  // The request must not be sent before this line has appeared, or it could reach a port nobody
  // listens on yet.
  ASSERT_TRUE(service.WaitFor(std::string(kListening) + "[::]:1323\n")) << service.output();
  // Read before and after the request, so the uptime the service reports has to lie between the
  // two, give or take the rounding.
  const double uptime_before = MachineUptime();
  const std::string answer = Fetch(kGetStatus);
  const double uptime_after = MachineUptime();
  ASSERT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_NE(answer.find("\r\nContent-Type: text/plain; charset=UTF-8\r\n"), std::string::npos);
  // The headers end at the first empty line; the 4 skips its two line breaks.
  const std::string body = answer.substr(answer.find("\r\n\r\n") + 4);
  const auto parsed = common::testing::ParseJson(body);
  if (!parsed) FAIL() << "not JSON: " << body;
  const Json& doc = *parsed;
  ASSERT_EQ(doc.kind, Json::Kind::kObject) << body;
  // Compares the keys as a list, so their order in the document is checked as well as their names.
  EXPECT_EQ(doc.keys, (std::vector<std::string>{"cpu", "mem", "swap", "disk", "uptime", "loads",
                                                "tcpCount", "udpCount", "netIO", "netTraffic"}))
      << body;
  EXPECT_EQ(body.find('\n'), std::string::npos) << body;

  // What the fixture's files give, worked out by hand from them.
  const struct {
    const char* path;
    const char* want;
  } from_fixture[] = {
      {"cpu", "0"},                   // stat has not changed since the start
      {"mem/current", "6634889216"},  // (16306896 - 1021616 - 604548 - 7671144 - 530204) kB
      {"mem/total", "16698261504"},   // 16306896 kB
      {"loads/0", "0.52"},
      {"loads/1", "0.58"},
      {"loads/2", "0.59"},
      {"tcpCount", "0"},
      {"udpCount", "0"},
      {"netIO/up", "0"},  // the first snapshot has none before it
      {"netIO/down", "0"},
      {"netTraffic/sent", "1358023"},  // lo 123456 + eth0 1234567
      {"netTraffic/recv", "9999999"},  // lo 123456 + eth0 9876543
      {"netTraffic/sentM", "1"},
      {"netTraffic/recvM", "9"},
  };
  for (const auto& c : from_fixture) {
    SCOPED_TRACE(c.path);
    const Json* member = At(doc, c.path);
    ASSERT_NE(member, nullptr) << body;
    EXPECT_EQ(member->kind, Json::Kind::kNumber);
    // Compares the text of the number, so its written form counts: 0.520 would fail where 0.52 is
    // wanted. The values sentM and recvM are cut, not rounded: 9999999 bytes are about 9.5 times
    // 1048576 and give 9.
    EXPECT_EQ(member->text, c.want) << body;
  }

  // Swap, disk and uptime come from system calls, not from the fixture: the machine's own.
  const Json* swap_total = At(doc, "swap/total");
  const Json* swap_used = At(doc, "swap/current");
  const Json* disk_total = At(doc, "disk/total");
  const Json* disk_used = At(doc, "disk/current");
  const Json* uptime = At(doc, "uptime");
  // The members are dereferenced below, so a missing one has to end the test here.
  ASSERT_TRUE(swap_total && swap_used && disk_total && disk_used && uptime) << body;
  const auto machine_swap_kb = MachineMeminfoKb("SwapTotal:");
  if (!machine_swap_kb) FAIL() << "no SwapTotal in /proc/meminfo";
  // The total of the swap can be compared exactly; the amounts in use may move between readings,
  // so they are only held against their totals.
  EXPECT_EQ(std::stoull(swap_total->text), *machine_swap_kb * 1024) << body;
  EXPECT_LE(std::stoull(swap_used->text), std::stoull(swap_total->text)) << body;
  EXPECT_GT(std::stoull(disk_total->text), 0U) << body;
  EXPECT_LE(std::stoull(disk_used->text), std::stoull(disk_total->text)) << body;
  // sysinfo rounds a started second up; /proc/uptime shows hundredths.
  const auto up = static_cast<double>(std::stoull(uptime->text));
  EXPECT_GE(up, uptime_before - 1) << body;
  EXPECT_LE(up, uptime_after + 1) << body;

  // The request's log line may come after its answer, so it is waited for. The search for
  // "failed:" then covers everything logged up to that line.
  EXPECT_TRUE(service.WaitFor("\"status\":200")) << service.output();
  EXPECT_EQ(service.output().find("failed:"), std::string::npos) << service.output();
}

TEST(Hostpulse, AnswersFaultWith500AndServesOn) {
  if (!private_network) GTEST_SKIP() << kMachinePort;
  Service service(TESTDATA_DIR "/missing_stat");
  ASSERT_TRUE(service.WaitFor(kListening)) << service.output();
  // Asked twice, since the first fault must not leave the service unable to answer the next
  // request.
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
  // A different path shows that routing still works after the faults.
  const std::string other =
      Fetch("GET /x HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(other.starts_with("HTTP/1.1 404 Not Found\r\n")) << other;
}

// One malformed meminfo line fails both documents alike: the status document's memory and the
// scrape's meminfo collector, each with the same failure line, while the rest of both is served.
TEST(Hostpulse, MalformedMeminfoFailsBothEndpointsAlike) {
  if (!private_network) GTEST_SKIP() << kMachinePort;
  Service service(TESTDATA_DIR "/bad_meminfo");
  ASSERT_TRUE(service.WaitFor(kListening)) << service.output();
  constexpr std::string_view kWhy =
      "get virtual memory failed: parseUint: parsing \"2981x0\": invalid syntax\n";

  const std::string status = Fetch(kGetStatus);
  ASSERT_TRUE(status.starts_with("HTTP/1.1 200 OK\r\n")) << status;
  const std::string body = status.substr(status.find("\r\n\r\n") + 4);
  // The failed part is served as zeros with status 200, and the load averages beside it keep their
  // values.
  EXPECT_NE(body.find("\"mem\":{\"current\":0,\"total\":0}"), std::string::npos) << body;
  EXPECT_NE(body.find("\"loads\":[0.52,0.58,0.59]"), std::string::npos) << body;
  ASSERT_TRUE(service.WaitFor(kWhy)) << service.output();
  // Marks where the first request's log ends. The search after the scrape starts here, so the line
  // already logged for the status document cannot pass for the second one.
  const std::size_t after_status = service.output().size();

  const std::string scrape =
      Fetch("GET /metrics HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(scrape.starts_with("HTTP/1.1 200 OK\r\n")) << scrape;
  EXPECT_NE(scrape.find("\nnode_scrape_collector_success{collector=\"meminfo\"} 0\n"),
            std::string::npos)
      << scrape;
  // Not a single memory sample may appear, while the load sample checked next shows that the other
  // collectors went on.
  EXPECT_EQ(scrape.find("\nnode_memory_"), std::string::npos) << scrape;
  EXPECT_NE(scrape.find("\nnode_load1 0.52\n"), std::string::npos) << scrape;
  EXPECT_TRUE(service.WaitFor("\"uri\":\"/metrics\"")) << service.output();
  EXPECT_NE(service.output().find(kWhy, after_status), std::string::npos) << service.output();
}

TEST(Hostpulse, ServesOnWhenStandardOutputIsGone) {
  if (!private_network) GTEST_SKIP() << kMachinePort;
  Service service(TESTDATA_DIR "/healthy");
  ASSERT_TRUE(service.WaitFor(kListening)) << service.output();
  // From here on the service's log writes fail, as the pipe has no reader left.
  service.CloseOutput();
  // Several requests, because the service may meet the failed write only after it has sent an
  // answer; the next request then shows whether it survived.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(Fetch(kGetStatus).starts_with("HTTP/1.1 200 OK\r\n"));
  }
  EXPECT_TRUE(service.Running());
}

// True when nothing listens on `port` of any local address (the test can take it itself).
bool PortFree(unsigned short port) {
  const int s = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  // With this off, one socket covers IPv6 and IPv4, so a listener on either of them makes the bind
  // fail.
  int off = 0;
  ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  int on = 1;  // connections of earlier tests may linger in TIME_WAIT; only a listener counts
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  a.sin6_addr = in6addr_any;
  const bool free = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return free;
}

// A port of 127.0.0.1 that was free a moment ago, or 0.
unsigned short SomeFreePort() {
  // The address leaves the port at 0, which makes the kernel choose one; getsockname then reads
  // the choice back. Closing the socket releases the port, so another process could take it before
  // the caller does.
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    a.sin_port = 0;
  }
  ::close(s);
  return ntohs(a.sin_port);
}

// The port at the end of the listening line for `host` ("127.0.0.1", "[::1]"), or 0.
unsigned short ListeningPort(const std::string& output, const std::string& host) {
  const std::string lead = std::string(kListening) + host + ":";
  const auto at = output.find(lead);
  if (at == std::string::npos) return 0;
  return static_cast<unsigned short>(std::stoul(output.substr(at + lead.size())));
}

// Waits until something listens on 127.0.0.1:`port`; the probe connection is closed at once.
bool WaitListening(unsigned short port) {
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  while (std::chrono::steady_clock::now() < until) {
    // A new socket for each try, since one whose connect has failed cannot be relied on for
    // another.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (up) return true;
    // Pauses 10 milliseconds between tries, so that the wait does not keep a processor busy.
    pollfd none{-1, 0, 0};
    ::poll(&none, 0, 10);
  }
  return false;
}

// Looks for an executable in each directory of PATH in turn, so a test can skip when an outside
// tool is absent. An unset PATH falls back to the two usual directories.
bool OnPath(const char* program) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path == nullptr ? "/usr/bin:/bin" : path;
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::string dir(rest.substr(0, colon));
    if (::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return false;
}

TEST(CommandLine, HelpAndVersionAnswerOnStandardOutput) {
  const struct {
    const char* arg;
    std::string starts;
  } cases[] = {
      {"--help", "Usage: hostpulse [--listen ADDR:PORT]... [--web.config.file FILE]\n"},
      {"-h", "Usage: hostpulse [--listen ADDR:PORT]... [--web.config.file FILE]\n"},
      {"--version", "hostpulse " HOSTPULSE_VERSION "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    Service service(TESTDATA_DIR "/healthy", {.args = {c.arg}});
    EXPECT_EQ(service.WaitExit(), 0);
    // Only the start is compared, because the help text goes on after its first line. The version
    // is compared in full further down.
    EXPECT_TRUE(service.output().starts_with(c.starts)) << service.output();
    EXPECT_EQ(service.errors(), "");
  }
  Service version(TESTDATA_DIR "/healthy", {.args = {"--version"}});
  ASSERT_EQ(version.WaitExit(), 0);
  EXPECT_EQ(version.output(), "hostpulse " HOSTPULSE_VERSION "\n");
}

TEST(CommandLine, BadArgumentsExitTwoWithOneLineAndUsage) {
  if (!private_network) GTEST_SKIP() << kMachinePort;
  // Each case gives the exact first line on standard error. The last one shows that --help does
  // not excuse an unknown option after it.
  const struct {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"--port=1400"}, "hostpulse: unknown option \"--port=1400\"\n"},
      {{"serve"}, "hostpulse: unexpected argument \"serve\"\n"},
      {{"--listen"}, "hostpulse: --listen needs ADDR:PORT, such as :1323\n"},
      {{"--listen", ":99999"},
       "hostpulse: --listen \":99999\": the port \"99999\" is above 65535\n"},
      {{"--listen", "localhost:1323"},
       "hostpulse: --listen \"localhost:1323\": \"localhost\" is not an IPv4 address (names are "
       "not looked up)\n"},
      {{"--help", "--verbose"}, "hostpulse: unknown option \"--verbose\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Service service(TESTDATA_DIR "/healthy", {.args = c.args});
    EXPECT_EQ(service.WaitExit(), 2);
    EXPECT_EQ(service.output(), "") << "nothing on standard output, no banner";
    EXPECT_TRUE(service.errors().starts_with(c.line + "Usage: hostpulse ")) << service.errors();
    EXPECT_TRUE(PortFree(kPort));
  }
}

TEST(CommandLine, ListensOnEveryAddressGiven) {
  if (!private_network) GTEST_SKIP() << kMachinePort;
  // Gives the option in both its forms, with a separate value and with an equals sign. Port 0 lets
  // the kernel choose, so the real ports have to be read from the output.
  Service service(TESTDATA_DIR "/healthy",
                  {.args = {"--listen", "127.0.0.1:0", "--listen=[::1]:0"}});
  ASSERT_TRUE(service.WaitFor(std::string(kListening) + "[::1]:")) << service.output();
  const unsigned short v4 = ListeningPort(service.output(), "127.0.0.1");
  const unsigned short v6 = ListeningPort(service.output(), "[::1]");
  ASSERT_NE(v4, 0) << service.output();
  ASSERT_NE(v6, 0) << service.output();
  EXPECT_TRUE(Fetch(kGetStatus, v4, "127.0.0.1").starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(Fetch(kGetStatus, v6, "::1").starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(PortFree(kPort)) << "the default is not taken as well";
}

// Needs no network namespace of its own, as it listens on a port found free and not on 1323.
TEST(CommandLine, EmptyHostMeansEveryAddress) {
  const unsigned short port = SomeFreePort();
  Service service(TESTDATA_DIR "/healthy", {.args = {"--listen", ":" + std::to_string(port)}});
  ASSERT_TRUE(service.WaitFor(std::string(kListening) + "[::]:" + std::to_string(port) + "\n"))
      << service.output();
  EXPECT_TRUE(Fetch(kGetStatus, port, "127.0.0.1").starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(Fetch(kGetStatus, port, "::1").starts_with("HTTP/1.1 200 OK\r\n"));
}

// systemd-socket-activate passes the sockets as systemd does (LISTEN_FDS, LISTEN_PID).
TEST(SocketActivation, ServesOnPassedSocketsAndBindsNothing) {
  if (!private_network) GTEST_SKIP() << kMachinePort;
  if (!OnPath("systemd-socket-activate")) GTEST_SKIP() << "systemd-socket-activate is missing";
  const unsigned short port = SomeFreePort();
  ASSERT_NE(port, 0);
  const std::string where = "127.0.0.1:" + std::to_string(port);
  const std::string where6 = "[::1]:" + std::to_string(port);
  // systemd-socket-activate hands on only a few variables of its environment by itself, so
  // HOST_PROC has to be named with -E to reach the service.
  const std::string host_proc = std::string("HOST_PROC=") + TESTDATA_DIR + "/healthy";
  Service service(TESTDATA_DIR "/healthy",
                  {.wrapper = {"systemd-socket-activate", "-E", host_proc, "-l", where, "-l",
                               where6}});
  // It starts the service on the first connection, which waits in the passed socket's queue.
  ASSERT_TRUE(WaitListening(port));
  EXPECT_TRUE(Fetch(kGetStatus, port).starts_with("HTTP/1.1 200 OK\r\n"));
  // Read only after a request: until the first connection arrives the service has not been started
  // and has printed nothing.
  ASSERT_TRUE(service.WaitFor(std::string(kListening) + where + "\n")) << service.output();
  EXPECT_TRUE(service.WaitFor("\"status\":200")) << service.output();
  // The passed sockets replace the default address, so 1323 must still be free while the service
  // runs.
  EXPECT_TRUE(PortFree(kPort)) << "bound 1323 beside the passed sockets";
  EXPECT_NE(service.output().find(std::string(kListening) + where6 + "\n"), std::string::npos);
  EXPECT_TRUE(Fetch(kGetStatus, port, "::1").starts_with("HTTP/1.1 200 OK\r\n"));
}

TEST(SocketActivation, RefusesListenBesidePassedSockets) {
  if (!OnPath("systemd-socket-activate")) GTEST_SKIP() << "systemd-socket-activate is missing";
  // The text before the port is 10 characters long, which the substr(10) below relies on to get
  // the number back.
  const std::string where = "127.0.0.1:" + std::to_string(SomeFreePort());
  Service service(TESTDATA_DIR "/healthy", {.wrapper = {"systemd-socket-activate", "-l", where},
                                            .args = {"--listen", "127.0.0.1:0"}});
  // systemd-socket-activate starts the service on the first connection.
  ASSERT_TRUE(WaitListening(static_cast<unsigned short>(std::stoul(where.substr(10)))));
  // The arguments are well formed and clash only with the passed sockets, so this ends with 1 and
  // a FATAL record on standard output, not with 2 and the usage.
  EXPECT_EQ(service.WaitExit(), 1);
  EXPECT_NE(service.output().find("\"level\":\"FATAL\""), std::string::npos) << service.output();
  EXPECT_NE(service.output().find("--listen is not used when systemd passes the sockets"),
            std::string::npos)
      << service.output();
}

// /proc/<pid>/limits: "Max open files            4096                 4096                 files"
std::string OpenFileLimits(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("Max open files")) {
      // 14 is the length of "Max open files". The soft and hard limits are the next two words,
      // however many blanks stand between them.
      std::istringstream words(line.substr(14));
      std::string soft;
      std::string hard;
      words >> soft >> hard;
      soft += ' ';
      soft += hard;
      return soft;
    }
  }
  // Empty when the file cannot be read, as after the process has gone, so a comparison with real
  // limits fails.
  return {};
}

TEST(Descriptors, SoftLimitRaisedToTheHardLimit) {
  if (!OnPath("prlimit")) GTEST_SKIP() << "prlimit (util-linux) is missing";
  // prlimit sets the limits and then becomes the binary, keeping its process number, so pid()
  // leads to the limits of the service itself. They start at 256 soft and 4096 hard.
  Service service(TESTDATA_DIR "/healthy",
                  {.wrapper = {"prlimit", "--nofile=256:4096"}, .args = {"--listen=127.0.0.1:0"}});
  ASSERT_TRUE(service.WaitFor(kListening)) << service.output();
  EXPECT_EQ(OpenFileLimits(service.pid()), "4096 4096");
}

// On a terminal the banner is coloured, unless NO_COLOR says otherwise.
TEST(Colour, NoColorKeepsEscapesOffATerminal) {
  const struct {
    const char* no_color;  // nullptr: unset
    bool escapes;
  } cases[] = {{nullptr, true}, {"", true}, {"1", false}};
  // An empty NO_COLOR counts as not set; only a value with some text in it turns the colours off.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.no_color == nullptr ? "unset" : c.no_color);
    common::testing::Pty pty;
    ASSERT_TRUE(pty.Ok());
    const int master = pty.master;
    const int terminal = pty.terminal;
    // Standard output goes to the terminal, so service.output() stays empty and the test reads the
    // master side itself.
    Launch launch{.args = {"--listen=127.0.0.1:0"}, .stdout_fd = terminal};
    if (c.no_color != nullptr) launch.env.push_back(std::string("NO_COLOR=") + c.no_color);
    Service service(TESTDATA_DIR "/healthy", launch);
    // The child has its own copy by now. With this one closed, the master side can notice when the
    // service goes away.
    pty.CloseTerminal();
    std::string got;
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    // Waits for the listening text and for a line break at the end, so that the last line is
    // complete before its escapes are judged.
    while (got.find("http server started on") == std::string::npos || !got.ends_with("\n")) {
      pollfd p{master, POLLIN, 0};
      // Each piece must arrive within a second, and the check at the end of the loop bounds them
      // all together by kDeadline.
      ASSERT_EQ(::poll(&p, 1, 1000), 1) << got;
      char buf[4096];
      const ssize_t n = ::read(master, buf, sizeof buf);
      ASSERT_GT(n, 0) << got;
      got.append(buf, static_cast<std::size_t>(n));
      ASSERT_LT(std::chrono::steady_clock::now(), until) << got;
    }
    // Terminal colour sequences start with the escape byte, so its presence alone tells whether
    // the output was coloured.
    EXPECT_EQ(got.find('\x1b') != std::string::npos, c.escapes) << got;
  }
}

}  // namespace
