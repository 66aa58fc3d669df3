/*
 * Tests the UDP queue sums against fixture files and against the running kernel. The fixtures fix
 * the exact totals, the difference between an empty and a missing table, and the error texts.
 * QueuedSockets fills real receive queues, so that the kernel's own table grows long enough to
 * need several reads. The last test runs the registered collector over the same fixtures and
 * compares the text it writes.
 */
#include "main/metrics/collectors/udp_queues.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "main/metrics/collectors/testing.h"

namespace app::metrics {
namespace {

std::string fixture(const char* name, const char* file = "udp") {
  return std::string(TESTDATA_DIR "/udp_queues/") + name + "/proc/net/" + file;
}

TEST(ReadUdpQueues, SumsTheQueuesOfEverySocket) {
  using Queues = std::optional<UdpQueues>;
  // The first number is Tx and the second Rx: 0x101 is the 257 and 0x2a the 42 that the collector
  // test expects below.
  EXPECT_EQ(ReadUdpQueues(fixture("two_sockets")).value(), Queues(UdpQueues{0x101, 0x2a}));
  EXPECT_EQ(ReadUdpQueues(fixture("two_sockets", "udp6")).value(), Queues(UdpQueues{0, 1024}));
  // A table with only its header is present and sums to zero; the udp6 file missing beside it
  // gives nullopt.
  EXPECT_EQ(ReadUdpQueues(fixture("header_only")).value(), Queues(UdpQueues{0, 0}));
  EXPECT_EQ(ReadUdpQueues(fixture("header_only", "udp6")).value(), std::nullopt);
}

TEST(ReadUdpQueues, MalformedLinesFail) {
  const struct {
    const char* name;
    const char* want;
  } cases[] = {
      {"short_line", " line 2: fewer than 5 columns"},
      {"no_colon", R"( line 2: no tx_queue:rx_queue: "0000010000000020")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = ReadUdpQueues(fixture(c.name));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, fixture(c.name) + c.want);
  }
}

// Sockets of this process on loopback, each holding one unread datagram of `payload` bytes.
class QueuedSockets {
 public:
  // Any failing step returns early and leaves ok_ false, so a caller must check Ok() before
  // relying on the queues.
  QueuedSockets(int family, int count, std::size_t payload) {
    const std::vector<char> data(payload, 'x');
    for (int i = 0; i < count; ++i) {
      const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return;
      // Stored before the steps that can fail, so the destructor closes this socket even after an
      // early return.
      fds_.push_back(fd);
      // The zeroed address leaves the port at 0, which lets the kernel choose a free one for each
      // socket.
      sockaddr_storage addr{};
      socklen_t len = 0;
      if (family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&addr);
        in->sin_family = AF_INET;
        in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof *in;
      } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
        in6->sin6_family = AF_INET6;
        in6->sin6_addr = in6addr_loopback;
        len = sizeof *in6;
      }
      auto* sa = reinterpret_cast<sockaddr*>(&addr);
      // The order matters: bind assigns the port, getsockname writes it into `addr`, and sendto
      // then addresses the socket itself. Nothing ever receives the datagram, so it stays in the
      // queue until the socket closes.
      if (::bind(fd, sa, len) != 0 || ::getsockname(fd, sa, &len) != 0 ||
          ::sendto(fd, data.data(), data.size(), 0, sa, len) != static_cast<ssize_t>(payload)) {
        return;
      }
    }
    ok_ = true;
  }
  ~QueuedSockets() {
    for (const int fd : fds_) ::close(fd);
  }
  // The object owns its descriptors; a copy would close them a second time.
  QueuedSockets(const QueuedSockets&) = delete;
  QueuedSockets& operator=(const QueuedSockets&) = delete;
  [[nodiscard]] bool Ok() const { return ok_; }

 private:
  std::vector<int> fds_;
  bool ok_ = false;
};

// The kernel's tables run over many pages here; a reading that stopped after the first would
// miss most of these queues.
TEST(ReadUdpQueues, ReadsEveryPageOfTheKernelsTable) {
  // 200 lines of some 130 bytes are about 26 kB, well over a 4 kB page.
  constexpr int kSockets = 200;
  constexpr std::size_t kPayload = 1000;
  const struct {
    int family;
    const char* file;
  } tables[] = {{AF_INET, "/proc/net/udp"}, {AF_INET6, "/proc/net/udp6"}};
  for (const auto& t : tables) {
    SCOPED_TRACE(t.file);
    // Must outlive the read below, since closing the sockets empties their queues.
    QueuedSockets sockets(t.family, kSockets, kPayload);
    if (!sockets.Ok()) {
      // Failure is accepted for IPv6 only; for IPv4 the expectation fails and prints errno.
      EXPECT_EQ(t.family, AF_INET6) << "no UDP on loopback: " << std::strerror(errno);
      continue;  // no IPv6 here
    }
    const auto got = ReadUdpQueues(t.file);
    ASSERT_TRUE(got) << got.error().message;
    const std::optional<UdpQueues>& queues = *got;
    if (!queues.has_value()) {
      ADD_FAILURE() << "no table";
      continue;
    }
    // A lower bound of 200000 bytes, not an equality: other sockets on the host count too, and the
    // kernel charges a datagram's buffer overhead to the queue besides its payload.
    EXPECT_GE(queues->Rx, kSockets * kPayload);
  }
}

TEST(UdpQueuesCollector, WritesBothFamiliesOfAddresses) {
  const auto got = testing::RunCollector(FindCollector("udp_queues")->collect,
                                         testing::Tree("udp_queues", "two_sockets"));
  ASSERT_FALSE(got.error) << testing::ErrorText(got.error);
  EXPECT_EQ(testing::WithoutHelp(got.text), R"(# TYPE node_udp_queues gauge
node_udp_queues{ip="v4",queue="rx"} 42
node_udp_queues{ip="v4",queue="tx"} 257
node_udp_queues{ip="v6",queue="rx"} 1024
node_udp_queues{ip="v6",queue="tx"} 0
)");
  // This tree has no udp6 file, so the v6 series are absent rather than zero.
  const auto v4 = testing::RunCollector(FindCollector("udp_queues")->collect,
                                        testing::Tree("udp_queues", "header_only"));
  EXPECT_EQ(testing::WithoutHelp(v4.text), R"(# TYPE node_udp_queues gauge
node_udp_queues{ip="v4",queue="rx"} 0
node_udp_queues{ip="v4",queue="tx"} 0
)");
}

}  // namespace
}  // namespace app::metrics
