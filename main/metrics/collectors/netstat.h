#pragma once
// The netstat collector: the kernel's protocol counters (node_netstat_<Protocol>_<Counter>) from
// net/netstat, net/snmp and net/snmp6, the fields that alerts and dashboards commonly read.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/error.h"
#include "main/metrics/collectors/source.h"
#include "main/metrics/registry.h"

namespace app::metrics {

// The default field set: errors in, forwarding, octets in and out, ICMP messages, listen-queue
// overflows and drops, SYN cookies, SYN retransmits and timeouts, the TCP segment and connection
// counters, and the UDP datagram and buffer counters.
[[nodiscard]] bool DefaultNetstatField(std::string_view name);

// The counters `keep` selects from the three files under `proc`, sorted by name. A missing file
// contributes nothing (IPv6 turned off leaves no snmp6); a malformed one fails the whole reading.
[[nodiscard]] std::expected<std::vector<NamedCounter>, common::Error> ReadNetstat(
    const std::string& proc, const NameFilter& keep = DefaultNetstatField);

// One file in the form of netstat and snmp: pairs of lines, "Proto: Name1 Name2 ..." and then
// "Proto: value1 value2 ...", as "Proto_Name" counters appended to `out`. A missing file appends
// nothing.
[[nodiscard]] std::expected<void, common::Error> ReadProtocolPairs(const std::string& path,
                                                                   const NameFilter& keep,
                                                                   std::vector<NamedCounter>& out);

// One file in the form of snmp6: "Ip6InReceives value" lines, whose protocol ends at the first
// "6", as "Ip6_InReceives" counters appended to `out`. Lines without a "6" in the name are not
// counters of this form and are passed over. A missing file appends nothing.
[[nodiscard]] std::expected<void, common::Error> ReadSnmp6(const std::string& path,
                                                           const NameFilter& keep,
                                                           std::vector<NamedCounter>& out);

}  // namespace app::metrics
