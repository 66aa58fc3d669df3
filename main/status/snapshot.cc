#include "main/status/snapshot.h"

#include <string>
#include <utility>

#include "internal/common/env.h"
#include "main/http/fault.h"
#include "main/output/stdout.h"

namespace app::status {

std::uint64_t NetRate(std::uint64_t current, std::uint64_t previous,
                      std::chrono::nanoseconds elapsed) {
  // Consecutive snapshots on a monotonic clock are never zero apart; should it happen, 0 beats
  // dividing by zero, and a negative interval would make the conversion below undefined.
  if (elapsed.count() <= 0) return 0;
  // A total that went down (an interface removed, its counters reset) has no rate to give: the
  // wrapped difference would claim some 1.8e19 bytes per second.
  if (current < previous) return 0;
  const double seconds = static_cast<double>(elapsed.count()) / 1e9;
  const double quotient = static_cast<double>(current - previous) / seconds;
  if (quotient >= 0x1p64) return std::uint64_t{1} << 63;
  return static_cast<std::uint64_t>(quotient);
}

std::shared_ptr<const Status> GetStatus(const std::shared_ptr<const Status>& lastStatus) {
  return GetStatus(lastStatus, Readers{}, 1);
}

std::shared_ptr<const Status> GetStatus(const std::shared_ptr<const Status>& lastStatus,
                                        const Readers& readers, int out_fd) {
  auto s = std::make_shared<Status>();

  if (auto cpu = readers.Percent(std::chrono::nanoseconds(0), /*percpu=*/false); !cpu) {
    output::WriteFailureLine(out_fd, "get cpu percent failed:", cpu.error());
  } else if (cpu->empty()) {
    // Empty only when the stat file gave no reading now nor the time before; it says why.
    const auto reading = readers.Times(/*percpu=*/false);
    throw http::Fault(reading ? "no CPU reading from " + common::HostProc({"stat"})
                              : reading.error().message);
  } else {
    s->Cpu = cpu->front();
  }

  if (auto up = readers.Uptime(); !up) {
    output::WriteFailureLine(out_fd, "get uptime failed:", up.error());
  } else {
    s->Uptime = *up;
  }

  if (auto vm = readers.VirtualMemory(); !vm) {
    output::WriteFailureLine(out_fd, "get virtual memory failed:", vm.error());
  } else {
    s->Mem = {vm->Used, vm->Total};
  }

  if (auto swap = readers.SwapMemory(); !swap) {
    output::WriteFailureLine(out_fd, "get swap memory failed:", swap.error());
  } else {
    s->Swap = {swap->Used, swap->Total};
  }

  if (auto usage = readers.Usage("/"); !usage) {
    // "dist", not "disk": the line is printed exactly so, and log watchers match on it.
    output::WriteFailureLine(out_fd, "get dist usage failed:", usage.error());
  } else {
    s->Disk = {usage->Used >> 20, usage->Total >> 20};
  }

  if (auto avg = readers.Avg(); !avg) {
    output::WriteFailureLine(out_fd, "get load avg failed:", avg.error());
  } else {
    s->Loads = {{avg->Load1, avg->Load5, avg->Load15}};
  }

  // The time is taken around the counters' reading, not when the snapshot began: the readers
  // before them, or a thread that is put aside, can take longer than the gap between two requests,
  // and overlapping requests would pair one snapshot's counters with another's time.
  s->T = readers.Now();
  auto io = readers.IOCounters(/*pernic=*/false);
  s->TEnd = readers.Now();
  if (io.error) {
    output::WriteFailureLine(out_fd, "get io counters failed:", *io.error);
  } else if (io.value.empty()) {
    // The summed form always has one entry; indexing an empty list would be undefined.
    throw http::Fault("io counters: empty result");
  } else {
    const net::IOCountersStat& all = io.value.front();
    s->NetTraffic = {all.BytesSent, all.BytesRecv, all.BytesSent >> 20, all.BytesRecv >> 20};
    s->NetRead = true;
    // Against a snapshot whose network reading failed, its zeros would make the whole totals
    // look like traffic of the last interval.
    if (lastStatus && lastStatus->NetRead) {
      const auto elapsed =
          std::chrono::duration_cast<std::chrono::nanoseconds>(s->TEnd - lastStatus->T);
      s->NetIO.Up = NetRate(s->NetTraffic.Sent, lastStatus->NetTraffic.Sent, elapsed);
      s->NetIO.Down = NetRate(s->NetTraffic.Recv, lastStatus->NetTraffic.Recv, elapsed);
    }
  }

  s->TcpCount = 0;
  s->UdpCount = 0;
  return s;
}

std::shared_ptr<const Status> SnapshotExchange::Next() {
  std::shared_ptr<const Status> prev;
  {
    std::lock_guard lock(mu_);
    prev = prev_;
  }
  auto next = GetStatus(prev, readers_, out_fd_);
  std::lock_guard lock(mu_);
  prev_ = next;
  return next;
}

}  // namespace app::status
