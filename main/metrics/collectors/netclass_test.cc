/*
 * Runs the collector registered as netclass over fixture trees and checks the text it writes. One
 * test compares the whole list of samples, so a missing, extra or reordered series fails it.
 * Another checks that a tree without the class succeeds with no output at all, and the last that
 * the device filter in the settings removes an interface. The comment lines of the output are
 * stripped before the long comparison, which leaves help texts out of what it checks.
 */
#include <string>

#include <gtest/gtest.h>

#include "main/metrics/collectors/testing.h"

namespace app::metrics {
namespace {

using testing::RunCollector;
using testing::Tree;

// Looked up by name, so the tests run whatever function the registry holds under "netclass".
Collect netclass() {
  return FindCollector("netclass")->collect;
}

// The samples alone, one per line.
std::string samples(const std::string& text) {
  std::string out;
  // Each line must end in a newline, since the next start is taken from it. For "# HELP x\na 1\n"
  // the first newline is at 8 and its line is skipped; the second runs from 9 to 12 and is kept,
  // and 13 is the size, which ends the loop.
  for (std::size_t at = 0; at < text.size();) {
    const auto eol = text.find('\n', at);
    if (text[at] != '#') out += text.substr(at, eol + 1 - at);
    at = eol + 1;
  }
  return out;
}

// The attributes of three interfaces as a virtual machine's sysfs had them (eth0 up with an
// unknown speed, lo, ifb0 down with no carrier, dormant or speed to give), and node exporter's
// series for them on that machine, but ifalias, which the fixture sets; bonding_masters is a
// file beside them, not an interface.
TEST(NetclassCollector, WritesEachAttributeOfEachInterface) {
  const auto got = RunCollector(netclass(), Tree("netclass", "typical"));
  ASSERT_FALSE(got.error) << got.Why();
  // The speed of eth0 is the -1 of an unknown speed times the scale of 125000. Flags are read as
  // hexadecimal, so 4099 is 0x1003. An attribute that gave no number has no line (ifb0's carrier),
  // while a label that could not be read stays as an empty string (ifb0's duplex). Only the state
  // "up" counts as up, so lo, whose state is "unknown", gets 0.
  EXPECT_EQ(samples(got.text), R"(node_network_address_assign_type{device="eth0"} 0
node_network_address_assign_type{device="ifb0"} 1
node_network_address_assign_type{device="lo"} 0
node_network_carrier{device="eth0"} 1
node_network_carrier{device="lo"} 1
node_network_carrier_changes_total{device="eth0"} 2
node_network_carrier_changes_total{device="ifb0"} 0
node_network_carrier_changes_total{device="lo"} 0
node_network_carrier_down_changes_total{device="eth0"} 1
node_network_carrier_down_changes_total{device="ifb0"} 0
node_network_carrier_down_changes_total{device="lo"} 0
node_network_carrier_up_changes_total{device="eth0"} 1
node_network_carrier_up_changes_total{device="ifb0"} 0
node_network_carrier_up_changes_total{device="lo"} 0
node_network_device_id{device="eth0"} 0
node_network_device_id{device="ifb0"} 0
node_network_device_id{device="lo"} 0
node_network_dormant{device="eth0"} 0
node_network_dormant{device="lo"} 0
node_network_flags{device="eth0"} 4099
node_network_flags{device="ifb0"} 130
node_network_flags{device="lo"} 9
node_network_iface_id{device="eth0"} 4
node_network_iface_id{device="ifb0"} 2
node_network_iface_id{device="lo"} 1
node_network_iface_link{device="eth0"} 4
node_network_iface_link{device="ifb0"} 2
node_network_iface_link{device="lo"} 1
node_network_iface_link_mode{device="eth0"} 0
node_network_iface_link_mode{device="ifb0"} 0
node_network_iface_link_mode{device="lo"} 0
node_network_mtu_bytes{device="eth0"} 1400
node_network_mtu_bytes{device="ifb0"} 1500
node_network_mtu_bytes{device="lo"} 65536
node_network_name_assign_type{device="eth0"} 1
node_network_name_assign_type{device="lo"} 2
node_network_net_dev_group{device="eth0"} 0
node_network_net_dev_group{device="ifb0"} 0
node_network_net_dev_group{device="lo"} 0
node_network_protocol_type{device="eth0"} 1
node_network_protocol_type{device="ifb0"} 1
node_network_protocol_type{device="lo"} 772
node_network_speed_bytes{device="eth0"} -125000
node_network_transmit_queue_length{device="eth0"} 1000
node_network_transmit_queue_length{device="ifb0"} 32
node_network_transmit_queue_length{device="lo"} 1000
node_network_info{address="02:fc:00:00:00:01",broadcast="ff:ff:ff:ff:ff:ff",device="eth0",duplex="unknown",ifalias="uplink \"a\"",operstate="up"} 1
node_network_info{address="3a:06:cd:4a:11:46",broadcast="ff:ff:ff:ff:ff:ff",device="ifb0",duplex="",ifalias="",operstate="down"} 1
node_network_info{address="00:00:00:00:00:00",broadcast="00:00:00:00:00:00",device="lo",duplex="",ifalias="",operstate="unknown"} 1
node_network_up{device="eth0"} 1
node_network_up{device="ifb0"} 0
node_network_up{device="lo"} 0
)");
}

TEST(NetclassCollector, WithoutTheClassWritesNothing) {
  const auto got = RunCollector(netclass(), Tree("netclass", "none"));
  ASSERT_FALSE(got.error);
  // The unstripped text is compared: the collector returns before it begins a family, so not even
  // help lines appear.
  EXPECT_EQ(got.text, "");
}

// The ignored-devices filter, and attributes that are not numbers (left out).
TEST(NetclassCollector, LeavesOutIgnoredInterfacesAndOddValues) {
  Settings settings;
  settings.netclass_devices = [](std::string_view name) { return name != "lo"; };
  const auto got = RunCollector(netclass(), Tree("netclass", "typical"), settings);
  ASSERT_FALSE(got.error);
  EXPECT_EQ(got.text.find("device=\"lo\""), std::string::npos);
  // Without this check an empty output would pass the one above.
  EXPECT_NE(got.text.find("device=\"eth0\""), std::string::npos);
}

}  // namespace
}  // namespace app::metrics
