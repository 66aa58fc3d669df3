// The status document and one snapshot: MarshalStatus of a realistic Status, GetStatus on this
// host, and the bare system calls of a snapshot side by side for the ratio.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/floor.h"
#include "main/status/json.h"
#include "main/status/snapshot.h"
#include "main/status/status.h"

namespace {

// Fixed figures keep the document's content the same from run to run, apart from the time stamp T.
app::status::Status realisticStatus() {
  app::status::Status s;
  s.T = std::chrono::steady_clock::now();
  s.Cpu = 3.2687516047503205;
  s.Mem = {5802549248, 16697823232};
  s.Swap = {268435456, 2147479552};
  s.Disk = {41263, 959122};
  s.Uptime = 1893245;
  s.Loads = {{0.52, 0.58, 0.59}};
  s.NetIO = {18234, 402117};
  // The last two values are the first two in whole MiB, the shift dropping the remainder:
  // 98231172361 >> 20 is 93680.
  s.NetTraffic = {98231172361, 731238712093, 98231172361 >> 20, 731238712093 >> 20};
  return s;
}

void BM_MarshalStatus(benchmark::State& state) {
  const app::status::Status s = realisticStatus();
  for ([[maybe_unused]] auto _ : state) {
    auto doc = app::status::MarshalStatus(s);
    benchmark::DoNotOptimize(doc);
  }
}
BENCHMARK(BM_MarshalStatus);

void BM_AppendNumber(benchmark::State& state) {
  std::string out;
  // Reserved before timing starts, and clear() leaves the capacity in place, so the loop measures
  // formatting rather than buffer growth.
  out.reserve(64);
  for ([[maybe_unused]] auto _ : state) {
    out.clear();
    auto r = app::status::AppendNumber(out, 3.2687516047503205);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_AppendNumber);

// Failure lines (while the readers cannot read this host) go to /dev/null, not the terminal.
void BM_GetStatus(benchmark::State& state) {
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const app::status::Readers readers;
  // Null for the first call only; after that each snapshot receives the one before it, as
  // successive calls in a running process would.
  std::shared_ptr<const app::status::Status> prev;
  for ([[maybe_unused]] auto _ : state) {
    prev = app::status::GetStatus(prev, readers, null_fd);
    benchmark::DoNotOptimize(prev.get());
  }
  ::close(null_fd);
}
BENCHMARK(BM_GetStatus);

void BM_GetStatusAndMarshal(benchmark::State& state) {
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const app::status::Readers readers;
  std::shared_ptr<const app::status::Status> prev;
  for ([[maybe_unused]] auto _ : state) {
    prev = app::status::GetStatus(prev, readers, null_fd);
    // Serialises the snapshot just taken, so the time covers both steps; the dereference needs
    // GetStatus to have returned a non-null status.
    auto doc = app::status::MarshalStatus(*prev);
    benchmark::DoNotOptimize(doc);
  }
  ::close(null_fd);
}
BENCHMARK(BM_GetStatusAndMarshal);

void BM_FloorSnapshot(benchmark::State& state) {
  for ([[maybe_unused]] auto _ : state) bench::FloorSnapshot();
}
BENCHMARK(BM_FloorSnapshot);

// The descriptors are thread_local in FloorSnapshotKept, so only the thread's first call pays for
// four opens; later iterations just pread from offset 0.
void BM_FloorSnapshotKept(benchmark::State& state) {
  for ([[maybe_unused]] auto _ : state) bench::FloorSnapshotKept();
}
BENCHMARK(BM_FloorSnapshotKept);

}  // namespace

BENCHMARK_MAIN();
