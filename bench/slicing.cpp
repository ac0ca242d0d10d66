// Slicing a 1400-byte packet (with XOR or P/Q parity) and reassembling it in
// the reorder heap from its pieces, with one slice lost where parity allows,
// beside a plain 1400-byte copy and a malloc/free pair in the same run.
#include "bonding/packetslicer.h"
#include "bonding/redundantpacketheap.h"
#include "foundation/dictionarymemorycachemanagers.h"
#include "stillclock.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace
{

using namespace corvalin;

// Builds an IPv4 packet with a 20-byte header, protocol 17 (UDP) and a total length of 1400. Bytes
// 24 and 25 hold the UDP length, 0x0564 = 1380, which is 1400 less the IP header. These lengths
// must be changed along with the packet size.
std::vector<uint8_t> Packet()
{
  std::vector<uint8_t> P(1400);
  for (size_t I = 0; I < P.size(); ++I)
    P[I] = uint8_t(I * 7);
  const uint8_t Header[20] = {0x45, 0, 1400 >> 8, 1400 & 0xFF, 0, 1, 0x40, 0, 64, 17,
                              0,    0, 10,        0,           0, 1, 10,   0, 0,  2};
  std::memcpy(P.data(), Header, 20);
  P[24] = 0x05;
  P[25] = 0x64;
  return P;
}

TTunnelHeader DataHeader(uint32_t Seq)
{
  TTunnelHeader H;
  H.HasFlowID = true;
  H.FlowID = 1;
  H.HasSequence = true;
  H.Sequence = Seq;
  return H;
}

// Args: data slices, parity slices.
void BM_SlicePacket(benchmark::State& State)
{
  std::vector<uint8_t> P = Packet();
  TPacketBuffer B{};
  B.L3 = P.data();
  B.Size = uint32_t(P.size());
  TPacketSlicers Slicer;
  std::vector<uint8_t> Out(4096);
  for (auto _ : State)
  {
    // The header, Count and Length start afresh each round, so nothing the call writes back
    // carries over into the next one.
    TTunnelHeader H = DataHeader(0);
    uint32_t Count = uint32_t(State.range(0)), Length = 0;
    benchmark::DoNotOptimize(
        Slicer.SlicePacket(B, H, Count, uint32_t(State.range(1)), Out.data(), uint32_t(Out.size()), Length));
    benchmark::ClobberMemory();
  }
  State.SetBytesProcessed(int64_t(State.iterations()) * 1400);
}

// Args: data slices, parity slices; the first data slice is lost when
// parity can rebuild it.
void BM_Reassemble(benchmark::State& State)
{
  std::vector<uint8_t> P = Packet();
  TPacketBuffer B{};
  B.L3 = P.data();
  B.Size = uint32_t(P.size());
  TPacketSlicers Slicer;
  const uint32_t Parity = uint32_t(State.range(1));
  std::vector<uint8_t> Out(4096);
  TTunnelHeader H = DataHeader(0);
  uint32_t Count = uint32_t(State.range(0)), Length = 0;
  // Slicing happens once, outside the timing. The slices lie back to back in Out, Length bytes
  // apart, with the parity slices after the data slices.
  Slicer.SlicePacket(B, H, Count, Parity, Out.data(), uint32_t(Out.size()), Length);
  std::vector<TTunnelHeader> Headers(Count + Parity);
  std::vector<uint32_t> HeaderLengths(Count + Parity);
  // The returned header length marks where the slice's payload begins; the parsed header is kept
  // so that the loop needn't decode it again.
  for (uint32_t I = 0; I < Count + Parity; ++I)
    HeaderLengths[I] = ReadTunnelHeader(Out.data() + I * Length, Headers[I]);

  // The heap is given pointers to these pools, so they are declared first and thus destroyed after
  // it.
  TPacketMemoryCacheManagers Pools(0, 0);
  TFragmentedPacketMemoryCacheManagers Fragments;
  TDictionaryMemoryCacheManagers Dictionaries;
  benchmarks::TStillClock Clock;
  TRedundantPacketHeap Heap(&Pools, &Fragments, &Dictionaries, Clock);
  uint32_t Seq = 0;
  for (auto _ : State)
  {
    // With parity, slice 0 is left out: for 4 data and 2 parity slices, pieces 1 to 5 arrive and
    // the first data slice must be rebuilt. Without parity all pieces are needed, so the loop
    // starts at 0.
    for (uint32_t I = Parity > 0 ? 1 : 0; I < Count + Parity; ++I)
    {
      // Only the parsed header gets the new number, which turns the same payload bytes into the
      // next packet of the flow.
      Headers[I].Sequence = Seq;
      Heap.ReceiveTunnelPacket(Headers[I], Out.data() + I * Length + HeaderLengths[I],
                               Length - HeaderLengths[I]);
    }
    TPacketBuffer* Rebuilt = Heap.PopDeliverable();
    if (Rebuilt == nullptr)
    {
      State.SkipWithError("not rebuilt");
      return;
    }
    // Each popped packet goes back to the pool, so that a long run doesn't use up more memory with
    // every round.
    Pools.FreePacket(Rebuilt, 0);
    ++Seq;
  }
  // Counts the original packet and not the slices, so the rates for different parity compare
  // directly with the plain copy.
  State.SetBytesProcessed(int64_t(State.iterations()) * 1400);
}

void BM_CopyBaseline(benchmark::State& State)
{
  std::vector<uint8_t> P = Packet(), Out(1400);
  for (auto _ : State)
  {
    std::memcpy(Out.data(), P.data(), 1400);
    benchmark::ClobberMemory();
  }
  State.SetBytesProcessed(int64_t(State.iterations()) * 1400);
}

void BM_MallocFreeBaseline(benchmark::State& State)
{
  for (auto _ : State)
  {
    void* P = std::malloc(1400 + 248);
    // Letting the pointer escape keeps the compiler from removing the malloc/free pair altogether.
    benchmark::DoNotOptimize(P);
    std::free(P);
  }
}

BENCHMARK(BM_CopyBaseline);
BENCHMARK(BM_MallocFreeBaseline);
BENCHMARK(BM_SlicePacket)->Args({2, 0})->Args({2, 1})->Args({4, 2})->Args({14, 2});
BENCHMARK(BM_Reassemble)->Args({2, 0})->Args({2, 1})->Args({4, 2})->Args({14, 2});

} // namespace
