// The status document for arbitrary member values. Input bytes fill Cpu, then the three loads
// (present when the input is long enough), then the integer members. A finite document must be
// exactly what the number rules give (shortest round-trip digits, plain or exponent form), must
// parse as JSON, and every number must read back with strtod as the same double; a non-finite
// Cpu or load must fail with the unsupported-value message.

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

#include "fuzz/fuzz_util.h"
#include "main/json.h"
#include "main/status.h"

namespace {

// Number-to-String of ECMAScript for finite values, negative zero written -0.
std::string jsNumber(double d) {
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  fuzz::Check(r.ec == std::errc(), "to_chars");
  const std::string sci(buf, r.ptr);
  std::string out;
  std::size_t i = 0;
  if (sci[0] == '-') {
    out += '-';
    i = 1;
  }
  const std::size_t e_at = sci.find('e');
  std::string digits;
  for (std::size_t j = i; j < e_at; ++j) {
    if (sci[j] != '.') digits += sci[j];
  }
  const int exp10 = std::atoi(sci.c_str() + e_at + 1);
  const int k = static_cast<int>(digits.size());
  const int n = exp10 + 1;
  if (k <= n && n <= 21) {
    out += digits + std::string(static_cast<std::size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out += digits.substr(0, static_cast<std::size_t>(n)) + "." +
           digits.substr(static_cast<std::size_t>(n));
  } else if (-6 < n && n <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-n), '0') + digits;
  } else {
    out += digits.substr(0, 1);
    if (k > 1) out += "." + digits.substr(1);
    out += n - 1 >= 0 ? "e+" : "e-";
    out += std::to_string(std::abs(n - 1));
  }
  return out;
}

const char* nonFinite(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  return nullptr;
}

void checkReadsBack(const fuzz::Json* v, double want, const char* what) {
  fuzz::Check(v != nullptr && v->kind == fuzz::Json::Kind::kNumber, what);
  const double got = std::strtod(v->text.c_str(), nullptr);
  fuzz::Check(std::memcmp(&got, &want, sizeof got) == 0, what, v->text);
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

  app::Status s;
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
    const auto r = app::AppendNumber(out, s.Cpu);
    if (nonFinite(s.Cpu) != nullptr) {
      fuzz::Check(!r && out == "[", "non-finite number appended something", out);
    } else {
      fuzz::Check(r.has_value() && out == "[" + jsNumber(s.Cpu), "AppendNumber", out);
      fuzz::Check(out.size() - 1 <= app::kMaxNumberChars, "longer than kMaxNumberChars", out);
    }
    out = "[";
    app::AppendUnsigned(out, s.Mem.Current);
    fuzz::Check(out == "[" + std::to_string(s.Mem.Current), "AppendUnsigned", out);
    out = "[";
    const auto i = static_cast<std::int64_t>(s.Mem.Total);
    app::AppendSigned(out, i);
    fuzz::Check(out == "[" + std::to_string(i), "AppendSigned", out);
  }

  const auto doc = app::MarshalStatus(s);

  const char* bad = nonFinite(s.Cpu);
  if (bad == nullptr && s.Loads) {
    for (double l : *s.Loads) {
      if ((bad = nonFinite(l)) != nullptr) break;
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
  std::string want = "{\"cpu\":" + jsNumber(s.Cpu) +
                     ",\"mem\":" + pair("current", s.Mem.Current, "total", s.Mem.Total) +
                     ",\"swap\":" + pair("current", s.Swap.Current, "total", s.Swap.Total) +
                     ",\"disk\":" + pair("current", s.Disk.Current, "total", s.Disk.Total) +
                     ",\"uptime\":" + u(s.Uptime) + ",\"loads\":";
  if (s.Loads) {
    want += "[" + jsNumber((*s.Loads)[0]) + "," + jsNumber((*s.Loads)[1]) + "," +
            jsNumber((*s.Loads)[2]) + "]";
  } else {
    want += "null";
  }
  want +=
      ",\"tcpCount\":0,\"udpCount\":0,\"netIO\":" + pair("up", s.NetIO.Up, "down", s.NetIO.Down) +
      ",\"netTraffic\":{\"sent\":" + u(s.NetTraffic.Sent) + ",\"recv\":" + u(s.NetTraffic.Recv) +
      ",\"sentM\":" + u(s.NetTraffic.SentM) + ",\"recvM\":" + u(s.NetTraffic.RecvM) + "}}";
  fuzz::Check(*doc == want, "document differs", *doc + "\n  want " + want);

  const auto json = fuzz::JsonReader::Parse(*doc);
  fuzz::Check(json.has_value(), "document is not JSON", *doc);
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
