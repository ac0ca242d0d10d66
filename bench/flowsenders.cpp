// Packets per second of one core through a flow sender and the peer's flow
// receiver (encode, slice with no parity, XOR or P/Q, rebuild, reorder,
// deliver) for one flow and for 1000 flows of 1400-byte UDP packets, beside
// a malloc + 1400-byte copy + free and a std::unordered_map lookup among
// 1000 keys in the same run.
#include "bonding/receivingflowidmanager.h"
#include "bonding/sendingflowidmanager.h"
#include "foundation/dictionarymemorycachemanagers.h"
#include "routingcore/flowkey.h"
#include "routingcore/packetparsing.h"
#include "stillclock.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <vector>

namespace
{

using namespace corvalin;

std::vector<uint8_t> UDPPacket(uint16_t Port)
{
  std::vector<uint8_t> P(1400);
  for (size_t I = 28; I < P.size(); ++I)
    P[I] = uint8_t(I * 7);
  const uint8_t Header[28] = {0x45, 0, 1400 >> 8, 1400 & 0xFF, 0, 1, 0x40, 0, 64, 17, 0,    0,    10, 0,
                              0,    1, 10,        0,           0, 2, 0,    0, 0,  53, 0x05, 0x64, 0,  0};
  std::memcpy(P.data(), Header, 28);
  // Network byte order: port 1000 is stored as 0x03, 0xE8.
  P[20] = uint8_t(Port >> 8);
  P[21] = uint8_t(Port);
  return P;
}

// Args: flows, data slices, parity slices.
void BM_SendAndReceive(benchmark::State& State)
{
  const uint32_t Flows = uint32_t(State.range(0));
  const uint32_t Slices = uint32_t(State.range(1));
  const uint32_t Parity = uint32_t(State.range(2));
  benchmarks::TStillClock Clock;
  // Nothing here advances the tick, so it reads 10 throughout. The sender and receiver get its
  // address and those of the pools, and are declared after them so that they are destroyed first.
  std::atomic<uint32_t> Tick{10};
  TPacketMemoryCacheManagers Pools(0, 0);
  TFragmentedPacketMemoryCacheManagers Fragments;
  TDictionaryMemoryCacheManagers Dictionaries;
  TPayloadCodecs Codecs;
  TSendingFlowIDManager Sender(&Pools, &Dictionaries, &Codecs, Clock, &Tick);
  TReceivingFlowIDManager Receiver(0, &Pools, &Fragments, &Dictionaries, Clock, &Tick);
  std::vector<std::vector<uint8_t>> Packets;
  for (uint32_t F = 0; F < Flows; ++F)
    Packets.push_back(UDPPacket(uint16_t(1000 + F)));
  std::vector<uint8_t> Output(65536);
  uint32_t Flow = 0;
  uint64_t Delivered = 0;
  for (auto _ : State)
  {
    const std::vector<uint8_t>& Bytes = Packets[Flow];
    // Flows take turns: with 1000 of them, a flow sends again only after the other 999.
    Flow = Flow + 1 == Flows ? 0 : Flow + 1;
    TPacketBuffer* P = Pools.AllocPacket(uint32_t(Bytes.size()), 1);
    P->L3 = P->Data() + 28;
    std::memcpy(P->L3, Bytes.data(), Bytes.size());
    P->Size = uint32_t(Bytes.size());
    // L4 is not set here but is needed for the key, so the headers must be parsed before
    // BuildFlowKey. The key in turn must be in place before the sender is looked up.
    ParsePacketHeaders(P, false, 0);
    BuildFlowKey(P->L3, P->L4, P->Hash, 0, P->Size);
    TBondingFlowSender* S;
    bool IsNew;
    Sender.GetOrCreateSender(P, false, 0, S, IsNew);
    uint32_t Count = Slices, PieceLength = 0;
    S->EncodePacket(P, Count, Count > 1 ? Parity : 0, false, 0, Output.data(), uint32_t(Output.size()),
                    PieceLength);
    // The encoded pieces are in Output, so the packet can go back to the pool before they are
    // received.
    Pools.FreePacket(P, 0);
    // Three data and two parity slices make five pieces, of which the loop below passes on pieces
    // 1 to 4.
    const uint32_t Pieces = Count + (Count > 1 ? Parity : 0);
    TTunnelHeader H;
    // With parity the first data slice stays lost and is rebuilt.
    for (uint32_t I = Parity > 0 ? 1 : 0; I < Pieces; ++I)
    {
      // The pieces lie PieceLength apart, each with its tunnel header in front; HL is what must be
      // skipped to reach the slice.
      const uint8_t* Piece = Output.data() + I * PieceLength;
      const uint32_t HL = ReadTunnelHeader(Piece, H);
      Receiver.ReceiveSlice(H, Piece + HL, PieceLength - HL);
    }
    // H still holds the last header read, and all pieces of this round belong to one flow. Each
    // packet popped must be returned to the pool.
    while (TPacketBuffer* D = Receiver.PopDeliverablePacket(H.FlowID))
    {
      ++Delivered;
      Pools.FreePacket(D, 0);
    }
  }
  // One packet goes in per iteration, so exactly one must come out; a failed rebuild shows up
  // here.
  if (Delivered != uint64_t(State.iterations()))
    State.SkipWithError("packets were lost");
  State.SetItemsProcessed(int64_t(State.iterations()));
}
// Parity needs more than one data slice: with a single one no parity is made, yet the loop would
// still skip piece 0 and deliver nothing.
BENCHMARK(BM_SendAndReceive)
    ->ArgNames({"flows", "slices", "parity"})
    ->Args({1, 1, 0})
    ->Args({1, 3, 1})
    ->Args({1, 3, 2})
    ->Args({1000, 1, 0})
    ->Args({1000, 3, 1})
    ->Args({1000, 3, 2});

void BM_Baseline_MallocCopyFree(benchmark::State& State)
{
  const std::vector<uint8_t> Bytes = UDPPacket(1);
  for (auto _ : State)
  {
    // The 248 extra bytes leave 124 before the copy and 124 after it.
    void* Block = std::malloc(Bytes.size() + 248);
    std::memcpy(static_cast<uint8_t*>(Block) + 124, Bytes.data(), Bytes.size());
    benchmark::DoNotOptimize(Block);
    std::free(Block);
  }
  State.SetItemsProcessed(int64_t(State.iterations()));
}
BENCHMARK(BM_Baseline_MallocCopyFree);

void BM_Baseline_UnorderedMapLookup1000(benchmark::State& State)
{
  std::unordered_map<uint64_t, uint32_t> Map;
  // The odd multiplier keeps the 1000 keys distinct and spreads them over 64 bits. The timed loop
  // repeats the formula, so each lookup is a hit.
  for (uint32_t I = 0; I < 1000; ++I)
    Map[uint64_t(I) * 0x9E3779B97F4A7C15ull] = I;
  uint32_t I = 0;
  for (auto _ : State)
  {
    benchmark::DoNotOptimize(Map.find(uint64_t(I) * 0x9E3779B97F4A7C15ull));
    I = I + 1 == 1000 ? 0 : I + 1;
  }
  State.SetItemsProcessed(int64_t(State.iterations()));
}
BENCHMARK(BM_Baseline_UnorderedMapLookup1000);

} // namespace

BENCHMARK_MAIN();
