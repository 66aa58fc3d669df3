// netdev: the counters of each network interface in net/dev.

#include <cstdint>

#include "main/metrics/registry.h"
#include "main/metrics/sources.h"
#include "net/net.h"

namespace app::metrics::collectors {

std::expected<void, common::Error> Netdev(Context& ctx) {
  const auto io = net::IOCounters(true);
  if (io.error) return std::unexpected(*io.error);
  using Member = std::uint64_t net::IOCountersStat::*;
  static constexpr std::pair<Family, Member> kRows[] = {
      {{"node_network_receive_bytes_total", Type::kCounter, "Bytes received by the interface."},
       &net::IOCountersStat::BytesRecv},
      {{"node_network_receive_packets_total", Type::kCounter, "Packets received by the interface."},
       &net::IOCountersStat::PacketsRecv},
      {{"node_network_receive_errs_total", Type::kCounter, "Receive errors of the interface."},
       &net::IOCountersStat::Errin},
      {{"node_network_receive_drop_total", Type::kCounter,
        "Received packets the interface dropped."},
       &net::IOCountersStat::Dropin},
      {{"node_network_transmit_bytes_total", Type::kCounter, "Bytes sent by the interface."},
       &net::IOCountersStat::BytesSent},
      {{"node_network_transmit_packets_total", Type::kCounter, "Packets sent by the interface."},
       &net::IOCountersStat::PacketsSent},
      {{"node_network_transmit_errs_total", Type::kCounter, "Transmit errors of the interface."},
       &net::IOCountersStat::Errout},
      {{"node_network_transmit_drop_total", Type::kCounter,
        "Packets to send the interface dropped."},
       &net::IOCountersStat::Dropout},
  };
  const auto interfaces = UniqueBy(
      io.value, [](const net::IOCountersStat& s) -> std::string_view { return s.Name; });
  for (const auto& [family, member] : kRows) {
    ctx.out.Begin(family);
    for (const auto& [name, s] : interfaces) ctx.out.Add({{"device", name}}, s->*member);
  }
  return {};
}

}  // namespace app::metrics::collectors
