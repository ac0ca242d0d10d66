// CRC-32C software against hardware, and the key hashes under the dictionaries.
#include "foundation/crc32c.h"
#include "foundation/keyhashes.h"
#include "foundation/processorfeatures.h"
#include "foundation/stringhashes.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace
{

using namespace corvalin;

// Times hash routines on fixed, repeatable input and passes each result to DoNotOptimize so that
// the call is not removed. Benchmarks with a size argument hash a buffer from Data and report
// bytes per second; the others hash a small key that changes every round.
std::vector<uint8_t> Data(size_t n)
{
  std::vector<uint8_t> v(n);
  // Gives 1, 14, 27 and so on. As 13 is odd, all 256 byte values come up before the pattern
  // repeats.
  for (size_t i = 0; i < n; ++i)
    v[i] = uint8_t(i * 13 + 1);
  return v;
}

// Both CRC routines are called through the same kind of pointer in the same loop, so the call
// overhead is alike on either side.
void Crc(benchmark::State& state, TCRC32CRoutine routine)
{
  const auto data = Data(size_t(state.range(0)));
  for (auto _ : state)
    benchmark::DoNotOptimize(routine(0, data.data(), uint32_t(data.size())));
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_CRC32CSoftware(benchmark::State& state)
{
  Crc(state, &CRC32CSoftware);
}

void BM_CRC32CHardware(benchmark::State& state)
{
  // SSE4.2 instructions fault on a processor without them, so this check has to come before the
  // first call.
  if (!ProcessorHasSSE42())
  {
    state.SkipWithError("no SSE4.2");
    return;
  }
  Crc(state, &CRC32CHardware);
}

BENCHMARK(BM_CRC32CSoftware)->Arg(8)->Arg(64)->Arg(256)->Arg(576)->Arg(1500);
BENCHMARK(BM_CRC32CHardware)->Arg(8)->Arg(64)->Arg(256)->Arg(576)->Arg(1500);

void BM_MurmurHash3x86_32(benchmark::State& state)
{
  const auto data = Data(size_t(state.range(0)));
  for (auto _ : state)
    benchmark::DoNotOptimize(MurmurHash3x86_32(data.data(), uint32_t(data.size()), 0));
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_MurmurHash3x86_32)->Arg(16)->Arg(64)->Arg(256)->Arg(1500);

// Keys change every round so the hash cannot be hoisted out of the loop.
void BM_Hash64BitKey(benchmark::State& state)
{
  uint64_t key = 0x0123456789ABCDEF;
  for (auto _ : state)
    benchmark::DoNotOptimize(Hash64BitKey(key++));
}
BENCHMARK(BM_Hash64BitKey);

void BM_Hash128BitKey(benchmark::State& state)
{
  uint64_t key[2] = {1, 2};
  for (auto _ : state)
  {
    // Changing one word is enough to make each round's input new.
    ++key[0];
    benchmark::DoNotOptimize(Hash128BitKey(key));
  }
}
BENCHMARK(BM_Hash128BitKey);

void BM_MixInteger32(benchmark::State& state)
{
  uint32_t key = 1;
  for (auto _ : state)
    benchmark::DoNotOptimize(MixInteger32(key++));
}
BENCHMARK(BM_MixInteger32);

void BM_CRC32C320BitKey(benchmark::State& state)
{
  uint64_t key[5] = {1, 2, 3, 4, 5};
  for (auto _ : state)
  {
    ++key[0];
    // sizeof sees the array, not a pointer: five words of 8 bytes, 40 in all.
    benchmark::DoNotOptimize(CRC32C(0, key, sizeof key));
  }
}
BENCHMARK(BM_CRC32C320BitKey);

void BM_SuperFastHash(benchmark::State& state)
{
  const auto data = Data(size_t(state.range(0)));
  for (auto _ : state)
    benchmark::DoNotOptimize(SuperFastHash(data.data(), int32_t(data.size())));
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SuperFastHash)->Arg(16)->Arg(256);

} // namespace
