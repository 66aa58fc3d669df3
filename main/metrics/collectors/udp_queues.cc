/*
 * Sums the queue columns of the kernel's two UDP socket tables and writes up to four series, rx
 * and tx for each address family. ReadUdpQueues turns one table into totals, a missing file into
 * nullopt and a malformed line into an error. The collector reads both tables before it writes
 * anything, so a fault in either leaves no output.
 */
#include "main/metrics/collectors/udp_queues.h"

#include <string_view>

#include "internal/common/env.h"
#include "internal/common/escaping.h"
#include "internal/common/text.h"
#include "main/metrics/collectors/source.h"
#include "main/metrics/registry.h"

namespace app::metrics {

std::expected<std::optional<UdpQueues>, common::Error> ReadUdpQueues(const std::string& path) {
  SourceLines lines(path);
  if (lines.Missing()) return std::nullopt;
  // A socket's line is some 130 bytes in udp, 170 in udp6.
  lines.EndAtShortRead(512);
  UdpQueues sum;
  std::string_view line;
  // The header has to be consumed here, or its column titles would be parsed as a socket.
  lines.Next(line);  // the header
  while (lines.Next(line)) {
    // sl local_address rem_address st tx_queue:rx_queue ...
    common::Fields fields(line);
    std::string_view f;
    int n = 0;
    while (n < 5 && fields.Next(f)) ++n;
    // A blank line is skipped, while a line with one to four columns is an error.
    if (n == 0) continue;
    if (n < 5) return std::unexpected(lines.Fault("fewer than 5 columns"));
    // `f` still holds the fifth column. "00000100:00000020" adds 256 to Tx and 32 to Rx.
    const auto colon = f.find(':');
    if (colon == std::string_view::npos) {
      return std::unexpected(lines.Fault("no tx_queue:rx_queue: " + common::Quote(f)));
    }
    const auto tx = parseHex(f.substr(0, colon));
    if (!tx) return std::unexpected(lines.Fault(tx.error().message));
    const auto rx = parseHex(f.substr(colon + 1));
    if (!rx) return std::unexpected(lines.Fault(rx.error().message));
    sum.Tx += *tx;
    sum.Rx += *rx;
  }
  // The loop also ends when reading fails, so this check keeps a partial sum from passing as a
  // total.
  if (const auto& failure = lines.Failure()) return std::unexpected(*failure);
  return sum;
}

namespace collectors {

std::expected<void, common::Error> UdpQueues(Context& ctx) {
  static constexpr Family kQueues{"node_udp_queues", Type::kGauge,
                                  "Bytes waiting in the send (tx) and receive (rx) queues of all "
                                  "UDP sockets."};
  const auto v4 = ReadUdpQueues(common::HostProcPath("net/udp"));
  if (!v4) return std::unexpected(v4.error());
  const auto v6 = ReadUdpQueues(common::HostProcPath("net/udp6"));
  if (!v6) return std::unexpected(v6.error());
  // One Begin serves both address families, so their series share one header; with both tables
  // missing, no header is written.
  ctx.out.Begin(kQueues);
  // The struct needs its metrics:: prefix because the collector function of the same name hides it
  // here.
  const std::pair<std::string_view, const std::optional<metrics::UdpQueues>*> ips[] = {
      {"v4", &*v4}, {"v6", &*v6}};
  for (const auto& [ip, q] : ips) {
    // A missing table gives no series, whereas a table without sockets gives zeros.
    if (!q->has_value()) continue;
    const metrics::UdpQueues& queues = **q;
    ctx.out.Add({{"ip", ip}, {"queue", "rx"}}, queues.Rx);
    ctx.out.Add({{"ip", ip}, {"queue", "tx"}}, queues.Tx);
  }
  return {};
}

}  // namespace collectors

}  // namespace app::metrics
