#pragma once
// Text helpers shared by the proc readers: white space as Unicode defines it (in UTF-8), field
// splitting and trimming without allocating, and the strict number parsers whose error texts the
// service prints.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "internal/common/error.h"

namespace common {

// Byte length of the white-space character that starts at s[pos], or 0 if none does. Covers the
// ASCII blanks (tab, line feed, vertical tab, form feed, carriage return, space) and the other
// Unicode white-space characters encoded in UTF-8 (U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000). Invalid UTF-8 is never white space.
[[nodiscard]] inline std::size_t SpaceLen(std::string_view s, std::size_t pos);

// SpaceLen for a byte at or above 0x80.
[[nodiscard]] std::size_t spaceLenMultibyte(std::string_view s, std::size_t pos);

inline std::size_t SpaceLen(std::string_view s, std::size_t pos) {
  // Proc files are ASCII; keep the per-byte test inline and cheap.
  const auto c = static_cast<unsigned char>(s[pos]);
  if (c < 0x80) return (c == ' ' || (c >= '\t' && c <= '\r')) ? 1 : 0;
  return spaceLenMultibyte(s, pos);
}

// `s` without leading and trailing white space.
[[nodiscard]] std::string_view TrimSpace(std::string_view s);

// Walks the fields of a text separated by runs of white space; leading and trailing white space
// give no empty fields.
class Fields {
 public:
  explicit Fields(std::string_view text) : rest_(text) {}
  // The next field, or false when none is left. Inline, with the ASCII case looked up in a
  // table: a scrape splits tens of kilobytes of the kernel's text into fields.
  bool Next(std::string_view& field) {
    const std::string_view s = rest_;
    std::size_t i = 0;
    for (std::size_t n = 0; i < s.size() && (n = spaceAt(s, i)) != 0;) i += n;
    if (i == s.size()) {
      rest_ = {};
      return false;
    }
    const std::size_t begin = i;
    std::size_t n = 0;
    while (i < s.size() && (n = spaceAt(s, i)) == 0) ++i;
    field = s.substr(begin, i - begin);
    rest_ = s.substr(i < s.size() ? i + n : i);
    return true;
  }

 private:
  static constexpr auto kAsciiSpace = [] {
    std::array<bool, 128> space{};
    for (const char c : {' ', '\t', '\n', '\v', '\f', '\r'}) {
      space[static_cast<unsigned char>(c)] = true;
    }
    return space;
  }();

  // SpaceLen, the ASCII case looked up.
  static std::size_t spaceAt(std::string_view s, std::size_t i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) return kAsciiSpace[c] ? 1 : 0;
    return spaceLenMultibyte(s, i);
  }

  std::string_view rest_;
};

// One step of strict UTF-8 decoding (no overlong forms, no surrogates, nothing above U+10FFFF):
// the length of the sequence that starts `s` (1 for an ASCII byte), with its code point in `cp`,
// or 0 when the first byte does not start a valid sequence. `s` must not be empty.
[[nodiscard]] std::size_t DecodeUtf8(std::string_view s, char32_t& cp);

// Appends `prefix`, then the low `digits` hex digits of `value` in lower case: the escape step of
// every quoting that writes \xNN, \uNNNN or \UNNNNNNNN (see escaping.h).
void AppendHex(std::string& out, std::string_view prefix, std::uint32_t value, int digits);

// Appends `v` in decimal, with leading zeros up to `width` digits.
void AppendDecimal(std::string& out, std::uint64_t v, int width = 0);

// The run of ASCII digits at `p` as a number, leaving `p` past it; returns how many digits it had.
// Past 19 digits the number may have wrapped, so a caller that needs it exact refuses such runs.
// No error text is built: for the kernel's plain numbers, read on every request.
inline std::size_t ScanDigits(const char*& p, const char* end, std::uint64_t& n) {
  const char* const start = p;
  n = 0;
  for (; p < end; ++p) {
    const auto d = static_cast<unsigned>(*p - '0');
    if (d > 9) break;
    n = n * 10 + d;
  }
  return static_cast<std::size_t>(p - start);
}

// Decimal digits only, at most 2^64 - 1. Errors read
// `parseUint: parsing "<s>": invalid syntax` or `...: value out of range`; scanning from the left,
// the first fault decides.
[[nodiscard]] std::expected<std::uint64_t, Error> parseUint(std::string_view s);

// A decimal floating-point number (optional sign, fraction, exponent), rounded to the nearest
// double. "inf" and "nan" are refused: a counter that is not a finite number would poison every
// percentage computed from it. Errors read `parseFloat: parsing "<s>": invalid syntax` or
// `...: value out of range` (beyond the largest finite double).
[[nodiscard]] std::expected<double, Error> parseFloat(std::string_view s);

}  // namespace common
