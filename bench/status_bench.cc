// Placeholder until these benchmarks land.
#include <benchmark/benchmark.h>

BENCHMARK_MAIN();
