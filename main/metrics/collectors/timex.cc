// timex: the kernel's clock discipline (offset, frequency, error bounds, PPS state and whether
// the clock counts as synchronised), from adjtimex(2) asking for nothing to change.

#include "main/metrics/collectors/timex.h"

#include <cerrno>

#include "main/metrics/registry.h"

namespace app::metrics::collectors {
namespace {

// The frequency figures count parts per million with a 16-bit fraction.
constexpr double kScaledPpm = 65536.0 * 1e6;

// Each family below is one sample without labels, and its strings are literals, so the views that
// the Exposition keeps until the next Begin stay valid.
constexpr Family kEstimatedError{"node_timex_estimated_error_seconds", Type::kGauge,
                                 "The kernel's estimate of the clock's error, in seconds."};
constexpr Family kFrequency{"node_timex_frequency_adjustment_ratio", Type::kGauge,
                            "Rate the clock runs at against its nominal rate."};
constexpr Family kConstant{"node_timex_loop_time_constant", Type::kGauge,
                           "Time constant of the phase-locked loop (bandwidth)."};
constexpr Family kMaxError{"node_timex_maxerror_seconds", Type::kGauge,
                           "Upper bound of the clock's error, in seconds."};
constexpr Family kOffset{"node_timex_offset_seconds", Type::kGauge,
                         "Offset between the clock and its reference, in seconds."};
constexpr Family kPpsCalibration{"node_timex_pps_calibration_total", Type::kCounter,
                                 "PPS calibration intervals."};
constexpr Family kPpsError{"node_timex_pps_error_total", Type::kCounter,
                           "PPS calibration errors."};
constexpr Family kPpsFrequency{"node_timex_pps_frequency_hertz", Type::kGauge,
                               "Frequency of the PPS signal against nominal, as a ratio."};
constexpr Family kPpsJitter{"node_timex_pps_jitter_seconds", Type::kGauge,
                            "Jitter of the PPS signal, in seconds."};
constexpr Family kPpsJitterCount{"node_timex_pps_jitter_total", Type::kCounter,
                                 "PPS samples over the jitter limit."};
constexpr Family kPpsShift{"node_timex_pps_shift_seconds", Type::kGauge,
                           "PPS interval duration as the kernel keeps it (a power of two)."};
constexpr Family kPpsStability{"node_timex_pps_stability_hertz", Type::kGauge,
                               "Stability of the PPS signal."};
constexpr Family kPpsStabilityExceeded{"node_timex_pps_stability_exceeded_total", Type::kCounter,
                                       "PPS samples over the stability limit."};
constexpr Family kStatus{"node_timex_status", Type::kGauge,
                         "The clock discipline's status bits (STA_*)."};
constexpr Family kSync{"node_timex_sync_status", Type::kGauge,
                       "Whether the kernel counts the clock as synchronised (1) or not (0)."};
constexpr Family kTai{"node_timex_tai_offset_seconds", Type::kGauge,
                      "Offset of International Atomic Time from UTC, in seconds."};
constexpr Family kTick{"node_timex_tick_seconds", Type::kGauge,
                       "Seconds between clock ticks."};

}  // namespace

// Makes no system call, so a test can pass a hand-filled timex and any state. The order of the
// Single calls is the order of the families in the output, which timex_test.cc compares as a whole
// text.
void WriteTimex(Exposition& out, const struct timex& t, int state) {
  // Offset and jitter count nanoseconds under STA_NANO, microseconds otherwise.
  const double unit = (t.status & STA_NANO) != 0 ? 1e9 : 1e6;
  // Both error bounds are in microseconds whatever STA_NANO says, so they divide by 1e6 and not by
  // `unit`: 16000000 becomes 16.
  out.Single(kEstimatedError, static_cast<double>(t.esterror) / 1e6);
  // freq is a signed deviation from the nominal rate, so adding 1 turns it into a ratio: 655360 is
  // +10 ppm and gives 1.00001, and 0 gives exactly 1.
  out.Single(kFrequency, 1 + static_cast<double>(t.freq) / kScaledPpm);
  out.Single(kConstant, t.constant);
  out.Single(kMaxError, static_cast<double>(t.maxerror) / 1e6);
  // An offset of 1500 is 1.5e-06 seconds under STA_NANO and 0.0015 without it; the sign is kept.
  out.Single(kOffset, static_cast<double>(t.offset) / unit);
  // The counts go in as integers and so are written exactly, without passing through a double.
  out.Single(kPpsCalibration, t.calcnt);
  out.Single(kPpsError, t.errcnt);
  // Unlike freq above, this stays a bare deviation with no 1 added: 131072 gives 2e-06, and a
  // kernel without a PPS signal gives 0.
  out.Single(kPpsFrequency, static_cast<double>(t.ppsfreq) / kScaledPpm);
  out.Single(kPpsJitter, static_cast<double>(t.jitter) / unit);
  out.Single(kPpsJitterCount, t.jitcnt);
  out.Single(kPpsShift, t.shift);
  out.Single(kPpsStability, static_cast<double>(t.stabil) / kScaledPpm);
  out.Single(kPpsStabilityExceeded, t.stbcnt);
  out.Single(kStatus, t.status);
  // The leap-second states (TIME_INS, TIME_DEL, TIME_OOP, TIME_WAIT) count as synchronised too;
  // TIME_ERROR alone gives 0.
  out.Single(kSync, state != TIME_ERROR ? 1 : 0);
  out.Single(kTai, t.tai);
  // The tick is in microseconds even under STA_NANO: 10000 gives 0.01.
  out.Single(kTick, static_cast<double>(t.tick) / 1e6);
}

// Writes to ctx.out only once the call has succeeded, so a failure leaves no partial families
// behind.
std::expected<void, common::Error> Timex(Context& ctx) {
  // The zeroing matters: adjtimex reads `modes` first, and stray bits there would ask the kernel
  // to change the clock.
  struct timex t {};  // modes 0: read only
  const int state = ::adjtimex(&t);
  // Only -1 is a failure. TIME_ERROR is a positive state, so an unsynchronised clock is still
  // reported, with its sync status at 0.
  if (state == -1) return std::unexpected(common::ErrnoError(errno));
  WriteTimex(ctx.out, t, state);
  return {};
}

}  // namespace app::metrics::collectors
