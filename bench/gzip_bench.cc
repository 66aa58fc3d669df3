// What gzip costs a scrape at each zlib level: the bytes a default scrape of this machine (and,
// with --text, any other exposition, such as node exporter's) packs to, and the CPU one
// compression takes (user and system, from getrusage over many runs), beside the CPU of the scrape
// itself. With --only LEVEL it compresses at that level and nothing else, for bench/gzip.sh to
// count its instructions under callgrind.
//
// Usage: gzip_bench [--runs N] [--text FILE] [--only LEVEL]

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "bench/cpu_time.h"
#include "main/metrics/gzip.h"
#include "main/metrics/registry.h"

int main(int argc, char** argv) {
  int runs = 500;
  int only = 0;
  std::string text_file;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--runs") runs = std::atoi(argv[i + 1]);
    if (flag == "--only") only = std::atoi(argv[i + 1]);
    if (flag == "--text") text_file = argv[i + 1];
  }
  std::string text;
  if (text_file.empty()) {
    text = app::metrics::Scrape(-1);
  } else {
    std::ifstream in(text_file, std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  if (only != 0) {
    std::size_t bytes = 0;
    for (int r = 0; r < runs; ++r) bytes += app::metrics::Gzip(text, only).value_or("").size();
    return bytes == 0 ? 1 : 0;
  }

  double scrape_us = 0;
  if (text_file.empty()) {
    const double t0 = bench::CpuSeconds();
    for (int r = 0; r < runs; ++r) (void)app::metrics::Scrape(-1);
    scrape_us = (bench::CpuSeconds() - t0) * 1e6 / runs;
  }
  std::printf("text: %zu bytes%s", text.size(), text_file.empty() ? "" : "\n");
  if (text_file.empty())
    std::printf(", a default scrape of this machine: %.1f us CPU\n", scrape_us);
  std::printf("%5s %9s %8s %11s\n", "level", "bytes", "ratio", "us CPU/run");
  for (int level = 1; level <= 9; ++level) {
    const std::size_t bytes = app::metrics::Gzip(text, level).value_or("").size();
    const double t0 = bench::CpuSeconds();
    for (int r = 0; r < runs; ++r) (void)app::metrics::Gzip(text, level);
    const double us = (bench::CpuSeconds() - t0) * 1e6 / runs;
    std::printf("%5d %9zu %8.2f %11.1f\n", level, bytes,
                static_cast<double>(text.size()) / static_cast<double>(bytes), us);
  }
  return 0;
}
