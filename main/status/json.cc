#include "main/status/json.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "internal/common/text.h"

namespace app::status {

namespace {

// std::to_chars guarantees the shortest round-trip digits in scientific form; the layout rules
// below are applied to those digits, so the two concerns never mix.
struct Decimal {
  bool negative = false;
  char digits[17] = {};  // no leading or trailing zeros
  int count = 0;         // number of digits, 1..17
  int point = 0;         // value = 0.digits * 10^point
};

Decimal shortestDecimal(double v) {
  char sci[32];
  const char* end = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific).ptr;
  Decimal d;
  const char* p = sci;
  if (*p == '-') {
    d.negative = true;
    ++p;
  }
  for (; p != end && *p != 'e'; ++p) {
    if (*p != '.') d.digits[d.count++] = *p;
  }
  // p is at 'e', followed by a sign and at least two digits.
  ++p;
  const bool negative_exponent = *p == '-';
  ++p;
  int exponent = 0;
  std::from_chars(p, end, exponent);
  d.point = (negative_exponent ? -exponent : exponent) + 1;
  return d;
}

char* writeExponent(char* p, int e) {
  *p++ = 'e';
  *p++ = e < 0 ? '-' : '+';
  return std::to_chars(p, p + 4, e < 0 ? -e : e).ptr;
}

}  // namespace

void AppendUnsigned(std::string& out, std::uint64_t v) {
  common::AppendDecimal(out, v);
}

void AppendSigned(std::string& out, std::int64_t v) {
  char buf[20];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

std::expected<void, common::Error> AppendNumber(std::string& out, double v) {
  if (std::isnan(v))
    return std::unexpected(
        common::Error{common::ErrorKind::kParse, "json: unsupported value: NaN"});
  if (std::isinf(v)) {
    return std::unexpected(
        common::Error{common::ErrorKind::kParse,
                      v > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf"});
  }
  if (v == 0) {
    out += std::signbit(v) ? "-0" : "0";
    return {};
  }
  const Decimal d = shortestDecimal(v);
  const int k = d.count;
  const int n = d.point;
  char buf[kMaxNumberChars];
  char* p = buf;
  if (d.negative) *p++ = '-';
  if (k <= n && n <= 21) {
    // Integer: the digits, then zeros up to the point.
    std::memcpy(p, d.digits, static_cast<std::size_t>(k));
    p += k;
    std::memset(p, '0', static_cast<std::size_t>(n - k));
    p += n - k;
  } else if (0 < n && n <= 21) {
    // The point falls inside the digits.
    std::memcpy(p, d.digits, static_cast<std::size_t>(n));
    p += n;
    *p++ = '.';
    std::memcpy(p, d.digits + n, static_cast<std::size_t>(k - n));
    p += k - n;
  } else if (-6 < n && n <= 0) {
    // Small: "0." and up to five zeros before the digits.
    *p++ = '0';
    *p++ = '.';
    std::memset(p, '0', static_cast<std::size_t>(-n));
    p += -n;
    std::memcpy(p, d.digits, static_cast<std::size_t>(k));
    p += k;
  } else {
    *p++ = d.digits[0];
    if (k > 1) {
      *p++ = '.';
      std::memcpy(p, d.digits + 1, static_cast<std::size_t>(k - 1));
      p += k - 1;
    }
    p = writeExponent(p, n - 1);
  }
  out.append(buf, p);
  return {};
}

}  // namespace app::status
