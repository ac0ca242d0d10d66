// The per-packet checksum over typical packet sizes.
#include "foundation/internetchecksum.h"

#include <benchmark/benchmark.h>

#include <vector>

using namespace corvalin;

namespace
{

// Checksums the same constant-filled buffer on every pass; it is built before the loop, so its
// allocation stays out of the timing.
void BM_InternetChecksum(benchmark::State& State)
{
  std::vector<uint8_t> Data(static_cast<size_t>(State.range(0)), 0x5A);
  for (auto _ : State)
    benchmark::DoNotOptimize(InternetChecksum(Data.data(), static_cast<int32_t>(Data.size()), 0));
  // Iterations times packet size, so throughput can be compared across sizes.
  State.SetBytesProcessed(int64_t(State.iterations()) * State.range(0));
}
BENCHMARK(BM_InternetChecksum)->Arg(20)->Arg(64)->Arg(576)->Arg(1500);

} // namespace
