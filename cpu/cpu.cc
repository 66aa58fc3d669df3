// Placeholder until the host readers land.
#include "cpu/cpu.h"

namespace cpu {

std::expected<std::vector<double>, common::Error> PercentWithContext(std::stop_token,
                                                                     std::chrono::nanoseconds,
                                                                     bool) {
  return std::vector<double>{0.0};
}
std::expected<std::vector<double>, common::Error> Percent(std::chrono::nanoseconds interval,
                                                          bool percpu) {
  return PercentWithContext({}, interval, percpu);
}
std::expected<std::vector<TimesStat>, common::Error> TimesWithContext(std::stop_token, bool) {
  return std::vector<TimesStat>{};
}
std::expected<std::vector<TimesStat>, common::Error> Times(bool percpu) {
  return TimesWithContext({}, percpu);
}

}  // namespace cpu
