// The meminfo reader on an arbitrary file. Whatever the bytes: no crash, Used is
// Total - Free - Buffers - Cached (Cached already holding the reclaimable slab) in wrapping
// arithmetic, and an error reads "<op>: parsing "<value>": <reason>". For plain ASCII files a
// model of the key table gives the exact outcome: which line fails and why, or Total and Used.

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_util.h"
#include "fuzz/reader_model.h"
#include "mem/mem.h"

namespace {

// The entry point writes the input as meminfo in the fuzz directory, runs mem::VirtualMemory() on
// it, and checks what must hold for any bytes. Plain-text input also goes through model(), a
// second parse that stops at the first known key whose value is bad. That outcome is then compared
// with the reader's error or its fields. kKeys decides which lines can fail at all, so a key
// missing here would make the model pass over a line that counts.
constexpr std::string_view kKeys[] = {
    "MemTotal",     "MemFree",         "MemAvailable",   "Buffers",
    "Cached",       "SwapCached",      "Active",         "Inactive",
    "Active(anon)", "Inactive(anon)",  "Active(file)",   "Inactive(file)",
    "Unevictable",  "HighTotal",       "HighFree",       "LowTotal",
    "LowFree",      "SwapTotal",       "SwapFree",       "Dirty",
    "Writeback",    "Mapped",          "Shmem",          "Slab",
    "SReclaimable", "SUnreclaim",      "PageTables",     "WritebackTmp",
    "CommitLimit",  "Committed_AS",    "VmallocTotal",   "VmallocUsed",
    "VmallocChunk", "HugePages_Total", "HugePages_Free", "Hugepagesize"};

bool known(std::string_view key) {
  for (std::string_view k : kKeys) {
    if (k == key) return true;
  }
  return false;
}

// Every " kB", left to right, in one pass.
std::string withoutKb(std::string_view v) {
  std::string out;
  // Text joined by a removal is not searched again: "1 k kBB" gives "1 kB", not "1".
  for (;;) {
    const std::size_t at = v.find(" kB");
    if (at == std::string_view::npos) return out.append(v);
    out.append(v.substr(0, at));
    v.remove_prefix(at + 3);
  }
}

struct Outcome {
  bool failed = false;
  std::string value;  // the failed value
  fuzz::UintFault fault = fuzz::UintFault::kNone;
  std::uint64_t total = 0, free = 0, buffers = 0, cached = 0, sreclaimable = 0;
};

Outcome model(std::string_view file) {
  Outcome o;
  for (std::string_view line : fuzz::TerminatedLines(file)) {
    const std::size_t colon = line.find(':');
    // A line counts only with exactly one colon; with none, or with two as in "a:b:c", it is
    // skipped and is no error.
    if (colon == std::string_view::npos || line.find(':', colon + 1) != std::string_view::npos) {
      continue;
    }
    const std::string_view key = fuzz::TrimAscii(line.substr(0, colon));
    // Unknown keys leave before their value is parsed, so garbage after them cannot fail the file.
    if (!known(key)) continue;
    // Trimming comes before the unit is cut. "  5 kB" gives "5", while a value of only " kB" is
    // trimmed to "kB", no longer matches, and stays as text.
    const std::string value = withoutKb(fuzz::TrimAscii(line.substr(colon + 1)));
    std::uint64_t n = 0;
    // Every known key is parsed, even those whose number is not kept, so a bad Dirty value fails
    // the file too.
    const fuzz::UintFault fault = fuzz::ParseDecimalU64(value, n);
    if (fault != fuzz::UintFault::kNone) {
      o.failed = true;
      o.value = value;
      o.fault = fault;
      return o;
    }
    // The multiplication wraps modulo 2^64: 2^54 gives 0. A repeated key overwrites the earlier
    // value, so the last line wins.
    if (key == "MemTotal") o.total = n * 1024;
    if (key == "MemFree") o.free = n * 1024;
    if (key == "Buffers") o.buffers = n * 1024;
    if (key == "Cached") o.cached = n * 1024;
    if (key == "SReclaimable") o.sreclaimable = n * 1024;
  }
  return o;
}

// Total less free, buffers and cache; 0 when they add up to more than the total.
std::uint64_t usedOf(std::uint64_t total, std::uint64_t free, std::uint64_t buffers,
                     std::uint64_t cached) {
  // Three 64-bit values can add up past 64 bits, so the sum is kept in 128; a wrapped sum could
  // look smaller than the total. With total 100 and parts 60, 30 and 20, the sum 110 gives 0.
  unsigned __int128 unused = free;
  unused += buffers;
  unused += cached;
  return unused > total ? 0 : total - static_cast<std::uint64_t>(unused);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::ProcDir::Get().Write("meminfo", data, size);
  const auto vm = mem::VirtualMemory();
  if (!vm) {
    fuzz::Check(fuzz::IsParseErrorText(vm.error().message), "parse error text", vm.error().message);
  } else {
    // This uses the reader's own fields, so it needs no model and holds for input that is not
    // plain text.
    fuzz::Check(vm->Used == usedOf(vm->Total, vm->Free, vm->Buffers, vm->Cached), "Used formula",
                std::to_string(vm->Used));
    fuzz::Check(vm->Wired == 0 && vm->Laundry == 0, "Wired and Laundry stay zero");
  }

  const std::string_view file = fuzz::AsView(data, size);
  if (!fuzz::IsPlainText(file)) return 0;
  const Outcome want = model(file);
  if (want.failed) {
    fuzz::Check(!vm, "a recognised key with a bad value did not fail", want.value);
    const std::string& msg = vm.error().message;
    const std::string reason =
        want.fault == fuzz::UintFault::kRange ? "value out of range" : "invalid syntax";
    if (fuzz::IsPrintableAscii(want.value)) {
      fuzz::Check(msg.ends_with(": parsing " + fuzz::QuotePlain(want.value) + ": " + reason),
                  "parse error names the value and reason", msg + "  want value " + want.value);
    } else {
      fuzz::Check(msg.ends_with(": " + reason), "parse error reason", msg);
    }
    return 0;
  }
  fuzz::Check(vm.has_value(), "meminfo failed", vm ? "" : vm.error().message);
  fuzz::Check(vm->Total == want.total, "Total", std::to_string(vm->Total));
  // For Cached 100 kB and SReclaimable 20 kB the reader must report 122880 bytes.
  fuzz::Check(vm->Cached == want.cached + want.sreclaimable, "Cached holds reclaimable slab",
              std::to_string(vm->Cached));
  // Computed from the model's numbers alone, so a misread MemFree or Buffers shows here even when
  // the reader's fields agree with each other.
  fuzz::Check(
      vm->Used == usedOf(want.total, want.free, want.buffers, want.cached + want.sreclaimable),
      "Used", std::to_string(vm->Used));
  return 0;
}
