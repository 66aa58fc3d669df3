#include "internal/common/text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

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

bool Fields::Next(std::string_view& field) {
  std::size_t i = 0;
  while (i < rest_.size()) {
    const std::size_t n = SpaceLen(rest_, i);
    if (n == 0) break;
    i += n;
  }
  if (i == rest_.size()) {
    rest_ = {};
    return false;
  }
  const std::size_t begin = i;
  std::size_t n = 0;
  while (i < rest_.size() && (n = SpaceLen(rest_, i)) == 0) ++i;
  field = rest_.substr(begin, i - begin);
  rest_.remove_prefix(i < rest_.size() ? i + n : i);
  return true;
}

namespace {

// Length of the valid UTF-8 sequence at s[pos] (2..4 bytes) or 0 when it is not one.
std::size_t utf8SeqLen(std::string_view s, std::size_t pos, char32_t& cp) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[pos + i]); };
  const unsigned c0 = at(0);
  std::size_t len = 0;
  char32_t min = 0;
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    len = 2, cp = c0 & 0x1F, min = 0x80;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    len = 3, cp = c0 & 0x0F, min = 0x800;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    len = 4, cp = c0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (pos + len > s.size()) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    if ((at(i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (at(i) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

void appendHex(std::string& out, const char* prefix, unsigned value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += prefix;
  for (int d = digits - 1; d >= 0; --d) out += kHex[(value >> (4 * d)) & 0xF];
}

std::string parseError(const char* func, std::string_view s, const char* reason) {
  std::string out = func;
  out += ": parsing ";
  out += Quote(s);
  out += ": ";
  out += reason;
  return out;
}

}  // namespace

void AppendQuotedAscii(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\a':
      out += "\\a";
      break;
    case '\b':
      out += "\\b";
      break;
    case '\f':
      out += "\\f";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\v':
      out += "\\v";
      break;
    default:
      if (c < 0x20 || c == 0x7F) {
        appendHex(out, "\\x", c, 2);
      } else {
        out += static_cast<char>(c);
      }
  }
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      AppendQuotedAscii(out, c);
      ++i;
      continue;
    }
    char32_t cp = 0;
    const std::size_t len = utf8SeqLen(s, i, cp);
    if (len == 0) {
      appendHex(out, "\\x", c, 2);
      ++i;
    } else if (cp < 0xA0) {
      appendHex(out, "\\u", static_cast<unsigned>(cp), 4);  // C1 control characters
      i += len;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  out += '"';
  return out;
}

std::expected<std::uint64_t, Error> parseUint(std::string_view s) {
  if (s.empty()) return std::unexpected(Error{parseError("parseUint", s, "invalid syntax")});
  std::uint64_t v = 0;
  for (const char ch : s) {
    if (ch < '0' || ch > '9') {
      return std::unexpected(Error{parseError("parseUint", s, "invalid syntax")});
    }
    const auto d = static_cast<std::uint64_t>(ch - '0');
    if (v > (UINT64_MAX - d) / 10) {
      return std::unexpected(Error{parseError("parseUint", s, "value out of range")});
    }
    v = v * 10 + d;
  }
  return v;
}

std::expected<double, Error> parseFloat(std::string_view s) {
  // The kernel's tick counts are plain integers; up to 15 digits they are exact as doubles, which
  // is what from_chars would give, at a fraction of its cost.
  if (!s.empty() && s.size() <= 15) {
    std::uint64_t n = 0;
    std::size_t i = 0;
    for (; i < s.size(); ++i) {
      const auto d = static_cast<unsigned>(s[i] - '0');
      if (d > 9) break;
      n = n * 10 + d;
    }
    if (i == s.size()) return static_cast<double>(n);
  }
  std::string_view body = s;
  // from_chars takes a leading minus but not a plus.
  if (body.size() > 1 && body[0] == '+' && body[1] != '-' && body[1] != '+') body.remove_prefix(1);
  double v = 0;
  const auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  if (body.empty() || ptr != body.data() + body.size() ||
      (ec != std::errc() && ec != std::errc::result_out_of_range) ||
      (ec == std::errc() && !std::isfinite(v))) {
    return std::unexpected(Error{parseError("parseFloat", s, "invalid syntax")});
  }
  if (ec == std::errc::result_out_of_range) {
    // from_chars reports underflow the same way; a tiny value rounds to zero or a subnormal and is
    // fine, only overflow is out of range.
    const std::string copy(body);
    v = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(v)) {
      return std::unexpected(Error{parseError("parseFloat", s, "value out of range")});
    }
  }
  return v;
}

}  // namespace common
