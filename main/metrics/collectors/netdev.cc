// netdev: each network interface's counters from net/dev (the interfaces of HOST_PROC's network
// namespace), and the packets no protocol took from sysfs, for the interfaces the filter keeps.

#include "main/metrics/collectors/netdev.h"

#include <string>
#include <unordered_set>
#include <vector>

#include "internal/common/env.h"
#include "internal/common/hostfile.h"
#include "internal/common/lines.h"
#include "internal/common/text.h"
#include "main/metrics/registry.h"
#include "main/metrics/sources.h"

namespace app::metrics::collectors {
namespace {

// Indexed like NetDevLine's counters, so the order here must be the order of the columns in
// net/dev: 0 to 7 are the receive side and 8 to 15 the transmit side. Moving an entry would put
// one counter's values under another's name.
constexpr Family kColumns[16] = {
    {"node_network_receive_bytes_total", Type::kCounter, "Bytes received by the interface."},
    {"node_network_receive_packets_total", Type::kCounter, "Packets received by the interface."},
    {"node_network_receive_errs_total", Type::kCounter, "Receive errors of the interface."},
    {"node_network_receive_drop_total", Type::kCounter,
     "Received packets the interface dropped (missed ones included)."},
    {"node_network_receive_fifo_total", Type::kCounter, "Receive FIFO overruns."},
    {"node_network_receive_frame_total", Type::kCounter,
     "Received frames with framing, length, overrun or CRC errors."},
    {"node_network_receive_compressed_total", Type::kCounter, "Compressed packets received."},
    {"node_network_receive_multicast_total", Type::kCounter, "Multicast packets received."},
    {"node_network_transmit_bytes_total", Type::kCounter, "Bytes sent by the interface."},
    {"node_network_transmit_packets_total", Type::kCounter, "Packets sent by the interface."},
    {"node_network_transmit_errs_total", Type::kCounter, "Transmit errors of the interface."},
    {"node_network_transmit_drop_total", Type::kCounter, "Packets to send the interface dropped."},
    {"node_network_transmit_fifo_total", Type::kCounter, "Transmit FIFO underruns."},
    {"node_network_transmit_colls_total", Type::kCounter, "Collisions while sending."},
    {"node_network_transmit_carrier_total", Type::kCounter,
     "Carrier, aborted, window and heartbeat errors while sending."},
    {"node_network_transmit_compressed_total", Type::kCounter, "Compressed packets sent."},
};
constexpr Family kNoHandler{"node_network_receive_nohandler_total", Type::kCounter,
                            "Received packets no protocol handler took."};

// What is kept of an interface until all are read. The name is an owned copy because the parsed
// one is a view into the reader's line. An empty nohandler means no series, whereas a zero is
// written as 0.
struct Interface {
  std::string name;
  std::array<std::uint64_t, 16> counters{};
  std::optional<std::uint64_t> nohandler;
};

}  // namespace

std::expected<NetDevLine, common::Error> ParseNetDevLine(std::string_view line) {
  NetDevLine d;
  // The last colon, because a name may hold one itself: "eth0:1: 5 ..." gives the name "eth0:1".
  // The counters hold none.
  const auto colon = line.rfind(':');
  if (colon == std::string_view::npos) return d;
  d.name = common::TrimSpace(line.substr(0, colon));
  if (d.name.empty()) return std::unexpected(common::Error{common::ErrorKind::kParse, "net/dev line without a name"});
  // Splitting starts right after the colon, so a first counter that touches it ("eth0:5000") is
  // still read whole.
  common::Fields fields(line.substr(colon + 1));
  std::size_t n = 0;
  std::string_view f;
  // The size is tested first, so reading stops at the sixteenth counter and further columns are
  // ignored.
  while (n < d.counters.size() && fields.Next(f)) {
    const auto v = common::parseUint(f);
    if (!v) return std::unexpected(v.error());
    d.counters[n++] = *v;
  }
  if (n < d.counters.size()) {
    return std::unexpected(common::Error{common::ErrorKind::kParse, "net/dev line for " + std::string(d.name) + " has " +
                                         std::to_string(n) + " counters, not 16"});
  }
  return d;
}

// Reads everything before writing anything: net/dev into records, then the sysfs count for each
// record, then the families. Each error return comes before the first Begin, so a failure leaves
// no partial output from this collector.
std::expected<void, common::Error> Netdev(Context& ctx) {
  common::LineReader reader(common::HostProcPath("net/dev"));
  if (const auto& open = reader.OpenError()) return std::unexpected(*open);
  std::vector<Interface> interfaces;
  std::unordered_set<std::string> written;  // the names as label values, to find repeats
  std::string_view line;
  // Passes over the two heading lines; a shorter file just ends the loop early.
  for (int header = 0; header < 2 && reader.Next(line); ++header) {
  }
  while (reader.Next(line)) {
    // Parsed before the filter is asked, so a malformed line fails the collector even for an
    // interface the filter would drop.
    const auto parsed = ParseNetDevLine(line);
    if (!parsed) return std::unexpected(parsed.error());
    if (parsed->name.empty() || !ctx.settings.netdev_devices(parsed->name)) continue;
    // An interface once, as the kernel lists it (and names alike once written, once too).
    if (!written.insert(WrittenLabelValue(parsed->name)).second) continue;
    // The first line of a repeated name wins; later ones never get here.
    interfaces.push_back({std::string(parsed->name), parsed->counters, std::nullopt});
  }
  // The loop above also ends when reading fails, so this must be asked before the records are
  // taken as complete.
  if (auto failed = reader.ReportedFailure()) return std::unexpected(*failed);

  // Not in net/dev: one sysfs file per interface, where the kernel has it (4.6 and later), kept
  // open between scrapes.
  static common::KeptDirectories& kept = *new common::KeptDirectories;
  static constexpr std::string_view kNoHandlerFile[] = {"rx_nohandler"};
  const std::string& sys = common::HostSysPath("class/net");
  std::vector<std::expected<std::string, common::Error>> texts;
  for (Interface& i : interfaces) {
    // The name becomes part of a path, and these would lead out of the interface's own directory.
    // Such an interface keeps its net/dev counters and only goes without this one.
    if (i.name.find('/') != std::string::npos || i.name == "." || i.name == "..") continue;
    if (!kept.Read(JoinPath(sys, i.name) + "/statistics", kNoHandlerFile, texts)) continue;
    if (const auto& text = texts[0]) {
      // Unlike a bad counter in net/dev, a text that is not a number only leaves this series out.
      // The trim takes off the newline that ends a sysfs value.
      if (const auto v = common::parseUint(common::TrimSpace(*text))) i.nohandler = *v;
    }
  }
  kept.Sweep();

  // Columns outside, interfaces inside: the text format wants all samples of a family together
  // under its heading.
  for (std::size_t c = 0; c < std::size(kColumns); ++c) {
    ctx.out.Begin(kColumns[c]);
    for (const Interface& i : interfaces) ctx.out.Add({{"device", i.name}}, i.counters[c]);
  }
  ctx.out.Begin(kNoHandler);
  for (const Interface& i : interfaces) {
    if (i.nohandler) ctx.out.Add({{"device", i.name}}, *i.nohandler);
  }
  return {};
}

}  // namespace app::metrics::collectors
