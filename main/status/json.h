#pragma once
// Numbers in the form the service's JSON output uses: integers in plain decimal over the full
// 64-bit range, and doubles as the shortest digits that read back as the same double, laid out the
// way JavaScript's String(x) lays them out (except that negative zero keeps its sign).

#include <cstdint>
#include <expected>
#include <string>

#include "internal/common/error.h"

namespace app::status {

// Plain decimal digits, no leading zeros, a "-" for negative values.
void AppendUnsigned(std::string& out, std::uint64_t v);
void AppendSigned(std::string& out, std::int64_t v);

// Appends a finite double: plain notation when it is zero or 1e-6 <= |v| < 1e21 (0.000001, 12.5,
// 100), exponent notation otherwise (1e-7, 1.5e+21, 5e-324). Negative zero is written "-0". NaN
// and the infinities append nothing and fail with "json: unsupported value: NaN" (or "+Inf",
// "-Inf").
[[nodiscard]] std::expected<void, common::Error> AppendNumber(std::string& out, double v);

// The longest text AppendNumber produces ("-0.0000012345678901234567"), for reserving.
inline constexpr std::size_t kMaxNumberChars = 25;

}  // namespace app::status
