// time: the system clock, the local time zone's offset, and the clock sources the kernel offers
// and uses.

#include <time.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>

#include "internal/common/env.h"
#include "internal/common/hostfile.h"
#include "internal/common/text.h"
#include "main/metrics/registry.h"
#include "main/metrics/sources.h"

namespace app::metrics::collectors {
namespace {

constexpr Family kNow{"node_time_seconds", Type::kGauge, "System time in seconds since the epoch."};
constexpr Family kZone{"node_time_zone_offset_seconds", Type::kGauge,
                       "Offset of the local time zone from UTC, in seconds."};
constexpr Family kAvailable{"node_time_clocksource_available_info", Type::kGauge,
                            "A clock source the kernel can use, always 1."};
constexpr Family kCurrent{"node_time_clocksource_current_info", Type::kGauge,
                          "The clock source the kernel uses, always 1."};

// Each clocksourceN directory of the clock-source class: its sources offered and in use. An
// attribute that cannot be read leaves that device out; a kernel without the class gives nothing.
std::expected<void, common::Error> clockSources(Context& ctx) {
  const std::string& base = common::HostSysPath("devices/system/clocksource");
  const auto names = ListDirectory(base);
  if (!names) {
    if (IsAbsent(names.error())) return {};
    return std::unexpected(names.error());
  }
  struct Device {
    std::string number;
    std::string available;
    std::string current;
  };
  // Kept open between scrapes, like the interfaces' attributes.
  static common::KeptDirectories& kept = *new common::KeptDirectories;
  static constexpr std::string_view kFiles[] = {"available_clocksource", "current_clocksource"};
  std::vector<Device> devices;
  std::vector<std::expected<std::string, common::Error>> texts;
  for (const std::string& name : *names) {
    if (!name.starts_with("clocksource")) continue;
    if (!kept.Read(JoinPath(base, name), kFiles, texts) || !texts[0] || !texts[1]) continue;
    devices.push_back({name.substr(11), std::move(*texts[0]), std::move(*texts[1])});
  }
  kept.Sweep();
  ctx.out.Begin(kAvailable);
  for (const Device& d : devices) {
    common::Fields fields(d.available);
    std::string_view source;
    while (fields.Next(source)) ctx.out.Add({{"clocksource", source}, {"device", d.number}}, 1);
  }
  ctx.out.Begin(kCurrent);
  for (const Device& d : devices) {
    const std::string_view source = common::TrimSpace(d.current);
    if (!source.empty()) ctx.out.Add({{"clocksource", source}, {"device", d.number}}, 1);
  }
  return {};
}

}  // namespace

std::expected<void, common::Error> Time(Context& ctx) {
  timespec ts{};
  if (::clock_gettime(CLOCK_REALTIME, &ts) != 0) return std::unexpected(common::ErrnoError(errno));
  // Whole seconds and the fraction apart: the nanosecond count is beyond a double's precision.
  ctx.out.Single(kNow, static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9);
  struct tm local {};
  if (::localtime_r(&ts.tv_sec, &local) != nullptr) {
    ctx.out.Begin(kZone);
    ctx.out.Add({{"time_zone", local.tm_zone != nullptr ? local.tm_zone : ""}}, local.tm_gmtoff);
  }
  return clockSources(ctx);
}

}  // namespace app::metrics::collectors
