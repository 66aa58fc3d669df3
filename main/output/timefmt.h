#pragma once
// The time and duration forms of the console records, the access lines and the Date header.

#include <chrono>
#include <string>

namespace app::output {

// A duration in the largest units that keep it whole: a count and a unit below one second
// (0s, 850ns, 1.5µs, 2.25ms, 640ms), else hours and minutes as far as they are non-zero, then
// seconds (1s, 1m1.5s, 1h0m0s). Fractions carry up to nine digits, trailing zeros dropped.
[[nodiscard]] std::string FormatDuration(std::chrono::nanoseconds d);

// The time form of records and access lines: 2006-01-02T15:04:05.123+02:00, fraction without
// trailing zeros (none when zero), Z at offset zero. `utc_offset` is the local zone's offset.
void AppendTime(std::string& out, std::chrono::system_clock::time_point t,
                std::chrono::seconds utc_offset);

// AppendTime for the current moment in the process's local time zone (TZ).
void AppendLocalNow(std::string& out);

// The local zone's offset from UTC at `t` (tm_gmtoff of localtime_r), daylight saving included.
[[nodiscard]] std::chrono::seconds LocalUtcOffset(std::chrono::system_clock::time_point t);

// IMF-fixdate for the Date header: "Sun, 06 Nov 1994 08:49:37 GMT".
[[nodiscard]] std::string HttpDate(std::chrono::system_clock::time_point t);

}  // namespace app::output
