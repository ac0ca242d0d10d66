// Reading time: the monotonic millisecond clock (a vDSO call), the raw
// time-stamp counter and a time-stamp accumulator, against std::chrono.
#include <benchmark/benchmark.h>

#include <chrono>

#include "foundation/microsecondtimer.h"
#include "foundation/monotonicclock.h"
#include "foundation/timestamps.h"

using namespace corvalin;

static void BM_GetMonotonicMilliseconds(benchmark::State& State)
{
  // DoNotOptimize keeps the result alive; without it the compiler could drop a reading that nobody
  // uses. The other loops here rely on it too.
  for (auto _ : State)
    benchmark::DoNotOptimize(GetMonotonicMilliseconds());
}
BENCHMARK(BM_GetMonotonicMilliseconds);

static void BM_ReadTimeStampCounter(benchmark::State& State)
{
  for (auto _ : State)
    benchmark::DoNotOptimize(ReadTimeStampCounter());
}
BENCHMARK(BM_ReadTimeStampCounter);

static void BM_GetElapsedTimestampMilliseconds(benchmark::State& State)
{
  // The tune thread is started before the accumulator and stopped after the loop, so it runs
  // during all the readings while its start and stop stay out of the measured time.
  StartTimestampsTuneThread();
  TTimestampAccumulator Acc;
  StartTimestampAccumulator(Acc);
  for (auto _ : State)
    benchmark::DoNotOptimize(GetElapsedTimestampMilliseconds(Acc, false));
  StopTimestampsTuneThread();
}
BENCHMARK(BM_GetElapsedTimestampMilliseconds);

static void BM_MicrosecondTimer_GetElapsed(benchmark::State& State)
{
  // One timer serves the whole run, so only the reading is measured, not the timer's construction.
  TMicrosecondTimer Timer;
  for (auto _ : State)
    benchmark::DoNotOptimize(Timer.GetElapsedMicroseconds());
}
BENCHMARK(BM_MicrosecondTimer_GetElapsed);

static void BM_StdSteadyClockNow(benchmark::State& State)
{
  for (auto _ : State)
    benchmark::DoNotOptimize(std::chrono::steady_clock::now());
}
BENCHMARK(BM_StdSteadyClockNow);
