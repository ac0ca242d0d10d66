// One draw from the process-wide generator, single-threaded and shared by
// several threads, against std::mt19937 with a uniform distribution.
#include <benchmark/benchmark.h>

#include <random>

#include "foundation/randomgenerator.h"

using namespace corvalin;

static void BM_NextRandomInRange(benchmark::State& State)
{
  for (auto _ : State)
    benchmark::DoNotOptimize(NextRandomInRange(0, 1000));
}
BENCHMARK(BM_NextRandomInRange)->Threads(1)->Threads(4);

static void BM_Mt19937_UniformInt(benchmark::State& State)
{
  std::mt19937 Engine(237123012);
  std::uniform_int_distribution<uint32_t> Range(0, 999);
  for (auto _ : State)
    benchmark::DoNotOptimize(Range(Engine));
}
BENCHMARK(BM_Mt19937_UniformInt);
