/*
 * Produces the three load averages from one of two sources. AvgWithContext first parses the proc
 * file's text and, if any step of that fails, converts the fixed-point numbers of sysinfo instead.
 * The stop token is passed along, but neither path reads it.
 */
#include "load/load.h"

#include <string_view>

#include "internal/common/env.h"
#include "internal/common/hostfile.h"
#include "internal/common/text.h"
#include "load/load_internal.h"

namespace load {

std::expected<std::string, common::Error> readLoadAvgFromFile() {
  return common::ReadHostFile(common::HostProcPath("loadavg"));
}

std::expected<AvgStat, common::Error> fileAvgWithContext(std::stop_token) {
  auto text = readLoadAvgFromFile();
  if (!text) return std::unexpected(std::move(text.error()));
  common::Fields fields(*text);
  double values[3];
  // Stops after three fields, so the rest of the line is never parsed: "0.50 1.25 2.00 1/80 4242"
  // gives 0.5, 1.25 and 2. One bad field fails the whole read, so no partly filled AvgStat gets
  // out.
  for (double& v : values) {
    std::string_view field;
    if (!fields.Next(field)) {
      return std::unexpected(
          common::Error{common::ErrorKind::kParse, "loadavg has fewer than three fields"});
    }
    auto parsed = common::parseFloat(field);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    v = *parsed;
  }
  return AvgStat{values[0], values[1], values[2]};
}

AvgStat avgFromSysinfo(const struct sysinfo& info) {
  // A power of two, so the product is the same as a division by 65536: 98304 gives 1.5.
  constexpr double kScale = 1.0 / 65536;  // 2^-16: the loads have 16 fraction bits
  return AvgStat{static_cast<double>(info.loads[0]) * kScale,
                 static_cast<double>(info.loads[1]) * kScale,
                 static_cast<double>(info.loads[2]) * kScale};
}

std::expected<AvgStat, common::Error> sysinfoAvgWithContext(std::stop_token,
                                                            common::SysinfoFunc sysinfo_func) {
  struct sysinfo info {};  // zeroed: the kernel fills what it knows
  // errno is read right after the failed call, before anything else can change it.
  if (sysinfo_func(&info) != 0) return std::unexpected(common::ErrnoError(errno));
  return avgFromSysinfo(info);
}

std::expected<AvgStat, common::Error> AvgWithContext(std::stop_token ctx,
                                                     common::SysinfoFunc sysinfo_func) {
  // Any failure of the file path is dropped: sysinfo answers instead.
  if (auto from_file = fileAvgWithContext(ctx)) return *from_file;
  return sysinfoAvgWithContext(ctx, sysinfo_func);
}

std::expected<AvgStat, common::Error> Avg() {
  return AvgWithContext({});
}

}  // namespace load
