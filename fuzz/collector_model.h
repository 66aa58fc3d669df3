#pragma once
// Shared by the collector targets: the number forms of the collectors' files as small models,
// and the check that an error names the file and the line the model expects to fail.

#include <charconv>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "fuzz/fuzz_util.h"
#include "fuzz/reader_model.h"
#include "internal/common/error.h"

namespace fuzz {

// Hexadecimal digits only, at most 64 bits.
inline std::optional<std::uint64_t> HexModel(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return std::nullopt;
  }
  std::uint64_t v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  if (r.ec != std::errc()) return std::nullopt;
  return v;
}

// An optional "-" and decimal digits of at most 64 bits, as a double.
inline std::optional<double> CounterModel(std::string_view s) {
  const bool negative = s.starts_with('-');
  std::uint64_t v = 0;
  if (ParseDecimalU64(negative ? s.substr(1) : s, v) != UintFault::kNone) return std::nullopt;
  return negative ? -static_cast<double>(v) : static_cast<double>(v);
}

// An optional "-" and decimal digits within a signed 64-bit integer.
inline std::optional<std::int64_t> IntModel(std::string_view s) {
  const std::string_view digits = s.starts_with('-') ? s.substr(1) : s;
  if (!AllDigits(digits)) return std::nullopt;
  std::int64_t v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// Letters, digits and "_", not empty.
inline bool NamePartModel(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Writes the input as `name` into the scratch proc directory; returns its path.
inline std::string WriteInput(const std::string& name, const std::uint8_t* data, std::size_t size) {
  auto& dir = ProcDir::Get();
  dir.Write(name, data, size);
  return dir.Path() + "/" + name;
}

// Every error of a collector's reader names its file first.
inline void CheckNamesFile(const common::Error& e, const std::string& path) {
  Check(e.message.starts_with(path), "error without the file's path", e.message);
}

// The error is a fault of line `line` (counting from 1).
inline void CheckLineFault(const common::Error& e, const std::string& path, std::size_t line) {
  const std::string want = path + " line " + std::to_string(line) + ": ";
  Check(e.message.starts_with(want), "error on another line", e.message + "  want  " + want);
}

// The reading failed, at line `line` of the file.
template <class T>
void CheckFailsAt(const std::expected<T, common::Error>& got, const std::string& path,
                  std::size_t line) {
  if (got) Fail("a malformed file read");
  CheckLineFault(got.error(), path, line);
}

// A reader that tells a missing file by an empty result: the file the target wrote is never
// missing, and an error names it.
template <class T>
void CheckReadOfExisting(const std::expected<std::optional<T>, common::Error>& got,
                         const std::string& path) {
  if (!got) {
    CheckNamesFile(got.error(), path);
  } else if (!got->has_value()) {
    Fail("an existing file read as missing");
  }
}

}  // namespace fuzz
