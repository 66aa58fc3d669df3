/*
 * Turns durations and points in time into text. FormatDuration fills a stack buffer from its end
 * towards its start through fmtFrac and fmtInt, since the smallest digits come out of the division
 * first; AppendTime instead adds its fields in reading order behind what the caller's string
 * already holds. AppendLocalNow joins the clock, LocalUtcOffset and AppendTime. LocalUtcOffset and
 * HttpDate keep their last answer per thread, keyed by the whole second, so repeated calls skip
 * the calendar work without a lock.
 */
#include "main/output/timefmt.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "internal/common/text.h"

namespace app::output {
namespace {

// Digits of the fraction of `v` below 10^prec, trailing zeros (and then the point) dropped,
// written backwards ending at `w`; returns the whole part.
std::uint64_t fmtFrac(char* buf, std::size_t& w, std::uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    // Stays true from the first non-zero digit on, so only trailing zeros go: 1500 with prec 3
    // skips 0 and 0, writes 5 and the point, and returns 1.
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return v;
}

void fmtInt(char* buf, std::size_t& w, std::uint64_t v) {
  // The body runs once even for zero, which gives 1h0m0s its zeros.
  do {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  // Longest form: "-2562047h47m16.854775808s".
  char buf[32];
  // Index of the first character written so far; it starts one past the end, so each write
  // decrements it first.
  std::size_t w = sizeof buf;
  const std::int64_t v = d.count();
  const bool negative = v < 0;
  // The magnitude as unsigned, so the most negative duration does not overflow.
  std::uint64_t u = negative ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);

  if (u < 1'000'000'000) {
    if (u == 0) return "0s";
    buf[--w] = 's';
    int prec;
    if (u < 1'000) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      // The two UTF-8 bytes must stand in forward order, so both places are taken before either is
      // filled.
      w -= 2;
      buf[w] = '\xc2';  // the micro sign, U+00B5
      buf[w + 1] = '\xb5';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = fmtFrac(buf, w, u, prec);
    fmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    // For 61.5 s this writes ".5" and leaves 61; then 61 % 60 gives the seconds and 61 / 60 the
    // one minute: 1m1.5s.
    u = fmtFrac(buf, w, u, 9);
    fmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      fmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        // Hours are the largest unit and are not reduced: 25 hours stay 25h.
        fmtInt(buf, w, u);
      }
    }
  }
  if (negative) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

void AppendTime(std::string& out, std::chrono::system_clock::time_point t,
                std::chrono::seconds utc_offset) {
  using namespace std::chrono;
  const auto local = time_point_cast<nanoseconds>(t) + utc_offset;
  // Rounds down, not towards zero: half a second before the epoch falls on 1969-12-31 at
  // 23:59:59.5, and the time of day is never negative.
  const auto day = floor<days>(local);
  const year_month_day ymd{day};
  const hh_mm_ss<nanoseconds> tod{local - day};

  common::AppendDecimal(out, static_cast<std::uint64_t>(static_cast<int>(ymd.year())), 4);
  out += '-';
  common::AppendDecimal(out, static_cast<unsigned>(ymd.month()), 2);
  out += '-';
  common::AppendDecimal(out, static_cast<unsigned>(ymd.day()), 2);
  out += 'T';
  common::AppendDecimal(out, static_cast<std::uint64_t>(tod.hours().count()), 2);
  out += ':';
  common::AppendDecimal(out, static_cast<std::uint64_t>(tod.minutes().count()), 2);
  out += ':';
  common::AppendDecimal(out, static_cast<std::uint64_t>(tod.seconds().count()), 2);

  auto frac = static_cast<std::uint64_t>(tod.subseconds().count());
  if (frac != 0) {
    int digits = 9;
    // Ends because frac is not zero. 120'000'000 becomes 12 with two digits; 1 keeps all nine, so
    // its leading zeros survive.
    while (frac % 10 == 0) {
      frac /= 10;
      --digits;
    }
    out += '.';
    common::AppendDecimal(out, frac, digits);
  }

  if (utc_offset == seconds::zero()) {
    out += 'Z';
    return;
  }
  const auto off = utc_offset.count();
  out += off < 0 ? '-' : '+';
  // The sign is already out, so the magnitude is split: -19800 s gives 330 minutes, then 05:30.
  // Seconds of an offset are dropped.
  const auto minutes_total = static_cast<std::uint64_t>(off < 0 ? -off : off) / 60;
  common::AppendDecimal(out, minutes_total / 60, 2);
  out += ':';
  common::AppendDecimal(out, minutes_total % 60, 2);
}

std::chrono::seconds LocalUtcOffset(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  // The offset is asked for every access line; within one second of one zone it cannot change.
  thread_local std::time_t cached_secs = -1;
  thread_local long cached_zone = 0;
  thread_local std::chrono::seconds cached_offset{};
  const long zone = ::timezone;  // what tzset last read, so a new TZ is not answered from cache
  // -1 marks the empty cache but is also a real second, so that second is computed afresh each
  // time.
  if (secs == cached_secs && zone == cached_zone && secs != -1) return cached_offset;
  std::tm tm{};
  if (::localtime_r(&secs, &tm) == nullptr) return std::chrono::seconds::zero();
  cached_secs = secs;
  cached_zone = zone;
  cached_offset = std::chrono::seconds(tm.tm_gmtoff);
  return cached_offset;
}

void AppendLocalNow(std::string& out) {
  const auto now = std::chrono::system_clock::now();
  AppendTime(out, now, LocalUtcOffset(now));
}

std::string HttpDate(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  // Every answer carries the date; it changes once a second.
  thread_local std::time_t cached_secs = 0;
  thread_local std::string cached;
  // Second 0 is a real time, so the empty string, not the initial cached_secs, tells that nothing
  // is stored yet.
  if (secs == cached_secs && !cached.empty()) return cached;
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[40];
  const std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  cached_secs = secs;
  cached.assign(buf, n);
  return cached;
}

}  // namespace app::output
