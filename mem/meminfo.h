#pragma once
// The lines of <proc>/meminfo as keys and values, in file order: the one reading of that file that
// both the memory reader and the scrape take, so that a line one refuses the other refuses too.

#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "internal/common/error.h"
#include "internal/common/lines.h"
#include "internal/common/text.h"

namespace mem {

// One "Key: value" line. Views into the reader, valid until its next Next.
struct MeminfoEntry {
  std::string_view Key;   // before the colon, white space trimmed
  std::string_view Rest;  // after the colon, as it stands
};

// A value's number and unit.
struct MeminfoValue {
  std::uint64_t Number = 0;
  bool Kilobytes = false;  // the value held " kB": Number counts units of 1024 bytes
};

class MeminfoReader {
 public:
  // Opens <proc>/meminfo through the bounded line reader (regular files only, procfs descriptors
  // kept).
  MeminfoReader();

  // The next line that holds exactly one colon and whose key `wanted(key)` accepts; other lines
  // are skipped. A caller that wants few keys spares itself a look at the others' values.
  template <class Wanted>
  bool Next(MeminfoEntry& entry, Wanted&& wanted) {
    std::string_view line;
    while (lines_.Next(line)) {
      if (split(line, entry) && wanted(entry.Key) &&
          entry.Rest.find(':') == std::string_view::npos) {
        return true;
      }
    }
    return false;
  }
  bool Next(MeminfoEntry& entry) {
    return Next(entry, [](std::string_view) { return true; });
  }

  // The value of `entry`: white space trimmed, every " kB" taken out, then decimal digits only,
  // at most 2^64 - 1. "12x kB" fails with parseUint's error, `parseUint: parsing "12x": invalid
  // syntax`.
  [[nodiscard]] std::expected<MeminfoValue, common::Error> Value(const MeminfoEntry& entry) {
    if (const auto plain = plainValue(entry.Rest)) return *plain;
    return generalValue(entry.Rest);
  }

  // Why the file could not be read to its end: the open error, a read error, a limit passed.
  [[nodiscard]] const std::optional<common::Error>& Failure() const { return lines_.Failure(); }

  [[nodiscard]] const std::string& Path() const { return lines_.Path(); }

 private:
  // The key and the rest of `line` around its first colon; false when it has none.
  static bool split(std::string_view line, MeminfoEntry& entry) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    entry.Key = plainKey(line.substr(0, colon));
    entry.Rest = line.substr(colon + 1);
    return true;
  }

  // The kernel's own form of a line, "Key:   12345 kB", takes a short way, inline, for it is read
  // on every request: a key that neither starts nor ends with white space needs no trimming, and
  // a value of blanks, digits and a final " kB" is read directly. Anything else takes the general
  // way, which gives the same result.
  static bool plainByte(char c) { return c > ' ' && c < 0x7f; }
  static std::string_view plainKey(std::string_view key) {
    if (!key.empty() && plainByte(key.front()) && plainByte(key.back())) return key;
    return common::TrimSpace(key);
  }
  static std::optional<MeminfoValue> plainValue(std::string_view v) {
    const char* p = v.data();
    const char* e = p + v.size();
    // The kernel right-aligns its numbers behind a run of blanks.
    constexpr std::uint64_t kBlanks = 0x2020202020202020;
    for (std::uint64_t w = 0; e - p >= 8 && (std::memcpy(&w, p, 8), w == kBlanks);) p += 8;
    while (p < e && *p == ' ') ++p;
    MeminfoValue value;
    if (e - p >= 3 && e[-3] == ' ' && e[-2] == 'k' && e[-1] == 'B') {
      e -= 3;
      value.Kilobytes = true;
    }
    // Up to 19 digits cannot pass 2^64 - 1; longer values, and any other byte, go the general way.
    const std::size_t digits = common::ScanDigits(p, e, value.Number);
    if (digits == 0 || digits > 19 || p != e) return std::nullopt;
    return value;
  }
  std::expected<MeminfoValue, common::Error> generalValue(std::string_view rest);

  common::LineReader lines_;
  std::string scratch_;  // for a value with " kB" inside it
};

// True for the keys VirtualMemory reads ("MemTotal", "Active(anon)", "HugePages_Total", ...): a
// value of one of them that is not a number fails a reading, while other keys are skipped.
[[nodiscard]] bool IsMemoryKey(std::string_view key);

}  // namespace mem
