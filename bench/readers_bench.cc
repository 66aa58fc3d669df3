// Each host reader on the real /proc, the seven of them in snapshot order, and the bare system
// calls of a snapshot side by side.
#include <chrono>

#include <benchmark/benchmark.h>

#include "bench/floor.h"
#include "cpu/cpu.h"
#include "disk/disk.h"
#include "host/host.h"
#include "internal/common/lines.h"
#include "load/load.h"
#include "mem/mem.h"
#include "mem/mem_internal.h"
#include "net/net.h"

namespace {

using namespace std::chrono_literals;

void BM_Floor(benchmark::State& state) {
  for ([[maybe_unused]] auto _ : state) bench::FloorSnapshot();
}
BENCHMARK(BM_Floor);

void BM_FloorKept(benchmark::State& state) {
  for ([[maybe_unused]] auto _ : state) bench::FloorSnapshotKept();
}
BENCHMARK(BM_FloorKept);

// The seven readers in the order a snapshot calls them.
void sevenReaders();

void BM_SevenReaders(benchmark::State& state) {
  for ([[maybe_unused]] auto _ : state) sevenReaders();
}
BENCHMARK(BM_SevenReaders);

void sevenReaders() {
  benchmark::DoNotOptimize(cpu::Percent(0s, false));
  benchmark::DoNotOptimize(host::Uptime());
  benchmark::DoNotOptimize(mem::VirtualMemory());
  benchmark::DoNotOptimize(mem::SwapMemory());
  benchmark::DoNotOptimize(disk::Usage("/"));
  benchmark::DoNotOptimize(load::Avg());
  benchmark::DoNotOptimize(net::IOCounters(false));
}

// The kept-descriptor floor and the seven readers alternately, each timed on its own, so that both
// see the same moments of a noisy machine; the counters give each one's mean and their ratio, and
// the open/read/close floor measured in the same loop.
void BM_SevenReadersOverFloor(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  Clock::duration floor{};
  Clock::duration readers{};
  Clock::duration open_floor{};
  for ([[maybe_unused]] auto _ : state) {
    const auto t0 = Clock::now();
    bench::FloorSnapshotKept();
    const auto t1 = Clock::now();
    sevenReaders();
    const auto t2 = Clock::now();
    bench::FloorSnapshot();
    const auto t3 = Clock::now();
    floor += t1 - t0;
    readers += t2 - t1;
    open_floor += t3 - t2;
  }
  const auto n = static_cast<double>(state.iterations());
  const auto ns = [](Clock::duration d) {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
  };
  state.counters["floor_ns"] = ns(floor) / n;
  state.counters["readers_ns"] = ns(readers) / n;
  state.counters["ratio"] = ns(readers) / ns(floor);
  state.counters["open_floor_ns"] = ns(open_floor) / n;
}
BENCHMARK(BM_SevenReadersOverFloor);

void BM_CpuPercent(benchmark::State& state) {
  for ([[maybe_unused]] auto _ : state) benchmark::DoNotOptimize(cpu::Percent(0s, false));
}
BENCHMARK(BM_CpuPercent);

void BM_Uptime(benchmark::State& state) {
  for ([[maybe_unused]] auto _ : state) benchmark::DoNotOptimize(host::Uptime());
}
BENCHMARK(BM_Uptime);

void BM_VirtualMemory(benchmark::State& state) {
  for ([[maybe_unused]] auto _ : state) benchmark::DoNotOptimize(mem::VirtualMemory());
}
BENCHMARK(BM_VirtualMemory);

void BM_SwapMemory(benchmark::State& state) {
  for ([[maybe_unused]] auto _ : state) benchmark::DoNotOptimize(mem::SwapMemory());
}
BENCHMARK(BM_SwapMemory);

// The bare reads of each file, to set each reader against its own system calls.
void BM_BareRead(benchmark::State& state, const char* path, bool first_buffer_only) {
  for ([[maybe_unused]] auto _ : state) bench::ReadProcFile(path, first_buffer_only);
}
BENCHMARK_CAPTURE(BM_BareRead, stat_first_buffer, "/proc/stat", true);
BENCHMARK_CAPTURE(BM_BareRead, meminfo, "/proc/meminfo", false);
BENCHMARK_CAPTURE(BM_BareRead, loadavg, "/proc/loadavg", false);
BENCHMARK_CAPTURE(BM_BareRead, net_dev, "/proc/net/dev", false);

void BM_DiskUsage(benchmark::State& state) {
  for ([[maybe_unused]] auto _ : state) benchmark::DoNotOptimize(disk::Usage("/"));
}
BENCHMARK(BM_DiskUsage);

void BM_LoadAvg(benchmark::State& state) {
  for ([[maybe_unused]] auto _ : state) benchmark::DoNotOptimize(load::Avg());
}
BENCHMARK(BM_LoadAvg);

void BM_IOCounters(benchmark::State& state) {
  for ([[maybe_unused]] auto _ : state) benchmark::DoNotOptimize(net::IOCounters(false));
}
BENCHMARK(BM_IOCounters);

// The list-returning line reader on the largest file a snapshot reads.
void BM_ReadLinesMeminfo(benchmark::State& state) {
  for ([[maybe_unused]] auto _ : state)
    benchmark::DoNotOptimize(common::ReadLines("/proc/meminfo"));
}
BENCHMARK(BM_ReadLinesMeminfo);

}  // namespace

BENCHMARK_MAIN();
