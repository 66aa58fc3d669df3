#include "mem/mem.h"

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>

#include "internal/common/env.h"
#include "internal/common/lines.h"
#include "internal/common/text.h"
#include "mem/mem_internal.h"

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

// The keys grouped by length, each group in table order: a line's key is compared only with the
// few keys of its own length, first byte first. (The kernel writes about 55 lines, most of them
// keys that are not recognised.)
constexpr std::size_t kLongestKey = 15;

struct KeyIndex {
  // For each length: where its keys start in `order`, and how many there are.
  std::uint8_t start[kLongestKey + 2] = {};
  std::uint8_t order[std::size(kMeminfoKeys)] = {};
};

constexpr KeyIndex makeKeyIndex() {
  KeyIndex index;
  std::size_t at = 0;
  for (std::size_t len = 0; len <= kLongestKey; ++len) {
    index.start[len] = static_cast<std::uint8_t>(at);
    for (std::size_t i = 0; i < std::size(kMeminfoKeys); ++i) {
      if (kMeminfoKeys[i].Key.size() == len) index.order[at++] = static_cast<std::uint8_t>(i);
    }
  }
  index.start[kLongestKey + 1] = static_cast<std::uint8_t>(at);
  return index;
}
constexpr KeyIndex kKeyIndex = makeKeyIndex();
static_assert(kKeyIndex.start[kLongestKey + 1] == std::size(kMeminfoKeys),
              "a key is longer than kLongestKey");

const MeminfoKey* findKey(std::string_view key) {
  if (key.empty() || key.size() > kLongestKey) return nullptr;
  for (std::size_t i = kKeyIndex.start[key.size()]; i < kKeyIndex.start[key.size() + 1]; ++i) {
    const MeminfoKey& k = kMeminfoKeys[kKeyIndex.order[i]];
    if (k.Key[0] == key[0] && k.Key == key) return &k;
  }
  return nullptr;
}

// `value` with every " kB" removed. The kernel puts one at the end, which needs no copy.
std::string_view dropKilobytes(std::string_view value, std::string& scratch) {
  constexpr std::string_view kUnit = " kB";
  const auto first = value.find(kUnit);
  if (first == std::string_view::npos) return value;
  if (first + kUnit.size() == value.size()) return value.substr(0, first);
  scratch.clear();
  std::size_t from = 0;
  for (auto at = first; at != std::string_view::npos; at = value.find(kUnit, from)) {
    scratch.append(value.substr(from, at - from));
    from = at + kUnit.size();
  }
  scratch.append(value.substr(from));
  return scratch;
}

// The kernel's own form of a line, "Key:   12345 kB", takes a short way: a key that neither starts
// nor ends with white space needs no trimming, and a value of blanks, digits and a final " kB"
// is read directly. Anything else takes the general way, which gives the same result.
bool plainByte(char c) {
  return c > ' ' && c < 0x7f;
}

std::string_view plainKey(std::string_view key) {
  if (!key.empty() && plainByte(key.front()) && plainByte(key.back())) return key;
  return common::TrimSpace(key);
}

std::optional<std::uint64_t> plainValue(std::string_view v) {
  std::size_t i = 0;
  while (i < v.size() && v[i] == ' ') ++i;
  std::size_t end = v.size();
  if (end - i >= 3 && v.substr(end - 3) == " kB") end -= 3;
  if (i == end) return std::nullopt;
  std::uint64_t n = 0;
  for (; i < end; ++i) {
    const auto d = static_cast<unsigned>(v[i] - '0');
    if (d > 9 || __builtin_mul_overflow(n, 10u, &n) || __builtin_add_overflow(n, d, &n)) {
      return std::nullopt;
    }
  }
  return n;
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

common::Partial<MeminfoRecords> fillFromMeminfoWithContext(std::stop_token) {
  common::Partial<MeminfoRecords> out{};
  common::LineReader reader(common::HostProcPath("meminfo"));
  std::string scratch;
  std::string_view line;
  while (reader.Next(line)) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const MeminfoKey* key = findKey(plainKey(line.substr(0, colon)));
    // Exactly one colon, or the line is not a key and a value; an unknown key is skipped anyway,
    // so only a known one needs the rest of its line searched.
    if (key == nullptr || line.find(':', colon + 1) != std::string_view::npos) continue;
    std::uint64_t number = 0;
    if (const auto plain = plainValue(line.substr(colon + 1))) {
      number = *plain;
    } else {
      const std::string_view value =
          dropKilobytes(common::TrimSpace(line.substr(colon + 1)), scratch);
      auto parsed = common::parseUint(value);
      if (!parsed) {
        out.error = std::move(parsed.error());
        return out;
      }
      number = *parsed;
    }
    const std::uint64_t scaled = number * key->Scale;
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

std::expected<SwapMemoryStat, common::Error> SwapMemoryWithContext(std::stop_token,
                                                                   SysinfoFunc sysinfo_func) {
  struct sysinfo info {};  // zeroed: the kernel fills what it knows
  if (sysinfo_func(&info) != 0) return std::unexpected(common::ErrnoError(errno));
  // The paging counters stay 0: nothing reads them, and reading vmstat for them would cost a
  // quarter of a request.
  return swapFromSysinfo(info);
}

std::expected<SwapMemoryStat, common::Error> SwapMemory() {
  return SwapMemoryWithContext({});
}

}  // namespace mem
