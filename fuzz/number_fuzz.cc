// The status document for arbitrary member values. Input bytes fill Cpu, then the three loads
// (present when the input is long enough), then the integer members. Each finite double must be
// written in the number form's shape (plain between 1e-6 and 1e21, exponent form outside), read
// back with from_chars as the same double, and carry no digit it could do without: rounding to one
// digit fewer, either way, must read back as another double. The exact digits are pinned by the
// table of JavaScript-made strings in main/testdata/numbers.txt. The document must be exactly the
// template around those numbers and parse as JSON; a non-finite Cpu or load must fail with the
// unsupported-value message.

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>

#include "fuzz/fuzz_util.h"
#include "main/status/json.h"
#include "main/status/status.h"

namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

bool allDigits(std::string_view s) {
  for (char c : s) {
    if (!isDigit(c)) return false;
  }
  return true;
}

// True when from_chars reads all of `text` as exactly `want`, bit for bit.
bool readsBackAs(std::string_view text, double want) {
  double got = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), got);
  return r.ec == std::errc() && r.ptr == text.data() + text.size() &&
         std::bit_cast<std::uint64_t>(got) == std::bit_cast<std::uint64_t>(want);
}

// The layout: "-" only for a negative sign; plain digits with a point only where a fraction
// remains and no zero ending it; or one leading digit, an optional fraction, "e", a sign and an
// exponent without leading zeros.
void checkShape(std::string_view t, double d) {
  const std::string detail(t);
  fuzz::Check(t.starts_with('-') == std::signbit(d), "sign", detail);
  if (t.starts_with('-')) t.remove_prefix(1);
  const double a = std::fabs(d);
  const bool plain = a == 0 || (a >= 1e-6 && a < 1e21);
  const std::size_t e = t.find('e');
  fuzz::Check(plain == (e == std::string_view::npos), "plain or exponent form", detail);
  std::string_view mantissa = t.substr(0, e);
  const std::size_t point = mantissa.find('.');
  const std::string_view whole = mantissa.substr(0, point);
  fuzz::Check(!whole.empty() && allDigits(whole), "digits before the point", detail);
  if (point != std::string_view::npos) {
    const std::string_view frac = mantissa.substr(point + 1);
    fuzz::Check(!frac.empty() && allDigits(frac) && frac.back() != '0', "fraction", detail);
  }
  if (plain) {
    fuzz::Check(whole == "0" || whole[0] != '0', "leading zero", detail);
    fuzz::Check(whole != "0" || point != std::string_view::npos || a == 0, "bare zero", detail);
    return;
  }
  fuzz::Check(whole.size() == 1 && whole[0] != '0', "exponent form leads with one digit", detail);
  const std::string_view exp = t.substr(e + 1);
  fuzz::Check(exp.size() >= 2 && (exp[0] == '+' || exp[0] == '-') && exp[1] != '0' &&
                  allDigits(exp.substr(1)),
              "exponent", detail);
  fuzz::Check((exp[0] == '-') == (a < 1), "exponent sign", detail);
}

// The significant digits of a number in either form, and n with value = 0.digits * 10^n.
struct Significand {
  std::string digits;
  int n = 0;
};

Significand significand(std::string_view t) {
  if (t.starts_with('-')) t.remove_prefix(1);
  Significand s;
  const std::size_t e = t.find('e');
  if (e != std::string_view::npos) {
    std::string_view exp = t.substr(e + 1);
    if (exp.starts_with('+')) exp.remove_prefix(1);
    std::from_chars(exp.data(), exp.data() + exp.size(), s.n);
    t = t.substr(0, e);
  }
  const std::size_t point = t.find('.');
  s.n += static_cast<int>(point == std::string_view::npos ? t.size() : point);
  for (char c : t) {
    if (c != '.') s.digits += c;
  }
  while (!s.digits.empty() && s.digits.front() == '0') {
    s.digits.erase(0, 1);
    --s.n;
  }
  while (!s.digits.empty() && s.digits.back() == '0') s.digits.pop_back();
  return s;
}

std::string decimal(const std::string& digits, int n) {
  return "0." + digits + "e" + std::to_string(n);
}

// No shorter digit string reads back as d: the (k-1)-digit strings nearest to d are the k digits
// cut short and that cut rounded up, and every shorter string is one of those lengths padded.
void checkShortest(std::string_view t, double d) {
  const Significand s = significand(t);
  if (s.digits.size() <= 1) return;
  std::string down = s.digits.substr(0, s.digits.size() - 1);
  std::string up = down;
  int up_n = s.n;
  std::size_t i = up.size();
  while (i > 0 && up[i - 1] == '9') up[--i] = '0';
  if (i == 0) {
    up.insert(0, "1");
    ++up_n;
  } else {
    ++up[i - 1];
  }
  const std::string detail =
      std::string(t) + "  vs  " + decimal(down, s.n) + ", " + decimal(up, up_n);
  fuzz::Check(!readsBackAs(decimal(down, s.n), d), "a shorter string cut down reads back", detail);
  fuzz::Check(!readsBackAs(decimal(up, up_n), d), "a shorter string rounded up reads back", detail);
}

// AppendNumber's text for a finite d, checked.
std::string checkedNumber(double d) {
  std::string out = "[";  // appends, never replaces
  const auto r = app::status::AppendNumber(out, d);
  fuzz::Check(r.has_value() && out.starts_with('['), "AppendNumber", out);
  const std::string t = out.substr(1);
  fuzz::Check(t.size() <= app::status::kMaxNumberChars, "longer than kMaxNumberChars", t);
  checkShape(t, d);
  fuzz::Check(readsBackAs(t, d), "does not read back as the same double", t);
  checkShortest(t, d);
  return t;
}

