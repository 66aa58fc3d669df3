#pragma once
// The pressure collector: the time tasks spent waiting for CPU, I/O and memory, from the kernel's
// pressure stall information in pressure/cpu, pressure/io and pressure/memory
// (node_pressure_<resource>_waiting_seconds_total for "some" tasks waiting,
// node_pressure_<resource>_stalled_seconds_total for all non-idle tasks stalled at once).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "internal/common/error.h"

namespace app::metrics {

// The "total=" microseconds of one resource's lines.
struct PressureTotals {
  std::optional<std::uint64_t> SomeMicroseconds;
  std::optional<std::uint64_t> FullMicroseconds;

  bool operator==(const PressureTotals&) const = default;
};

struct Pressure {
  std::optional<PressureTotals> Cpu, Io, Memory;  // absent when the file is
};

// One pressure file: "some avg10=... avg60=... avg300=... total=N" and the same for "full".
// Lines of another kind are passed over, as kernels may add them. nullopt when the file does not
// exist (a kernel without pressure stall information, or with it turned off).
[[nodiscard]] std::expected<std::optional<PressureTotals>, common::Error> ReadPressureFile(
    const std::string& path);

// The three files under `proc`/pressure.
[[nodiscard]] std::expected<Pressure, common::Error> ReadPressure(const std::string& proc);

}  // namespace app::metrics
