// The cost of each collector alone, and of a whole default scrape, on this machine's /proc and
// /sys: CPU per run (user and system, from getrusage over many runs) and the bytes written. With
// --only it runs one of them and nothing else, for bench/collectors.sh to count its instructions
// under callgrind and its system calls under strace.
//
// Usage: collectors_bench [--runs N] [--only NAME|scrape]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "bench/cpu_time.h"
#include "main/metrics/exposition.h"
#include "main/metrics/registry.h"

namespace {

using app::metrics::Collector;

// One run; the bytes it wrote. Failure lines go nowhere.
std::size_t once(const Collector* c, const app::metrics::Settings& settings) {
  if (c == nullptr) return app::metrics::Scrape(-1).size();
  app::metrics::Exposition out;
  app::metrics::Context ctx{out, settings, -1};
  if (!c->collect(ctx)) std::fprintf(stderr, "%.*s failed\n", static_cast<int>(c->name.size()), c->name.data());
  return out.Text().size();
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 2000;
  std::string only;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--runs") runs = std::atoi(argv[i + 1]);
    if (flag == "--only") only = argv[i + 1];
  }
  const app::metrics::Settings settings;
  if (!only.empty()) {
    const Collector* c = only == "scrape" ? nullptr : app::metrics::FindCollector(only);
    if (c == nullptr && only != "scrape") {
      std::fprintf(stderr, "no collector %s\n", only.c_str());
      return 2;
    }
    std::size_t bytes = 0;
    for (int r = 0; r < runs; ++r) bytes += once(c, settings);
    return bytes == 0 ? 1 : 0;
  }
  std::vector<const Collector*> all(app::metrics::DefaultCollectors());
  all.push_back(nullptr);  // the whole scrape
  std::printf("%-12s %12s %10s\n", "collector", "us CPU/run", "bytes");
  for (const Collector* c : all) {
    const std::size_t bytes = once(c, settings);  // warm: kept descriptors, mount table
    const double t0 = bench::CpuSeconds();
    for (int r = 0; r < runs; ++r) once(c, settings);
    const double us = (bench::CpuSeconds() - t0) * 1e6 / runs;
    const std::string name = c == nullptr ? "(scrape)" : std::string(c->name);
    std::printf("%-12s %12.2f %10zu\n", name.c_str(), us, bytes);
  }
  return 0;
}
