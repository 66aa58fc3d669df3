// The CPU reader on arbitrary stat files. Input: an earlier stat file, a NUL byte, a later one.
// Whatever the bytes: no crash, the overall reading holds at most one record, the
// busy share between the two readings is exactly the busy formula on them (0..100 for finite
// counters), or the count-mismatch error. For plain first lines of seven to ten decimal counters
// the record's fields are the counters over the tick rate.

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "cpu/cpu.h"
#include "fuzz/fuzz_util.h"
#include "fuzz/reader_model.h"

namespace {

double busyOf(const cpu::TimesStat& t) {
  return t.User + t.System + t.Nice + t.Iowait + t.Irq + t.Softirq + t.Steal;
}

// The busy share from t1 to t2, or nullopt where the counters are not finite.
std::optional<double> busyShare(const cpu::TimesStat& t1, const cpu::TimesStat& t2) {
  const double b1 = busyOf(t1), b2 = busyOf(t2);
  const double a1 = b1 + t1.Idle, a2 = b2 + t2.Idle;
  if (!std::isfinite(a1) || !std::isfinite(a2)) return std::nullopt;
  if (b2 <= b1) return 0.0;
  if (a2 <= a1) return 100.0;
  const double r = (b2 - b1) / (a2 - a1) * 100;
  if (!std::isfinite(r)) return std::nullopt;
  return std::min(std::max(r, 0.0), 100.0);
}

std::vector<cpu::TimesStat> overall() {
  const auto r = cpu::Times(false);
  if (!r) {
    fuzz::Check(r.error().message.starts_with("no CPU reading from "), "why there is no reading",
                r.error().message);
    return {};
  }
  fuzz::Check(r->size() <= 1, "overall reading has several records");
  for (const auto& t : *r) fuzz::Check(t.CPU.starts_with("cpu"), "overall record name", t.CPU);
  return *r;
}

// The first line when it is "cpu", blanks or tabs, and 7 to 10 plain counters of at most 15
// digits (exact in a double).
std::optional<std::vector<double>> plainFirstLine(std::string_view file) {
  const std::size_t nl = file.find('\n');
  if (nl == std::string_view::npos) return std::nullopt;
  const std::string_view line = file.substr(0, nl);
  for (char c : line) {
    if (!(c == ' ' || c == '\t' || (c >= '0' && c <= '9') || c == 'c' || c == 'p' || c == 'u')) {
      return std::nullopt;
    }
  }
  const auto fields = fuzz::FieldsAscii(line);
  if (fields.empty() || fields[0] != "cpu" || fields.size() < 8 || fields.size() > 11) {
    return std::nullopt;
  }
  std::vector<double> out;
  for (std::size_t i = 1; i < fields.size(); ++i) {
    if (!fuzz::AllDigits(fields[i]) || fields[i].size() > 15) return std::nullopt;
    out.push_back(std::strtod(std::string(fields[i]).c_str(), nullptr));
  }
  return out;
}

void checkFields(const cpu::TimesStat& t, const std::vector<double>& ticks) {
  static const double kHz = [] {
    const long v = ::sysconf(_SC_CLK_TCK);
    return v > 0 ? static_cast<double>(v) : 100.0;
  }();
  const double got[10] = {t.User, t.Nice,    t.System, t.Idle,  t.Iowait,
                          t.Irq,  t.Softirq, t.Steal,  t.Guest, t.GuestNice};
  for (std::size_t i = 0; i < 10; ++i) {
    const double want = i < ticks.size() ? ticks[i] / kHz : 0.0;
    fuzz::Check(got[i] == want, "counter over the tick rate", std::to_string(i));
  }
}

void checkPercpu() {
  const auto r = cpu::Times(true);
  fuzz::Check(r.has_value(), "per-cpu Times failed");
  for (const auto& t : *r) {
    fuzz::Check(t.CPU.starts_with("cpu"), "per-cpu record name", t.CPU);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = fuzz::Split(fuzz::AsView(data, size), '\0', 2);
  const std::string_view earlier = parts[0];
  const std::string_view later = parts.size() > 1 ? parts[1] : std::string_view{};
  auto& dir = fuzz::ProcDir::Get();

  dir.Write("stat", reinterpret_cast<const std::uint8_t*>(earlier.data()), earlier.size());
  const auto t1 = overall();
  checkPercpu();
  std::ignore = cpu::Percent(std::chrono::nanoseconds(0), false);  // remembers the earlier reading
  if (const auto ticks = plainFirstLine(earlier)) {
    fuzz::Check(t1.size() == 1, "plain cpu line gave no record", earlier);
    fuzz::Check(t1[0].CPU == "cpu-total", "the overall line is named cpu-total", t1[0].CPU);
    checkFields(t1[0], *ticks);
  }

  dir.Write("stat", reinterpret_cast<const std::uint8_t*>(later.data()), later.size());
  const auto t2 = overall();
  const auto pct = cpu::Percent(std::chrono::nanoseconds(0), false);
  if (t1.size() != t2.size()) {
    fuzz::Check(!pct, "differing counts gave a percentage");
    fuzz::Check(pct.error().message == "received two CPU counts: " + std::to_string(t1.size()) +
                                           " != " + std::to_string(t2.size()),
                "count-mismatch message", pct.error().message);
    return 0;
  }
  fuzz::Check(pct.has_value(), "percent failed", pct ? "" : pct.error().message);
  fuzz::Check(pct->size() == t1.size(), "one percentage per record");
  if (t1.empty()) return 0;
  if (const auto want = busyShare(t1[0], t2[0])) {
    fuzz::Check((*pct)[0] == *want, "busy share",
                std::to_string((*pct)[0]) + " want " + std::to_string(*want));
    fuzz::Check((*pct)[0] >= 0 && (*pct)[0] <= 100, "busy share out of 0..100");
  }
  return 0;
}
