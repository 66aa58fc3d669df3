#pragma once
// One host snapshot and its JSON form, the status document served on GET /.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "internal/common/error.h"

namespace app::status {

struct Status {
  struct CurrentTotal {
    std::uint64_t Current = 0;
    std::uint64_t Total = 0;
  };
  struct UpDown {
    std::uint64_t Up = 0;
    std::uint64_t Down = 0;
  };
  struct Traffic {
    std::uint64_t Sent = 0;
    std::uint64_t Recv = 0;
    std::uint64_t SentM = 0;
    std::uint64_t RecvM = 0;
  };

  // Just before and just after the network counters were read (never written). Rates take the
  // time from the previous snapshot's T to this one's TEnd: the counters cannot have moved for
  // longer between the two readings, so no rate exceeds what they really moved by.
  std::chrono::steady_clock::time_point T{};
  std::chrono::steady_clock::time_point TEnd{};
  double Cpu = 0;
  CurrentTotal Mem;
  CurrentTotal Swap;
  CurrentTotal Disk;  // mebibytes
  std::uint64_t Uptime = 0;
  std::optional<std::array<double, 3>> Loads;  // absent is written as null
  std::int64_t TcpCount = 0;
  std::int64_t UdpCount = 0;
  UpDown NetIO;  // bytes per second
  Traffic NetTraffic;
  // Whether NetTraffic holds a reading (the network reader did not fail); never written. The next
  // snapshot's rates are computed only against a snapshot that has one.
  bool NetRead = false;
};

// The document as one line without a trailing newline. Fails only for a non-finite Cpu or load,
// with "json: unsupported value: NaN" (or +Inf, -Inf).
[[nodiscard]] std::expected<std::string, common::Error> MarshalStatus(const Status& s);

}  // namespace app::status
