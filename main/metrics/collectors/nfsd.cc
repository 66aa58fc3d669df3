// The nfsd collector: the NFS server's reply cache, file handles, disk bytes, threads, read-ahead
// cache, transport, RPC and per-procedure figures (node_nfsd_*) from net/rpc/nfsd, as
// fs/nfsd/stats.c and net/sunrpc/stats.c print it.

#include <string>

#include "internal/common/env.h"
#include "main/metrics/collectors/nfs.h"
#include "main/metrics/registry.h"

namespace app::metrics::collectors {

// Reads the whole file through ReadRpcStats first and only then writes, so a malformed value ends
// in an error with no samples. The figures are then picked by key and position with At, which
// gives 0 for an absent line or value; the families below are therefore written on each host that
// has the file, whatever its kernel prints. The output follows the order of the calls, and the
// samples of a labelled family have to come right after its Begin.
std::expected<void, common::Error> Nfsd(Context& ctx) {
  static constexpr Family kHits{"node_nfsd_reply_cache_hits_total", Type::kCounter,
                                "Requests the NFS server answered from its reply cache."};
  static constexpr Family kMisses{"node_nfsd_reply_cache_misses_total", Type::kCounter,
                                  "Requests the NFS server looked up in its reply cache in vain."};
  static constexpr Family kNocache{"node_nfsd_reply_cache_nocache_total", Type::kCounter,
                                   "Requests the NFS server's reply cache does not keep."};
  static constexpr Family kStale{"node_nfsd_file_handles_stale_total", Type::kCounter,
                                 "Stale file handles the NFS server was sent."};
  static constexpr Family kRead{"node_nfsd_disk_bytes_read_total", Type::kCounter,
                                "Bytes the NFS server read from disk."};
  static constexpr Family kWritten{"node_nfsd_disk_bytes_written_total", Type::kCounter,
                                   "Bytes the NFS server wrote to disk."};
  // A gauge, as the number of threads can be lowered again; so is the cache size below, while the
  // other families only count up.
  static constexpr Family kThreads{"node_nfsd_server_threads", Type::kGauge,
                                   "Threads the NFS server runs."};
  static constexpr Family kRaSize{"node_nfsd_read_ahead_cache_size_blocks", Type::kGauge,
                                  "Size of the NFS server's read-ahead cache (0 on kernels "
                                  "without one)."};
  static constexpr Family kRaMissed{"node_nfsd_read_ahead_cache_not_found_total", Type::kCounter,
                                    "Reads the NFS server's read-ahead cache had nothing for."};
  static constexpr Family kPackets{"node_nfsd_packets_total", Type::kCounter,
                                   "Network packets of the NFS server, by transport."};
  static constexpr Family kConnections{"node_nfsd_connections_total", Type::kCounter,
                                       "TCP connections the NFS server accepted."};
  static constexpr Family kRpcs{"node_nfsd_server_rpcs_total", Type::kCounter,
                                "RPC calls the NFS server received."};
  static constexpr Family kErrors{"node_nfsd_rpc_errors_total", Type::kCounter,
                                  "RPC calls the NFS server refused, by reason."};
  static constexpr Family kRequests{
      "node_nfsd_requests_total", Type::kCounter,
      "NFS requests the server handled, by protocol version and procedure."};
  // Column of each procedure (its number: RFC 1094, RFC 1813, RFC 7530 operations); the null
  // procedures and NFSv4's PUTPUBFH, PUTROOTFH, SETCLIENTID and SETCLIENTID_CONFIRM are not
  // written.
  using Column = std::pair<std::string_view, std::size_t>;
  // Numbers are written out beside the names, unlike in the client's tables, since this list
  // starts at 1 and the one for version 4 has gaps.
  static constexpr Column kV2[] = {
      {"GetAttr", 1}, {"SetAttr", 2}, {"Root", 3},     {"Lookup", 4},   {"ReadLink", 5},
      {"Read", 6},    {"WrCache", 7}, {"Write", 8},    {"Create", 9},   {"Remove", 10},
      {"Rename", 11}, {"Link", 12},   {"SymLink", 13}, {"MkDir", 14},   {"RmDir", 15},
      {"ReadDir", 16}, {"FsStat", 17}};
  static constexpr Column kV3[] = {
      {"GetAttr", 1},  {"SetAttr", 2},      {"Lookup", 3},  {"Access", 4},  {"ReadLink", 5},
      {"Read", 6},     {"Write", 7},        {"Create", 8},  {"MkDir", 9},   {"SymLink", 10},
      {"MkNod", 11},   {"Remove", 12},      {"RmDir", 13},  {"Rename", 14}, {"Link", 15},
      {"ReadDir", 16}, {"ReadDirPlus", 17}, {"FsStat", 18}, {"FsInfo", 19}, {"PathConf", 20},
      {"Commit", 21}};
  // Operation numbers start at 3, and 23, 24, 35 and 36 are the ones left out. A name can be added
  // or dropped without moving the others, as long as its own number is right. Operations above 39
  // are not written, even if the kernel counts them.
  static constexpr Column kV4[] = {
      {"Access", 3},       {"Close", 4},        {"Commit", 5},      {"Create", 6},
      {"DelegPurge", 7},   {"DelegReturn", 8},  {"GetAttr", 9},     {"GetFH", 10},
      {"Link", 11},        {"Lock", 12},        {"Lockt", 13},      {"Locku", 14},
      {"Lookup", 15},      {"LookupRoot", 16},  {"Nverify", 17},    {"Open", 18},
      {"OpenAttr", 19},    {"OpenConfirm", 20}, {"OpenDgrd", 21},   {"PutFH", 22},
      {"Read", 25},        {"ReadDir", 26},     {"ReadLink", 27},   {"Remove", 28},
      {"Rename", 29},      {"Renew", 30},       {"RestoreFH", 31},  {"SaveFH", 32},
      {"SecInfo", 33},     {"SetAttr", 34},     {"Verify", 37},     {"Write", 38},
      {"RelLockOwner", 39}};
  // Each key asked for below has to be here, or its figures would silently be 0. Version 4 is
  // taken from "proc4ops", the line with a count for each operation; "proc4" only tells null calls
  // from compound ones.
  static constexpr std::string_view kKeys[] = {"rc",  "fh",  "io",    "th",    "ra",
                                               "net", "rpc", "proc2", "proc3", "proc4ops"};
  const auto stats = ReadRpcStats(common::HostProcPath("net/rpc/nfsd"), kKeys);
  // Ends the collector before the first sample, with the file and line of the bad value in the
  // error.
  if (!stats) return std::unexpected(stats.error());
  const std::optional<RpcStats>& read = *stats;
  // A host without the file gets no families at all and no error, which sets it apart from a
  // server with nothing but zeros.
  if (!read) return {};
  const RpcStats& s = *read;
  // The line is "rc <hits> <misses> <nocache>".
  ctx.out.Single(kHits, s.At("rc", 0));
  ctx.out.Single(kMisses, s.At("rc", 1));
  ctx.out.Single(kNocache, s.At("rc", 2));
  // Only the first value of the "fh" line is used; what follows it is parsed all the same and has
  // to be numeric.
  ctx.out.Single(kStale, s.At("fh", 0));
  ctx.out.Single(kRead, s.At("io", 0));
  ctx.out.Single(kWritten, s.At("io", 1));
  // Value 0 is the only one there is, because ReadRpcStats stops after the first number of this
  // line.
  ctx.out.Single(kThreads, s.At("th", 0));
  // "ra <size> <ten depth buckets> <not found>", which newer kernels no longer print.
  ctx.out.Single(kRaSize, s.At("ra", 0));
  // The size is value 0 and the ten buckets are values 1 to 10, which leaves 11 for the reads not
  // found.
  ctx.out.Single(kRaMissed, s.At("ra", 11));
  ctx.out.Begin(kPackets);
  // Value 0 of the "net" line is the total of all packets and is not written, as a sum over proto
  // would then count them twice.
  ctx.out.Add({{"proto", "udp"}}, s.At("net", 1));
  ctx.out.Add({{"proto", "tcp"}}, s.At("net", 2));
  ctx.out.Single(kConnections, s.At("net", 3));
  ctx.out.Single(kRpcs, s.At("rpc", 0));
  // "rpc <calls> <bad> <bad format> <bad auth> <bad client>".
  ctx.out.Begin(kErrors);
  // Starts at 2: value 1 is the sum of the three reasons and can be had by adding them up.
  ctx.out.Add({{"error", "fmt"}}, s.At("rpc", 2));
  ctx.out.Add({{"error", "auth"}}, s.At("rpc", 3));
  ctx.out.Add({{"error", "cInt"}}, s.At("rpc", 4));
  ctx.out.Begin(kRequests);
  // Spans let tables of 17, 21 and 33 entries share one element type; they point to the static
  // arrays and copy nothing.
  const std::pair<std::string_view, std::span<const Column>> versions[] = {
      {"2", kV2}, {"3", kV3}, {"4", kV4}};
  for (const auto& [proto, columns] : versions) {
    // Only the key differs for version 4; the proto label stays "4".
    const std::string key = proto == "4" ? "proc4ops" : "proc" + std::string(proto);
    // The first value of the line is the number of procedures that follow.
    for (const auto& [method, column] : columns) {
      // Access is operation 3, so it is read from value 4 of its line: value 0 is the count and
      // value 1 belongs to operation 0. The same shift holds for versions 2 and 3, where value 1
      // is the null procedure.
      ctx.out.Add({{"method", method}, {"proto", proto}}, s.At(key, column + 1));
    }
  }
  return {};
}

}  // namespace app::metrics::collectors
