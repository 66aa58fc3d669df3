#pragma once
// Assembling one Status from the host readers, and the previous-snapshot slot the rates are
// computed against.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "cpu/cpu.h"
#include "disk/disk.h"
#include "host/host.h"
#include "internal/common/error.h"
#include "load/load.h"
#include "main/status/status.h"
#include "mem/mem.h"
#include "net/net.h"

namespace app::status {

// The operations a snapshot is built from, called in this order. The defaults are the real readers
// and the monotonic clock; tests put in their own to make readers fail or to fix time.
struct Readers {
  std::expected<std::vector<double>, common::Error> (*Percent)(std::chrono::nanoseconds,
                                                               bool) = cpu::Percent;
  std::expected<std::uint64_t, common::Error> (*Uptime)() = host::Uptime;
  std::expected<mem::VirtualMemoryStat, common::Error> (*VirtualMemory)() = mem::VirtualMemory;
  std::expected<mem::SwapMemoryStat, common::Error> (*SwapMemory)() = mem::SwapMemory;
  std::expected<disk::UsageStat, common::Error> (*Usage)(std::string_view) = disk::Usage;
  std::expected<load::AvgStat, common::Error> (*Avg)() = load::Avg;
  common::Partial<std::vector<net::IOCountersStat>> (*IOCounters)(bool) = net::IOCounters;
  std::chrono::steady_clock::time_point (*Now)() = [] { return std::chrono::steady_clock::now(); };
  // Asked only when Percent gives an empty list: why the stat file gives no reading.
  std::expected<std::vector<cpu::TimesStat>, common::Error> (*Times)(bool) = cpu::Times;
};

// A new snapshot. Reader failures print one line each ("get uptime failed: ...") to standard output
// as they happen and leave their members zero. Throws Fault when the CPU reader returns an empty
// list, with the reason Readers::Times gives as its text. `lastStatus` may be null. The rates are 0
// unless `lastStatus` holds a network reading; otherwise they are the counters' change over the time
// from the start of `lastStatus`'s reading to the end of this one's (Status::T, Status::TEnd).
[[nodiscard]] std::shared_ptr<const Status> GetStatus(
    const std::shared_ptr<const Status>& lastStatus);

// GetStatus with its readers and the descriptor its failure lines go to spelled out.
[[nodiscard]] std::shared_ptr<const Status> GetStatus(
    const std::shared_ptr<const Status>& lastStatus, const Readers& readers, int out_fd);

// Bytes per second from two readings of a counter taken `elapsed` apart. A counter that went down
// gives 0; the fraction is dropped and a quotient of 2^64 or more gives 2^63. An elapsed time of
// zero or less gives 0.
[[nodiscard]] std::uint64_t NetRate(std::uint64_t current, std::uint64_t previous,
                                    std::chrono::nanoseconds elapsed);

// The previous request's snapshot, which the next one's rates are measured against. Its mutex is
// held only to read or replace the pointer, never while a snapshot is built.
class SnapshotExchange {
 public:
  SnapshotExchange() = default;
  // Builds with `readers` and prints failure lines to `out_fd` instead of standard output.
  explicit SnapshotExchange(const Readers& readers, int out_fd = 1)
      : readers_(readers), out_fd_(out_fd) {}

  // Takes the previous snapshot, builds a new one against it, keeps the new one as the previous
  // and returns it. If the build throws, the previous snapshot stays and the exception propagates.
  [[nodiscard]] std::shared_ptr<const Status> Next();

 private:
  std::mutex mu_;
  std::shared_ptr<const Status> prev_;
  Readers readers_;
  int out_fd_ = 1;
};

}  // namespace app::status
