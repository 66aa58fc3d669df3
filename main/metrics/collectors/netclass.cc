// netclass: each network interface's settings and state from sysfs (HOST_SYS/class/net/<name>):
// up, carrier, MTU, speed, flags, identifiers, queue length, and its addresses and duplex as
// labels, for the interfaces the filter keeps. A value the device cannot give (the speed of an
// interface that is down, say) leaves that series out.

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/env.h"
#include "internal/common/hostfile.h"
#include "internal/common/text.h"
#include "main/metrics/registry.h"
#include "main/metrics/sources.h"

namespace app::metrics::collectors {
namespace {

// The attributes written as one number each, in the order of their families' names.
struct Number {
  std::string_view attribute;
  Family family;
  std::int64_t scale = 1;
};

constexpr Number kNumbers[] = {
    {"addr_assign_type",
     {"node_network_address_assign_type", Type::kGauge,
      "How the interface's address was assigned (addr_assign_type)."}},
    {"carrier", {"node_network_carrier", Type::kGauge, "Whether the interface has carrier."}},
    {"carrier_changes",
     {"node_network_carrier_changes_total", Type::kCounter, "Times the carrier changed."}},
    {"carrier_down_count",
     {"node_network_carrier_down_changes_total", Type::kCounter, "Times the carrier went down."}},
    {"carrier_up_count",
     {"node_network_carrier_up_changes_total", Type::kCounter, "Times the carrier came up."}},
    {"dev_id",
     {"node_network_device_id", Type::kGauge, "Device id of the interface among its siblings."}},
    {"dormant", {"node_network_dormant", Type::kGauge, "Whether the interface is dormant."}},
    {"flags", {"node_network_flags", Type::kGauge, "The interface's IFF_* flags."}},
    {"ifindex", {"node_network_iface_id", Type::kGauge, "The interface's index."}},
    {"iflink", {"node_network_iface_link", Type::kGauge, "Index of the interface it sits on."}},
    {"link_mode", {"node_network_iface_link_mode", Type::kGauge, "The interface's link mode."}},
    {"mtu", {"node_network_mtu_bytes", Type::kGauge, "Largest packet the interface sends, bytes."}},
    {"name_assign_type",
     {"node_network_name_assign_type", Type::kGauge,
      "How the interface's name was assigned (name_assign_type)."}},
    {"netdev_group", {"node_network_net_dev_group", Type::kGauge, "The interface's group."}},
    {"type",
     {"node_network_protocol_type", Type::kGauge, "The interface's hardware type (ARPHRD_*)."}},
    // Megabits per second, -1 where unknown, as bytes per second.
    {"speed",
     {"node_network_speed_bytes", Type::kGauge, "The link's speed in bytes per second."},
     125000},
    {"tx_queue_len",
     {"node_network_transmit_queue_length", Type::kGauge,
      "Packets the interface's transmit queue holds."}},
};

// The attributes that become node_network_info's labels, in the order of Interface's members.
constexpr std::string_view kLabels[] = {"address", "broadcast", "duplex", "ifalias", "operstate"};

constexpr Family kInfo{"node_network_info", Type::kGauge,
                       "The interface's addresses, duplex, alias and state as labels, always 1."};
constexpr Family kUp{"node_network_up", Type::kGauge,
                     "Whether the interface's operational state is up (1) or not (0)."};

// A sysfs number: decimal, or hexadecimal after "0x" (dev_id, flags); a sign only for decimals.
std::optional<std::int64_t> parseNumber(std::string_view s) {
  s = common::TrimSpace(s);
  int base = 10;
  if (s.starts_with("0x")) {
    s.remove_prefix(2);
    base = 16;
  }
  if (s.empty() || (base == 16 && s.front() == '-')) return std::nullopt;
  std::int64_t v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

struct Interface {
  std::string name;
  std::optional<std::int64_t> numbers[std::size(kNumbers)];
  std::string address, broadcast, duplex, ifalias, operstate;
};

}  // namespace

std::expected<void, common::Error> Netclass(Context& ctx) {
  const std::string& base = common::HostSysPath("class/net");
  const auto names = ListDirectory(base);
  if (!names) {
    if (IsAbsent(names.error())) return {};
    return std::unexpected(names.error());
  }
  // Every attribute read, numbers first, then the labels' texts.
  static const std::vector<std::string_view> attribute_names = [] {
    std::vector<std::string_view> all;
    for (const Number& n : kNumbers) all.push_back(n.attribute);
    for (const std::string_view label : kLabels) all.push_back(label);
    return all;
  }();
  // Sysfs files of every interface, each a few system calls to open and close: kept open.
  static common::KeptDirectories& kept = *new common::KeptDirectories;
  std::vector<Interface> interfaces;
  std::vector<std::expected<std::string, common::Error>> texts;
  for (const std::string& name : *names) {
    if (!ctx.settings.netclass_devices(name)) continue;
    // Not a directory (bonding_masters, say): not an interface.
    if (!kept.Read(JoinPath(base, name), attribute_names, texts)) continue;
    Interface& i = interfaces.emplace_back();
    i.name = name;
    for (std::size_t n = 0; n < std::size(kNumbers); ++n) {
      if (!texts[n]) continue;
      std::int64_t scaled = 0;
      const auto v = parseNumber(*texts[n]);
      // A value beyond 64 bits once scaled is no speed a device has: left out.
      if (v && !__builtin_mul_overflow(*v, kNumbers[n].scale, &scaled)) i.numbers[n] = scaled;
    }
    std::string* const labels[] = {&i.address, &i.broadcast, &i.duplex, &i.ifalias, &i.operstate};
    for (std::size_t l = 0; l < std::size(labels); ++l) {
      if (auto& text = texts[std::size(kNumbers) + l]) *labels[l] = std::move(*text);
    }
  }
  kept.Sweep();

  for (std::size_t n = 0; n < std::size(kNumbers); ++n) {
    ctx.out.Begin(kNumbers[n].family);
    for (const Interface& i : interfaces) {
      if (const auto& v = i.numbers[n]) ctx.out.Add({{"device", i.name}}, *v);
    }
  }
  ctx.out.Begin(kInfo);
  for (const Interface& i : interfaces) {
    ctx.out.Add({{"address", i.address},
                 {"broadcast", i.broadcast},
                 {"device", i.name},
                 {"duplex", i.duplex},
                 {"ifalias", i.ifalias},
                 {"operstate", i.operstate}},
                1);
  }
  ctx.out.Begin(kUp);
  for (const Interface& i : interfaces) ctx.out.Add({{"device", i.name}}, i.operstate == "up" ? 1 : 0);
  return {};
}

}  // namespace app::metrics::collectors
