// time: the system clock and the boot time it implies.

#include <time.h>

#include <cerrno>
#include <chrono>

#include "main/metrics/registry.h"

namespace app::metrics::collectors {
namespace {

constexpr Family kBoot{"node_boot_time_seconds", Type::kGauge,
                       "Time the machine booted, in seconds since the epoch."};
constexpr Family kNow{"node_time_seconds", Type::kGauge, "System time in seconds since the epoch."};

std::expected<std::chrono::nanoseconds, common::Error> clockTime(clockid_t clock) {
  timespec ts{};
  if (::clock_gettime(clock, &ts) != 0) return std::unexpected(common::ErrnoError(errno));
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace

std::expected<void, common::Error> Time(Context& ctx) {
  const auto real = clockTime(CLOCK_REALTIME);
  if (!real) return std::unexpected(real.error());
  const auto boot = clockTime(CLOCK_BOOTTIME);
  if (!boot) return std::unexpected(boot.error());
  // Whole seconds like the stat file's btime, so the value holds still from scrape to scrape.
  const auto boot_at = std::chrono::floor<std::chrono::seconds>(*real - *boot);
  ctx.out.Single(kBoot, boot_at.count());
  // Whole seconds and the fraction apart: the nanosecond count is beyond a double's precision.
  const auto whole = std::chrono::floor<std::chrono::seconds>(*real);
  ctx.out.Single(kNow, static_cast<double>(whole.count()) +
                           static_cast<double>((*real - whole).count()) / 1e9);
  return {};
}

}  // namespace app::metrics::collectors
