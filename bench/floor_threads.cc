// The bare floors of a snapshot under parallel load: how many snapshots per second the system
// calls alone allow at 1, 2, 4 and all cores, with every file opened, read and closed each time
// ("snapshot") and with kept descriptors re-read by pread ("kept"), and what one reading of each
// proc file costs per thread, both ways, when one thread or all of them hammer it.
// bench/harness.sh parses the output, one "key=value" record per line.
//
// Usage: floor_threads [seconds per point, default 2] [thread counts..., default 1 2 4 nproc]

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "bench/floor.h"

namespace {

struct Run {
  std::uint64_t ops = 0;
  double wall_s = 0;
  double cpu_s = 0;
};

double processCpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Runs `op` on `threads` threads for `seconds`, all starting together.
template <class Op>
Run runParallel(unsigned threads, double seconds, Op op) {
  std::atomic<bool> go{false};
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> total{0};
  std::vector<std::thread> pool;
  pool.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    pool.emplace_back([&] {
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      std::uint64_t n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        op();
        ++n;
      }
      total.fetch_add(n, std::memory_order_relaxed);
    });
  }
  const double cpu0 = processCpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  go.store(true, std::memory_order_release);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop.store(true);
  for (auto& t : pool) t.join();
  const auto t1 = std::chrono::steady_clock::now();
  Run r;
  r.ops = total.load();
  r.wall_s = std::chrono::duration<double>(t1 - t0).count();
  r.cpu_s = processCpuSeconds() - cpu0;
  return r;
}

void print(const char* kind, const char* file, unsigned threads, const Run& r) {
  const double ops = r.ops ? static_cast<double>(r.ops) : 1.0;
  // Time per operation as one thread sees it: its share of the operations over the whole run.
  const double ns_per_op_per_thread = r.wall_s * 1e9 * threads / ops;
  std::printf(
      "%s threads=%u%s%s ops=%llu per_s=%.0f ns_per_op_per_thread=%.0f cpu_ns_per_op=%.0f\n", kind,
      threads, file ? " file=" : "", file ? file : "", static_cast<unsigned long long>(r.ops),
      ops / r.wall_s, ns_per_op_per_thread, r.cpu_s * 1e9 / ops);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 2;
  if (argc > 1) seconds = std::atof(argv[1]);
  const auto cores = static_cast<unsigned>(std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN)));
  std::vector<unsigned> counts;
  for (int i = 2; i < argc; ++i) counts.push_back(static_cast<unsigned>(std::atoi(argv[i])));
  if (counts.empty()) counts = {1, 2, 4, cores};

  for (unsigned n : counts) {
    print("snapshot", nullptr, n, runParallel(n, seconds, bench::FloorSnapshot));
    print("kept", nullptr, n, runParallel(n, seconds, bench::FloorSnapshotKept));
  }

  // Each proc file alone, at one thread and at all cores: opening some of them walks
  // /proc/self and takes locks other threads contend for, so their cost per thread rises with
  // the number of threads that open them at once; a kept descriptor skips the walk. stat is read
  // only as far as its first buffer, as a snapshot reads it.
  const bench::ProcFile files[] = {bench::kStat, bench::kMeminfo, bench::kLoadavg, bench::kNetDev};
  for (const auto& f : files) {
    for (unsigned n : {1U, cores}) {
      print("open", f.path, n, runParallel(n, seconds / 2, [&f] {
              bench::ReadProcFile(f.path, f.first_buffer_only);
            }));
      print("pread", f.path, n, runParallel(n, seconds / 2, [&f] {
              // Every run starts threads of its own, so each opens the file it reads once.
              thread_local int fd = ::open(f.path, O_RDONLY | O_CLOEXEC);
              bench::PreadProcFile(fd, f.first_buffer_only);
            }));
    }
  }
  return 0;
}