const char* nonFinite(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  return nullptr;
}

void checkReadsBack(const fuzz::Json* v, double want, const char* what) {
  fuzz::Check(v != nullptr && v->kind == fuzz::Json::Kind::kNumber, what);
  fuzz::Check(readsBackAs(v->text, want), what, v->text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::size_t at = 0;
  const auto take_double = [&](double fallback) {
    if (size - at < sizeof(double)) return fallback;
    double d = 0;
    std::memcpy(&d, data + at, sizeof d);
    at += sizeof d;
    return d;
  };
  const auto take_u64 = [&]() -> std::uint64_t {
    if (size - at < sizeof(std::uint64_t)) return 0;
    std::uint64_t v = 0;
    std::memcpy(&v, data + at, sizeof v);
    at += sizeof v;
    return v;
  };

  app::status::Status s;
  s.Cpu = take_double(0);
  if (size - at >= 3 * sizeof(double)) {
    s.Loads = std::array<double, 3>{take_double(0), take_double(0), take_double(0)};
  }
  std::uint64_t* const ints[] = {&s.Mem.Current,     &s.Mem.Total,       &s.Swap.Current,
                                 &s.Swap.Total,      &s.Disk.Current,    &s.Disk.Total,
                                 &s.Uptime,          &s.NetIO.Up,        &s.NetIO.Down,
                                 &s.NetTraffic.Sent, &s.NetTraffic.Recv, &s.NetTraffic.SentM,
                                 &s.NetTraffic.RecvM};
  for (std::uint64_t* p : ints) *p = take_u64();

  // The number writers on their own append to what is there.
  {
    std::string out = "[";
    if (nonFinite(s.Cpu) != nullptr) {
      const auto r = app::status::AppendNumber(out, s.Cpu);
      fuzz::Check(!r && out == "[", "non-finite number appended something", out);
    } else {
      checkedNumber(s.Cpu);
    }
    out = "[";
    app::status::AppendUnsigned(out, s.Mem.Current);
    fuzz::Check(out == "[" + std::to_string(s.Mem.Current), "AppendUnsigned", out);
    out = "[";
    const auto i = static_cast<std::int64_t>(s.Mem.Total);
    app::status::AppendSigned(out, i);
    fuzz::Check(out == "[" + std::to_string(i), "AppendSigned", out);
  }

  const auto doc = app::status::MarshalStatus(s);

  const char* bad = nonFinite(s.Cpu);
  if (bad == nullptr && s.Loads) {
    for (double l : *s.Loads) {
      bad = nonFinite(l);
      if (bad != nullptr) break;
    }
  }
  if (bad != nullptr) {
    fuzz::Check(!doc.has_value(), "non-finite value was written", doc.value_or(""));
    // Cpu is written first, so it names the value when both are bad.
    const char* first = nonFinite(s.Cpu) != nullptr ? nonFinite(s.Cpu) : bad;
    fuzz::Check(doc.error().message == std::string("json: unsupported value: ") + first,
                "unsupported-value message", doc.error().message);
    return 0;
  }
  fuzz::Check(doc.has_value(), "finite status failed to marshal", doc ? "" : doc.error().message);

  const auto u = [](std::uint64_t v) { return std::to_string(v); };
  const auto pair = [&](const char* a, std::uint64_t x, const char* b, std::uint64_t y) {
    return std::string("{\"") + a + "\":" + u(x) + ",\"" + b + "\":" + u(y) + "}";
  };
  std::string want = "{\"cpu\":" + checkedNumber(s.Cpu) +
                     ",\"mem\":" + pair("current", s.Mem.Current, "total", s.Mem.Total) +
                     ",\"swap\":" + pair("current", s.Swap.Current, "total", s.Swap.Total) +
                     ",\"disk\":" + pair("current", s.Disk.Current, "total", s.Disk.Total) +
                     ",\"uptime\":" + u(s.Uptime) + ",\"loads\":";
  if (s.Loads) {
    want += "[" + checkedNumber((*s.Loads)[0]) + "," + checkedNumber((*s.Loads)[1]) + "," +
            checkedNumber((*s.Loads)[2]) + "]";
  } else {
    want += "null";
  }
  want +=
      ",\"tcpCount\":0,\"udpCount\":0,\"netIO\":" + pair("up", s.NetIO.Up, "down", s.NetIO.Down) +
      ",\"netTraffic\":{\"sent\":" + u(s.NetTraffic.Sent) + ",\"recv\":" + u(s.NetTraffic.Recv) +
      ",\"sentM\":" + u(s.NetTraffic.SentM) + ",\"recvM\":" + u(s.NetTraffic.RecvM) + "}}";
  fuzz::Check(*doc == want, "document differs", *doc + "\n  want " + want);

  const auto json = fuzz::JsonReader::Parse(*doc);
  if (!json) fuzz::Fail("document is not JSON", *doc);
  checkReadsBack(json->Member("cpu"), s.Cpu, "cpu does not read back");
  if (s.Loads) {
    const fuzz::Json* loads = json->Member("loads");
    fuzz::Check(loads != nullptr && loads->items.size() == 3, "loads shape", *doc);
    for (std::size_t i = 0; i < 3; ++i) {
      checkReadsBack(&loads->items[i], (*s.Loads)[i], "load does not read back");
    }
  }
  return 0;
}
