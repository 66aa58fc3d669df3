#pragma once
// The nfs and nfsd collectors: the RPC statistics of the NFS client (net/rpc/nfs) and server
// (net/rpc/nfsd) as net/sunrpc/stats.c and fs/nfsd/stats.c print them: per line a key ("net",
// "rpc", "proc3", "rc", ...) and numbers. The nfs collector writes node_nfs_*, the nfsd collector
// node_nfsd_*.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/common/error.h"

namespace app::metrics {

struct RpcStats {
  std::vector<std::pair<std::string, std::vector<std::uint64_t>>> Lines;

  // Value `i` of the line `key`, 0 when the line or the value is not there (a kernel without
  // NFSv2, an older kernel with fewer procedures): the series stay the same from host to host.
  [[nodiscard]] std::uint64_t At(std::string_view key, std::size_t i) const;
};

// The lines of `path` whose key is one of `keys`, each with its values; other lines are passed
// over (newer kernels add lines). Of "th" only the first value, the thread count, is read: the rest
// are fractions. nullopt when the file does not exist; a value that is not a number fails with the
// file and line.
[[nodiscard]] std::expected<std::optional<RpcStats>, common::Error> ReadRpcStats(
    const std::string& path, std::span<const std::string_view> keys);

}  // namespace app::metrics
