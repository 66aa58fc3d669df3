#pragma once
// Small models of the proc-file formats, used by the reader targets to say what a reader must
// return for inputs whose meaning is fixed: ASCII text, blanks and tabs, plain decimal numbers.
// Inputs outside that (other bytes, unusual number forms) are only checked for invariants.

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace fuzz {

inline bool IsAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// True when every byte is printable ASCII, one of the ASCII white-space bytes, or NUL.
inline bool IsPlainText(std::string_view s) {
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x7F || (c < 0x20 && c != 0 && !IsAsciiSpace(ch))) return false;
  }
  return true;
}

inline std::string_view TrimAscii(std::string_view s) {
  while (!s.empty() && IsAsciiSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsAsciiSpace(s.back())) s.remove_suffix(1);
  return s;
}

inline std::vector<std::string_view> FieldsAscii(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsAsciiSpace(s[i])) ++i;
    const std::size_t start = i;
    while (i < s.size() && !IsAsciiSpace(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// The lines the line reader yields: line feeds removed, an unterminated last line dropped.
inline std::vector<std::string_view> TerminatedLines(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t at = s.find('\n');
    if (at == std::string_view::npos) return out;
    out.push_back(s.substr(0, at));
    s.remove_prefix(at + 1);
  }
}

enum class UintFault { kNone, kSyntax, kRange };

// Decimal digits only, scanned from the left: the first fault met decides. std::from_chars reads
// the leading run of digits; an overflow lies inside that run, so it comes before any other byte.
inline UintFault ParseDecimalU64(std::string_view s, std::uint64_t& out) {
  out = 0;
  std::uint64_t v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (r.ec == std::errc::result_out_of_range) return UintFault::kRange;
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return UintFault::kSyntax;
  out = v;
  return UintFault::kNone;
}

inline bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The reason at the end of a number parse error, which must read
// "<operation>: parsing <quoted value>: <reason>".
inline bool IsParseErrorText(std::string_view msg) {
  return msg.find(": parsing \"") != std::string_view::npos &&
         (msg.ends_with("\": invalid syntax") || msg.ends_with("\": value out of range"));
}

// A printable ASCII value as a parse error quotes it: backslash before quotes and backslashes.
inline std::string QuotePlain(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

inline bool IsPrintableAscii(std::string_view s) {
  for (char c : s) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

}  // namespace fuzz
