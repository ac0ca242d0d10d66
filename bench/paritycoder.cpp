// P/Q parity of one packet's slices: encode and two-block rebuild of our
// coder beside ISA-L's pq_gen (same field and generator) in the same run.
// ISA-L wants 32-byte multiples, so both also run at 1408 bytes.
#include "bonding/rscoder.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#ifdef CORVALIN_HAVE_ISAL
#include <isa-l/raid.h>
#endif

namespace
{

struct TBlocks
{
  TBlocks(int32_t N, int32_t Size)
  {
    Storage = static_cast<uint8_t*>(std::aligned_alloc(64, size_t(N + 2) * size_t(Size + 64)));
    for (int32_t I = 0; I < N + 2; ++I)
    {
      uint8_t* B = Storage + size_t(I) * size_t(Size + 64);
      for (int32_t J = 0; J < Size; ++J)
        B[J] = uint8_t(I * 31 + J * 7);
      Pointers.push_back(B);
      Coder.SetBlock(I, B);
    }
    Coder.SetBlockCount(N + 2);
    Coder.SetBlockSize(Size);
  }
  ~TBlocks() { std::free(Storage); }
  uint8_t* Storage;
  std::vector<void*> Pointers;
  corvalin::TRSCoder Coder;
};

void SetBytes(benchmark::State& State, int32_t N, int32_t Size)
{
  State.SetBytesProcessed(int64_t(State.iterations()) * N * Size);
}

void BM_ComputePQ(benchmark::State& State)
{
  const int32_t N = int32_t(State.range(0)), Size = int32_t(State.range(1));
  TBlocks B(N, Size);
  for (auto _ : State)
  {
    B.Coder.ComputePQ();
    benchmark::ClobberMemory();
  }
  SetBytes(State, N, Size);
}

// Args: data blocks, block size, the two lost blocks.
void BM_Recover(benchmark::State& State)
{
  const int32_t N = int32_t(State.range(0)), Size = int32_t(State.range(1));
  TBlocks B(N, Size);
  B.Coder.ComputePQ();
  for (auto _ : State)
  {
    B.Coder.Recover(int32_t(State.range(2)), int32_t(State.range(3)));
    benchmark::ClobberMemory();
  }
  SetBytes(State, N, Size);
}

#ifdef CORVALIN_HAVE_ISAL
void BM_IsalPqGen(benchmark::State& State)
{
  const int32_t N = int32_t(State.range(0)), Size = int32_t(State.range(1));
  TBlocks B(N, Size);
  for (auto _ : State)
  {
    pq_gen(N + 2, Size, B.Pointers.data());
    benchmark::ClobberMemory();
  }
  SetBytes(State, N, Size);
}
BENCHMARK(BM_IsalPqGen)->Args({2, 1408})->Args({4, 1408})->Args({14, 1408});
#endif

BENCHMARK(BM_ComputePQ)
    ->Args({2, 1400})
    ->Args({4, 1400})
    ->Args({14, 1400})
    ->Args({2, 1408})
    ->Args({4, 1408})
    ->Args({14, 1408});
// Two data blocks lost, then a data block and P.
BENCHMARK(BM_Recover)->Args({2, 1400, 0, 1})->Args({4, 1400, 0, 3})->Args({14, 1400, 0, 13});
BENCHMARK(BM_Recover)->Args({4, 1400, 1, 4})->Args({14, 1400, 1, 14});

} // namespace
