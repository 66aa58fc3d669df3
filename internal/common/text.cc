#include "internal/common/text.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include "internal/common/escaping.h"

namespace common {

std::size_t spaceLenMultibyte(std::string_view s, std::size_t pos) {
  const auto b = [&](std::size_t i) {
    return pos + i < s.size() ? static_cast<unsigned char>(s[pos + i]) : 0u;
  };
  const unsigned c0 = b(0);
  if (c0 == ' ' || (c0 >= '\t' && c0 <= '\r')) return 1;
  if (c0 < 0xC2) return 0;  // the common case: any other ASCII byte
  const unsigned c1 = b(1);
  if (c0 == 0xC2) return (c1 == 0x85 || c1 == 0xA0) ? 2 : 0;
  const unsigned c2 = b(2);
  if (c0 == 0xE1) return (c1 == 0x9A && c2 == 0x80) ? 3 : 0;  // U+1680
  if (c0 == 0xE2) {
    if (c1 == 0x80 && ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) {
      return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
    }
    return (c1 == 0x81 && c2 == 0x9F) ? 3 : 0;  // U+205F
  }
  if (c0 == 0xE3) return (c1 == 0x80 && c2 == 0x80) ? 3 : 0;  // U+3000
  return 0;
}

namespace {

// Byte length of the white-space character that ends just before s[end], or 0.
std::size_t spaceLenBefore(std::string_view s, std::size_t end) {
  for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
    if (SpaceLen(s, end - len) == len) return len;
  }
  return 0;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const std::size_t n = SpaceLen(s, begin);
    if (n == 0) break;
    begin += n;
  }
  std::size_t end = s.size();
  while (end > begin) {
    const std::size_t n = spaceLenBefore(s, end);
    if (n == 0) break;
    end -= n;
  }
  return s.substr(begin, end - begin);
}

namespace {

std::string parseError(const char* func, std::string_view s, const char* reason) {
  std::string out = func;
  out += ": parsing ";
  out += Quote(s);
  out += ": ";
  out += reason;
  return out;
}

}  // namespace

std::size_t DecodeUtf8(std::string_view s, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t len;
  unsigned char lo = 0x80;  // allowed range of the second byte
  unsigned char hi = 0xbf;
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    len = 2;
    cp = b0 & 0x1fU;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    len = 3;
    cp = b0 & 0x0fU;
    if (b0 == 0xe0) lo = 0xa0;  // overlong
    if (b0 == 0xed) hi = 0x9f;  // surrogates
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    len = 4;
    cp = b0 & 0x07U;
    if (b0 == 0xf0) lo = 0x90;  // overlong
    if (b0 == 0xf4) hi = 0x8f;  // above U+10FFFF
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xbf)) return 0;
    cp = (cp << 6) | (b & 0x3fU);
  }
  return len;
}

void AppendHex(std::string& out, std::string_view prefix, std::uint32_t value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += prefix;
  for (int d = digits - 1; d >= 0; --d) out += kHex[(value >> (4 * d)) & 0xF];
}

void AppendDecimal(std::string& out, std::uint64_t v, int width) {
  char buf[20];
  char* end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  for (auto n = end - buf; n < width; ++n) out += '0';
  out.append(buf, end);
}

std::expected<std::uint64_t, Error> parseUint(std::string_view s) {
  if (s.empty())
    return std::unexpected(Error{ErrorKind::kParse, parseError("parseUint", s, "invalid syntax")});
  std::uint64_t v = 0;
  for (const char ch : s) {
    if (ch < '0' || ch > '9') {
      return std::unexpected(
          Error{ErrorKind::kParse, parseError("parseUint", s, "invalid syntax")});
    }
    const auto d = static_cast<std::uint64_t>(ch - '0');
    if (v > (UINT64_MAX - d) / 10) {
      return std::unexpected(
          Error{ErrorKind::kParse, parseError("parseUint", s, "value out of range")});
    }
    v = v * 10 + d;
  }
  return v;
}

std::expected<double, Error> parseFloat(std::string_view s) {
  // The kernel's tick counts are plain integers; up to 15 digits they are exact as doubles, which
  // is what from_chars would give, at a fraction of its cost.
  if (!s.empty() && s.size() <= 15) {
    const char* p = s.data();
    std::uint64_t n = 0;
    if (ScanDigits(p, s.data() + s.size(), n) == s.size()) return static_cast<double>(n);
  }
  std::string_view body = s;
  // from_chars takes a leading minus but not a plus.
  if (body.size() > 1 && body[0] == '+' && body[1] != '-' && body[1] != '+') body.remove_prefix(1);
  double v = 0;
  const auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  if (body.empty() || ptr != body.data() + body.size() ||
      (ec != std::errc() && ec != std::errc::result_out_of_range) ||
      (ec == std::errc() && !std::isfinite(v))) {
    return std::unexpected(Error{ErrorKind::kParse, parseError("parseFloat", s, "invalid syntax")});
  }
  if (ec == std::errc::result_out_of_range) {
    // from_chars reports underflow the same way; a tiny value rounds to zero or a subnormal and is
    // fine, only overflow is out of range.
    const std::string copy(body);
    v = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(v)) {
      return std::unexpected(
          Error{ErrorKind::kParse, parseError("parseFloat", s, "value out of range")});
    }
  }
  return v;
}

}  // namespace common
