#include "cpu/cpu.h"

#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <utility>

#include "cpu/cpu_internal.h"
#include "internal/common/env.h"
#include "internal/common/lines.h"
#include "internal/common/sleep.h"
#include "internal/common/text.h"

namespace cpu {

double ClocksPerSec = 100;
lastPercent lastCPUPercent;

namespace {

// Fields 1..7 of a cpu line are required; 8..10 (steal, guest, guest_nice) are optional.
constexpr std::size_t kRequiredCounters = 7;
constexpr std::size_t kMaxFields = 11;

void seedLastTimes() {
  std::lock_guard guard(lastCPUPercent.lock);
  lastCPUPercent.lastCPUTaken = lastCPUPercent.lastPerCPUTaken = std::chrono::steady_clock::now();
  lastCPUPercent.lastCPUTimes = Times(/*percpu=*/false).value_or(std::vector<TimesStat>{});
  lastCPUPercent.lastPerCPUTimes = Times(/*percpu=*/true).value_or(std::vector<TimesStat>{});
}

void startUp(SysconfFunc sysconf_func) {
  ClocksPerSec = 100;
  // The seeding readings are scaled by the initial 100; on Linux the tick rate is 100 as well, so
  // every later reading shares their scale.
  seedLastTimes();
  errno = 0;
  const long ticks = sysconf_func(_SC_CLK_TCK);
  if (ticks > 0) ClocksPerSec = static_cast<double>(ticks);
}

// Before main: the first request compares with the times at process start.
[[maybe_unused]] const bool kStarted = (startUp(::sysconf), true);

bool beginsWithCpu(std::string_view line) {
  return line.starts_with("cpu");
}

}  // namespace

std::expected<TimesStat, common::Error> parseStatLine(std::string_view line) {
  std::string_view fields[kMaxFields];
  std::size_t count = 0;
  common::Fields split(line);
  std::string_view f;
  while (count < kMaxFields && split.Next(f)) fields[count++] = f;
  if (count == 0)
    return std::unexpected(
        common::Error{common::ErrorKind::kParse, "stat does not contain cpu info"});
  if (!fields[0].starts_with("cpu"))
    return std::unexpected(common::Error{common::ErrorKind::kParse, "not contain cpu"});
  if (count - 1 < kRequiredCounters) {
    return std::unexpected(
        common::Error{common::ErrorKind::kParse,
                      "cpu line has " + std::to_string(count - 1) + " counters, want at least 7"});
  }
  double v[kMaxFields - 1] = {};
  for (std::size_t i = 1; i < count; ++i) {
    auto parsed = common::parseFloat(fields[i]);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    v[i - 1] = *parsed / ClocksPerSec;
  }
  TimesStat t;
  t.CPU = fields[0] == "cpu" ? std::string("cpu-total") : std::string(fields[0]);
  t.User = v[0];
  t.Nice = v[1];
  t.System = v[2];
  t.Idle = v[3];
  t.Iowait = v[4];
  t.Irq = v[5];
  t.Softirq = v[6];
  t.Steal = v[7];
  t.Guest = v[8];
  t.GuestNice = v[9];
  return t;
}

namespace {
// Why the overall reading of `path` is empty: the first line's parse error, else the reader's
// failure, else the lack of a whole first line.
common::Error noReading(const std::string& path, const common::LineReader& reader,
                        const std::optional<common::Error>& parse_error) {
  const std::optional<common::Error>& failure = reader.Failure();
  common::Error why = parse_error ? *parse_error
                      : failure
                          ? *failure
                          : common::Error{common::ErrorKind::kParse, "no complete first line"};
  why.message.insert(0, "no CPU reading from " + path + ": ");
  return why;
}
}  // namespace

std::expected<std::vector<TimesStat>, common::Error> TimesWithContext(std::stop_token,
                                                                      bool percpu) {
  const std::string& path = common::HostProcPath("stat");
  std::vector<TimesStat> out;
  common::LineReader reader(path);
  std::string_view line;
  if (!percpu) {
    // The first line sums every CPU; reading only it keeps a request to one read.
    std::optional<common::Error> parse_error;
    if (reader.Next(line)) {
      auto t = parseStatLine(line);
      if (t) {
        out.push_back(std::move(*t));
        return out;
      }
      parse_error = std::move(t.error());
    }
    return std::unexpected(noReading(path, reader, parse_error));
  }
  // Per CPU: the run of cpu lines after the first. A file that cannot be opened or holds fewer than
  // two complete lines gives an empty reading.
  if (!reader.Next(line)) return out;
  while (reader.Next(line) && beginsWithCpu(line)) {
    if (auto t = parseStatLine(line)) out.push_back(std::move(*t));
  }
  return out;
}

std::expected<std::vector<TimesStat>, common::Error> Times(bool percpu) {
  return TimesWithContext({}, percpu);
}

AllBusy getAllBusy(const TimesStat& t) {
  const double busy = t.User + t.System + t.Nice + t.Iowait + t.Irq + t.Softirq + t.Steal;
  return {busy + t.Idle, busy};
}

double calculateBusy(const TimesStat& t1, const TimesStat& t2) {
  const auto [t1_all, t1_busy] = getAllBusy(t1);
  const auto [t2_all, t2_busy] = getAllBusy(t2);
  if (t2_busy <= t1_busy) return 0;
  if (t2_all <= t1_all) return 100;
  const double pct = (t2_busy - t1_busy) / (t2_all - t1_all) * 100;
  return std::min(std::max(pct, 0.0), 100.0);
}

std::expected<std::vector<double>, common::Error> calculateAllBusy(
    const std::vector<TimesStat>& t1, const std::vector<TimesStat>& t2) {
  if (t1.size() != t2.size()) {
    return std::unexpected(common::Error{common::ErrorKind::kParse,
                                         "received two CPU counts: " + std::to_string(t1.size()) +
                                             " != " + std::to_string(t2.size())});
  }
  std::vector<double> out;
  out.reserve(t1.size());
  for (std::size_t i = 0; i < t1.size(); ++i) out.push_back(calculateBusy(t1[i], t2[i]));
  return out;
}

std::expected<std::vector<double>, common::Error> compareWithLast(
    std::optional<std::vector<TimesStat>>& last, std::chrono::steady_clock::time_point& last_taken,
    std::vector<TimesStat> fresh, std::chrono::steady_clock::time_point fresh_taken) {
  // Readings are taken outside the lock, so one can get here after a later one was remembered.
  // Compared in the order they were taken, it yields the busy share between the two (the wrong
  // way round it would claim 0, or 100 where iowait ran backwards); the later one stays
  // remembered, so the next call measures from it.
  if (last && fresh_taken < last_taken) {
    if (last->size() == fresh.size()) return calculateAllBusy(fresh, *last);
    return calculateAllBusy(*last, fresh);  // the error of two CPU counts, in either order
  }
  // Otherwise the fresh reading is remembered whatever the comparison gives.
  std::optional<std::vector<TimesStat>> earlier;
  earlier.swap(last);
  const std::vector<TimesStat>& now = last.emplace(std::move(fresh));
  last_taken = fresh_taken;
  if (!earlier) {
    return std::unexpected(common::Error{common::ErrorKind::kParse,
                                         "error getting times for cpu percent. lastTimes was nil"});
  }
  return calculateAllBusy(*earlier, now);
}

std::expected<std::vector<double>, common::Error> percentUsedFromLastCall(bool percpu) {
  // The fresh reading is taken outside the lock, so a slow read does not hold up other requests.
  const auto taken = std::chrono::steady_clock::now();
  std::vector<TimesStat> fresh = Times(percpu).value_or(std::vector<TimesStat>{});
  std::lock_guard guard(lastCPUPercent.lock);
  return percpu ? compareWithLast(lastCPUPercent.lastPerCPUTimes, lastCPUPercent.lastPerCPUTaken,
                                  std::move(fresh), taken)
                : compareWithLast(lastCPUPercent.lastCPUTimes, lastCPUPercent.lastCPUTaken,
                                  std::move(fresh), taken);
}

std::expected<std::vector<double>, common::Error> PercentWithContext(
    std::stop_token ctx, std::chrono::nanoseconds interval, bool percpu) {
  if (interval <= std::chrono::nanoseconds::zero()) return percentUsedFromLastCall(percpu);
  const std::vector<TimesStat> first = Times(percpu).value_or(std::vector<TimesStat>{});
  if (!common::Sleep(std::move(ctx), interval))
    return std::unexpected(common::ErrnoError(ECANCELED));
  const std::vector<TimesStat> second = Times(percpu).value_or(std::vector<TimesStat>{});
  return calculateAllBusy(first, second);
}

std::expected<std::vector<double>, common::Error> Percent(std::chrono::nanoseconds interval,
                                                          bool percpu) {
  return PercentWithContext({}, interval, percpu);
}

namespace testing {
void Restart(SysconfFunc sysconf_func) {
  startUp(sysconf_func);
}
}  // namespace testing

}  // namespace cpu
