#pragma once
// The sockstat collector: sockets in use per protocol and the memory they hold, from
// net/sockstat and net/sockstat6 (node_sockstat_sockets_used, node_sockstat_<PROTO>_<key>, and
// node_sockstat_<PROTO>_mem_bytes for the pages counted in "mem").

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "internal/common/error.h"

namespace app::metrics {

struct SockstatValue {
  std::string Protocol;  // "TCP", "UDP6", ...
  std::string Key;       // inuse, orphan, tw, alloc, mem (pages), memory (bytes)
  std::int64_t Value = 0;
};

struct Sockstat {
  std::optional<std::int64_t> SocketsUsed;  // the "sockets: used N" line
  std::vector<SockstatValue> Values;
};

// One file: "PROTO: key value key value ..." lines. Keys other than those above are passed over;
// a protocol's key given twice counts once. nullopt when the file does not exist.
[[nodiscard]] std::expected<std::optional<Sockstat>, common::Error> ReadSockstatFile(
    const std::string& path);

// net/sockstat and net/sockstat6 under `proc` together; either may be missing.
[[nodiscard]] std::expected<Sockstat, common::Error> ReadSockstat(const std::string& proc);

}  // namespace app::metrics
