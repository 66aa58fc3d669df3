#include "mem/mem.h"

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "mem/mem_internal.h"
#include "mem/meminfo.h"

namespace mem {
namespace {

struct MeminfoKey {
  std::string_view Key;
  std::uint64_t VirtualMemoryStat::*Main;
  std::uint64_t VirtualMemoryExStat::*Ex;
  std::uint64_t Scale;
};

using V = VirtualMemoryStat;
using X = VirtualMemoryExStat;

// Every key that is recognised; all others are skipped without looking at their values.
constexpr MeminfoKey kMeminfoKeys[] = {
    {"MemTotal", &V::Total, nullptr, 1024},
    {"MemFree", &V::Free, nullptr, 1024},
    {"MemAvailable", &V::Available, nullptr, 1024},
    {"Buffers", &V::Buffers, nullptr, 1024},
    {"Cached", &V::Cached, nullptr, 1024},
    {"SwapCached", &V::SwapCached, nullptr, 1024},
    {"Active", &V::Active, nullptr, 1024},
    {"Inactive", &V::Inactive, nullptr, 1024},
    {"Active(anon)", nullptr, &X::ActiveAnon, 1024},
    {"Inactive(anon)", nullptr, &X::InactiveAnon, 1024},
    {"Active(file)", nullptr, &X::ActiveFile, 1024},
    {"Inactive(file)", nullptr, &X::InactiveFile, 1024},
    {"Unevictable", nullptr, &X::Unevictable, 1024},
    {"HighTotal", &V::HighTotal, nullptr, 1024},
    {"HighFree", &V::HighFree, nullptr, 1024},
    {"LowTotal", &V::LowTotal, nullptr, 1024},
    {"LowFree", &V::LowFree, nullptr, 1024},
    {"SwapTotal", &V::SwapTotal, nullptr, 1024},
    {"SwapFree", &V::SwapFree, nullptr, 1024},
    {"Dirty", &V::Dirty, nullptr, 1024},
    {"Writeback", &V::Writeback, nullptr, 1024},
    {"Mapped", &V::Mapped, nullptr, 1024},
    {"Shmem", &V::Shared, nullptr, 1024},
    {"Slab", &V::Slab, nullptr, 1024},
    {"SReclaimable", &V::SReclaimable, nullptr, 1024},
    {"SUnreclaim", &V::SUnreclaim, nullptr, 1024},
    {"PageTables", &V::PageTables, nullptr, 1024},
    {"WritebackTmp", &V::WritebackTmp, nullptr, 1024},
    {"CommitLimit", &V::CommitLimit, nullptr, 1024},
    {"Committed_AS", &V::CommittedAS, nullptr, 1024},
    {"VmallocTotal", &V::VMallocTotal, nullptr, 1024},
    {"VmallocUsed", &V::VMallocUsed, nullptr, 1024},
    {"VmallocChunk", &V::VMallocChunk, nullptr, 1024},
    {"HugePages_Total", &V::HugePagesTotal, nullptr, 1},
    {"HugePages_Free", &V::HugePagesFree, nullptr, 1},
    {"Hugepagesize", &V::HugePageSize, nullptr, 1024},
};
static_assert(std::size(kMeminfoKeys) == 36);

// A line's key is found with one hash and at most one comparison: the kernel writes about 55
// lines, most of them keys that are not recognised. The hash of length, first and last two bytes
// gives each recognised key a slot of its own (checked below when the table is built).
constexpr std::size_t kHashSlots = 128;
constexpr std::uint8_t kNoKey = 0xff;

constexpr std::size_t keyHash(std::string_view k) {  // k.size() >= 2
  const auto b = [&](std::size_t i) {
    return static_cast<std::size_t>(static_cast<unsigned char>(k[i]));
  };
  return (k.size() + b(0) + 8 * b(k.size() - 1) + 23 * b(k.size() - 2)) % kHashSlots;
}

struct KeyTable {
  std::uint8_t slot[kHashSlots] = {};
  bool collision_free = true;
};

constexpr KeyTable makeKeyTable() {
  KeyTable t;
  for (auto& s : t.slot) s = kNoKey;
  for (std::size_t i = 0; i < std::size(kMeminfoKeys); ++i) {
    const std::size_t h = keyHash(kMeminfoKeys[i].Key);
    if (t.slot[h] != kNoKey) t.collision_free = false;
    t.slot[h] = static_cast<std::uint8_t>(i);
  }
  return t;
}
constexpr KeyTable kKeyTable = makeKeyTable();
static_assert(kKeyTable.collision_free, "two meminfo keys share a hash slot");

const MeminfoKey* findKey(std::string_view key) {
  if (key.size() < 2) return nullptr;  // every recognised key is longer
  const std::uint8_t i = kKeyTable.slot[keyHash(key)];
  if (i == kNoKey) return nullptr;
  const MeminfoKey& k = kMeminfoKeys[i];
  return k.Key == key ? &k : nullptr;
}

void finish(VirtualMemoryStat& vm) {
  vm.Cached += vm.SReclaimable;
  // Free, buffers and cache above the total (a MemTotal line missing, say) mean nothing is known
  // to be in use: 0, never a difference wrapped to near 2^64.
  std::uint64_t unused = 0;
  const bool overflow = __builtin_add_overflow(vm.Free, vm.Buffers, &unused) ||
                        __builtin_add_overflow(unused, vm.Cached, &unused);
  vm.Used = overflow || unused > vm.Total ? 0 : vm.Total - unused;
  vm.UsedPercent =
      vm.Total == 0 ? 0 : static_cast<double>(vm.Used) / static_cast<double>(vm.Total) * 100;
}

}  // namespace

bool IsMemoryKey(std::string_view key) {
  return findKey(key) != nullptr;
}

common::Partial<MeminfoRecords> fillFromMeminfoWithContext(std::stop_token) {
  common::Partial<MeminfoRecords> out{};
  MeminfoReader reader;
  MeminfoEntry entry;
  const MeminfoKey* key = nullptr;
  // An unknown key is skipped whatever its value.
  while (reader.Next(entry, [&key](std::string_view k) { return (key = findKey(k)) != nullptr; })) {
    auto value = reader.Value(entry);
    if (!value) {
      out.error = std::move(value.error());
      return out;
    }
    const std::uint64_t scaled = value->Number * key->Scale;
    if (key->Main != nullptr) {
      out.value.Main.*(key->Main) = scaled;
    } else {
      out.value.Ex.*(key->Ex) = scaled;
    }
  }
  // A file that cannot be opened or read fails the reader: zeros would pass for a reading.
  if (reader.Failure()) {
    out.error = reader.Failure();
    return out;
  }
  finish(out.value.Main);
  return out;
}

std::expected<VirtualMemoryStat, common::Error> VirtualMemory() {
  auto got = fillFromMeminfoWithContext({});
  if (got.error) return std::unexpected(std::move(*got.error));
  return got.value.Main;
}

SwapMemoryStat swapFromSysinfo(const struct sysinfo& info) {
  SwapMemoryStat swap;
  const std::uint64_t unit = info.mem_unit;
  swap.Total = static_cast<std::uint64_t>(info.totalswap) * unit;
  swap.Free = static_cast<std::uint64_t>(info.freeswap) * unit;
  swap.Used = swap.Total - swap.Free;
  swap.UsedPercent =
      swap.Total == 0 ? 0 : static_cast<double>(swap.Used) / static_cast<double>(swap.Total) * 100;
  return swap;
}

std::expected<SwapMemoryStat, common::Error> SwapMemoryWithContext(
    std::stop_token, common::SysinfoFunc sysinfo_func) {
  struct sysinfo info {};  // zeroed: the kernel fills what it knows
  if (sysinfo_func(&info) != 0) return std::unexpected(common::ErrnoError(errno));
  // The paging counters stay 0: nothing reads them, and reading vmstat for them would cost a
  // good part of a request (bench/README.md).
  return swapFromSysinfo(info);
}

std::expected<SwapMemoryStat, common::Error> SwapMemory() {
  return SwapMemoryWithContext({});
}

}  // namespace mem
