/*
 * Checks the conversion from the kernel's clock state to samples in two steps. Hand-filled timex
 * values go through WriteTimex into a fresh Exposition, and the text without its header lines must
 * match exactly, which fixes units, order and number formatting together. A second test runs the
 * registered collector against the live kernel, where the values vary, and so looks only for the
 * names of two samples.
 */
#include "main/metrics/collectors/timex.h"

#include <string>

#include <gtest/gtest.h>

#include "main/metrics/collectors/testing.h"

namespace app::metrics {
namespace {

// The samples alone, one per line.
std::string samples(const std::string& text) {
  // Needs text whose last line ends in a newline, as the Exposition writes it: each step takes one
  // line with its newline and moves just past it. HELP and TYPE lines are dropped by their leading
  // '#'.
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    const auto eol = text.find('\n', at);
    if (text[at] != '#') out += text.substr(at, eol + 1 - at);
    at = eol + 1;
  }
  return out;
}

// Units as adjtimex(2) gives them: microseconds, or nanoseconds for offset and jitter under
// STA_NANO; frequencies in parts per million with 16 fraction bits.
TEST(WriteTimex, ConvertsTheKernelsUnits) {
  // Each case builds its timex in a lambda called on the spot, so fields it does not name stay
  // zero and must show up as 0 in `want`.
  const struct {
    const char* name;
    struct timex t;
    int state;
    std::string want;
  } cases[] = {
      {"unsynchronised, microseconds",
       [] {
         struct timex t {};
         // STA_UNSYNC is 0x40, hence the status of 64. STA_NANO is absent, so the offset of -250
         // counts microseconds and gives -0.00025.
         t.status = STA_UNSYNC;
         t.esterror = 16000000;
         t.maxerror = 16000000;
         t.constant = 2;
         t.tick = 10000;
         t.offset = -250;
         // 655360 / (65536 * 1e6) is 0.00001, added to 1.
         t.freq = 65536L * 10;  // +10 ppm
         return t;
       }(),
       TIME_ERROR,
       "node_timex_estimated_error_seconds 16\n"
       "node_timex_frequency_adjustment_ratio 1.00001\n"
       "node_timex_loop_time_constant 2\n"
       "node_timex_maxerror_seconds 16\n"
       "node_timex_offset_seconds -0.00025\n"
       "node_timex_pps_calibration_total 0\n"
       "node_timex_pps_error_total 0\n"
       "node_timex_pps_frequency_hertz 0\n"
       "node_timex_pps_jitter_seconds 0\n"
       "node_timex_pps_jitter_total 0\n"
       "node_timex_pps_shift_seconds 0\n"
       "node_timex_pps_stability_hertz 0\n"
       "node_timex_pps_stability_exceeded_total 0\n"
       "node_timex_status 64\n"
       "node_timex_sync_status 0\n"
       "node_timex_tai_offset_seconds 0\n"
       "node_timex_tick_seconds 0.01\n"},
      {"synchronised, nanoseconds, PPS",
       [] {
         struct timex t {};
         // The bits add up to the expected status: 8192 + 256 + 1 = 8449. With STA_NANO set, the
         // offset of 1500 and the jitter of 2000 are nanoseconds.
         t.status = STA_NANO | STA_PPSSIGNAL | STA_PLL;
         t.offset = 1500;
         t.jitter = 2000;
         // Multiplying before dividing keeps the integer exact: -98304, which gives 1 - 0.0000015
         // = 0.9999985.
         t.freq = -65536 * 3 / 2;  // -1.5 ppm
         t.ppsfreq = 65536L * 2;
         // Half a part per million, 32768 in the kernel's scale, comes out as 5e-07.
         t.stabil = 65536 / 2;
         // The shift is written as it stands, 4, and not as the 16 seconds it denotes as a power
         // of two.
         t.shift = 4;
         t.calcnt = 7;
         t.errcnt = 1;
         t.jitcnt = 2;
         t.stbcnt = 3;
         t.tai = 37;
         t.tick = 10000;
         return t;
       }(),
       TIME_OK,
       "node_timex_estimated_error_seconds 0\n"
       "node_timex_frequency_adjustment_ratio 0.9999985\n"
       "node_timex_loop_time_constant 0\n"
       "node_timex_maxerror_seconds 0\n"
       "node_timex_offset_seconds 1.5e-06\n"
       "node_timex_pps_calibration_total 7\n"
       "node_timex_pps_error_total 1\n"
       "node_timex_pps_frequency_hertz 2e-06\n"
       "node_timex_pps_jitter_seconds 2e-06\n"
       "node_timex_pps_jitter_total 2\n"
       "node_timex_pps_shift_seconds 4\n"
       "node_timex_pps_stability_hertz 5e-07\n"
       "node_timex_pps_stability_exceeded_total 3\n"
       "node_timex_status 8449\n"
       "node_timex_sync_status 1\n"
       "node_timex_tai_offset_seconds 37\n"
       "node_timex_tick_seconds 0.01\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Exposition out;
    collectors::WriteTimex(out, c.t, c.state);
    EXPECT_EQ(samples(out.Text()), c.want);
  }
}

// The root directory given does not exist, which shows that the collector needs no files: its data
// comes from the system call alone.
TEST(TimexCollector, AsksTheKernel) {
  const auto got = testing::RunCollector(FindCollector("timex")->collect, "/nonexistent");
  ASSERT_FALSE(got.error) << got.Why();
  // The leading newline and the trailing space make the search match a sample line; in HELP and
  // TYPE lines the name follows a space instead.
  EXPECT_NE(got.text.find("\nnode_timex_tick_seconds "), std::string::npos);
  EXPECT_NE(got.text.find("\nnode_timex_sync_status "), std::string::npos);
}

}  // namespace
}  // namespace app::metrics
