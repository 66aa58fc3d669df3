#pragma once
// The mdadm collector: each software RAID array of mdstat with its state, its member devices by
// state, the devices it needs, its size and how much of it is in sync (node_md_state,
// node_md_disks, node_md_disks_required, node_md_blocks, node_md_blocks_synced). The RAID alerts
// read these.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "internal/common/error.h"

namespace app::metrics {

struct MdArray {
  std::string Name;  // md0, md127, md_d0
  bool Active = false;  // "active" (its personality runs) rather than "inactive"
  // The operation of its progress line: "resync", "recovery", "check", "reshape"; empty when
  // none runs or waits.
  std::string Sync;
  std::uint64_t Blocks = 0;  // 1 KiB blocks
  std::uint64_t BlocksSynced = 0;
  std::uint64_t DisksRequired = 0;
  std::uint64_t DisksActive = 0;
  std::uint64_t DisksFailed = 0;  // marked (F)
  std::uint64_t DisksSpare = 0;   // marked (S)
};

// The arrays of `path` (mdstat), in the file's order; none when the file does not exist.
//
// An array starts at a line "<name> : active|inactive [(read-only)] [personality] <dev>[n]...";
// the indented lines after it give "<n> blocks", the "[required/active]" figure of redundant
// arrays and the progress line ("resync = 12.6% (done/total)", "resync=DELAYED"). Arrays without
// the figure (raid0, linear) need every member they list; inactive ones count no device as
// active or required. While a resync, recovery or check runs or waits, the blocks in sync are the
// done figure (0 while it waits); otherwise the whole array. A number that does not parse or an
// unknown array state fails the reading with the file and line.
[[nodiscard]] std::expected<std::vector<MdArray>, common::Error> ReadMdstat(
    const std::string& path);

}  // namespace app::metrics
