/*
 * Turns the NFS client's RPC statistics into node_nfs_* metrics and holds the reader for files of
 * this form. ReadRpcStats keeps the wanted lines as a key with its numbers, and At looks a number
 * up by key and position, giving 0 for what is not there. The collector reads and checks the whole
 * file before it writes its first sample, so a malformed file gives an error and no partial
 * output.
 */
#include "main/metrics/collectors/nfs.h"

#include <algorithm>

#include "internal/common/env.h"
#include "internal/common/text.h"
#include "main/metrics/collectors/source.h"
#include "main/metrics/registry.h"

namespace app::metrics {

// A linear search, which suits the handful of lines kept. Zero stands for an absent line as well
// as a short one, so a caller cannot tell either from a real 0; a misspelt key goes unnoticed too.
std::uint64_t RpcStats::At(std::string_view key, std::size_t i) const {
  for (const auto& [k, values] : Lines) {
    if (k == key) return i < values.size() ? values[i] : 0;
  }
  return 0;
}

// Takes a line at a time: the first field decides whether the line is kept, the rest are parsed as
// unsigned numbers. One bad number in a kept line gives up the whole reading, while lines passed
// over are never parsed.
std::expected<std::optional<RpcStats>, common::Error> ReadRpcStats(
    const std::string& path, std::span<const std::string_view> keys) {
  SourceLines lines(path);
  // Kept apart from an empty RpcStats, so that a collector can write nothing at all instead of a
  // set of zeros.
  if (lines.Missing()) return std::nullopt;
  RpcStats stats;
  std::string_view line;
  while (lines.Next(line)) {
    common::Fields fields(line);
    std::string_view key;
    // A blank line has no first field and is passed over here as well.
    if (!fields.Next(key) || std::find(keys.begin(), keys.end(), key) == keys.end()) continue;
    // The first line of a key wins. A repeated one is skipped before its numbers are parsed, so it
    // can neither add values nor fail the reading.
    if (std::any_of(stats.Lines.begin(), stats.Lines.end(),
                    [key](const auto& l) { return l.first == key; })) {
      continue;
    }
    // The key is copied because the result outlives the line it was cut from. The reference holds
    // until the next emplace_back, which may move the elements, so it must not be kept beyond this
    // pass.
    auto& [name, values] = stats.Lines.emplace_back(std::string(key), std::vector<std::uint64_t>{});
    for (std::string_view f; fields.Next(f);) {
      const auto v = common::parseUint(f);
      if (!v) return std::unexpected(lines.Fault(v.error().message));
      values.push_back(*v);
      // Tested after the push, so "th 8 0 0.000" leaves just {8} and the fractions never reach
      // parseUint, which would refuse them.
      if (name == "th") break;
    }
  }
  // The end of the loop alone does not say whether the file was read to its end. Without this
  // check a reading cut short would pass as complete, its lost lines showing as zeros.
  if (const auto& failure = lines.Failure()) return std::unexpected(*failure);
  return stats;
}

namespace collectors {

std::expected<void, common::Error> Nfs(Context& ctx) {
  static constexpr Family kPackets{"node_nfs_packets_total", Type::kCounter,
                                   "Network packets of the NFS client, by transport."};
  static constexpr Family kConnections{"node_nfs_connections_total", Type::kCounter,
                                       "TCP connections the NFS client made."};
  static constexpr Family kRpcs{"node_nfs_rpcs_total", Type::kCounter,
                                "RPC calls the NFS client made."};
  static constexpr Family kRetransmissions{"node_nfs_rpc_retransmissions_total", Type::kCounter,
                                           "RPC calls the NFS client had to send again."};
  static constexpr Family kRefreshes{"node_nfs_rpc_authentication_refreshes_total",
                                     Type::kCounter,
                                     "Times the NFS client refreshed its RPC credentials."};
  static constexpr Family kRequests{
      "node_nfs_requests_total", Type::kCounter,
      "NFS requests the client made, by protocol version and procedure."};
  // Procedure names in the order of each protocol's procedure numbers (RFC 1094, RFC 1813, and
  // the client's NFSv4 operations as include/linux/nfs4.h numbers them).
  static constexpr std::string_view kV2[] = {
      "Null",   "GetAttr", "SetAttr", "Root",    "Lookup", "ReadLink", "Read",  "WrCache", "Write",
      "Create", "Remove",  "Rename",  "Link",    "SymLink", "MkDir",   "RmDir", "ReadDir", "FsStat"};
  // The position in the list is the procedure number, so a name added or dropped in the middle
  // would shift the label of those after it.
  static constexpr std::string_view kV3[] = {
      "Null",   "GetAttr", "SetAttr", "Lookup", "Access", "ReadLink",    "Read",   "Write",
      "Create", "MkDir",   "SymLink", "MkNod",  "Remove", "RmDir",       "Rename", "Link",
      "ReadDir", "ReadDirPlus", "FsStat", "FsInfo", "PathConf", "Commit"};
  static constexpr std::string_view kV4[] = {
      "Null",          "Read",           "Write",           "Commit",
      "Open",          "OpenConfirm",    "OpenNoattr",      "OpenDowngrade",
      "Close",         "Setattr",        "FsInfo",          "Renew",
      "SetClientID",   "SetClientIDConfirm", "Lock",        "Lockt",
      "Locku",         "Access",         "Getattr",         "Lookup",
      "LookupRoot",    "Remove",         "Rename",          "Link",
      "Symlink",       "Create",         "Pathconf",        "StatFs",
      "ReadLink",      "ReadDir",        "ServerCaps",      "DelegReturn",
      "GetACL",        "SetACL",         "FsLocations",     "ReleaseLockowner",
      "Secinfo",       "FsidPresent",    "ExchangeID",      "CreateSession",
      "DestroySession", "Sequence",      "GetLeaseTime",    "ReclaimComplete",
      "LayoutGet",     "GetDeviceInfo",  "LayoutCommit",    "LayoutReturn",
      "SecinfoNoName", "TestStateID",    "FreeStateID",     "GetDeviceList",
      "BindConnToSession", "DestroyClientID", "Seek",       "Allocate",
      "DeAllocate",    "LayoutStats",    "Clone"};
  // Has to name each key used with At below: a line left out here is not kept, and its figures
  // would read 0 without an error.
  static constexpr std::string_view kKeys[] = {"net", "rpc", "proc2", "proc3", "proc4"};
  const auto stats = ReadRpcStats(common::HostProcPath("net/rpc/nfs"), kKeys);
  if (!stats) return std::unexpected(stats.error());
  const std::optional<RpcStats>& read = *stats;
  // No such file is a success without output: not even a family is begun.
  if (!read) return {};
  const RpcStats& s = *read;
  // The line is "net <packets> <udp> <tcp> <connections>"; the total at 0 is not written.
  ctx.out.Begin(kPackets);
  ctx.out.Add({{"protocol", "udp"}}, s.At("net", 1));
  ctx.out.Add({{"protocol", "tcp"}}, s.At("net", 2));
  ctx.out.Single(kConnections, s.At("net", 3));
  ctx.out.Single(kRpcs, s.At("rpc", 0));
  ctx.out.Single(kRetransmissions, s.At("rpc", 1));
  ctx.out.Single(kRefreshes, s.At("rpc", 2));
  ctx.out.Begin(kRequests);
  const std::pair<std::string_view, std::span<const std::string_view>> versions[] = {
      {"2", kV2}, {"3", kV3}, {"4", kV4}};
  for (const auto& [proto, names] : versions) {
    const std::string key = "proc" + std::string(proto);
    // The first value of a procN line is the number of procedures that follow.
    for (std::size_t i = 0; i < names.size(); ++i) {
      // Commit of version 3 has i = 21 and is read from value 22. Without the + 1 each name would
      // get the figure of the procedure before it.
      ctx.out.Add({{"method", names[i]}, {"proto", proto}}, s.At(key, i + 1));
    }
  }
  return {};
}

}  // namespace collectors

}  // namespace app::metrics
