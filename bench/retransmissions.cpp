// Nanoseconds per piece that a reliable flow's sender spends on its copies in
// steady state: each 1400-byte piece is kept (written once into its copy),
// and every 32 pieces an acknowledgement record moves the base up so that
// WINDOW pieces stay unacknowledged, as a transfer with that many packets in
// flight does. Copies below the base leave as the schedule meets them. Slices
// 1 keeps whole packets; 3 keeps three slices per sequence number.
#include "bonding/ackrecord.h"
#include "bonding/retransmissionmanager.h"
#include "stillclock.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace
{

using namespace corvalin;

// Args: pieces in flight, slices per sequence number.
void BM_KeepAndAcknowledge(benchmark::State& State)
{
  const uint32_t Window = uint32_t(State.range(0));
  const uint32_t Slices = uint32_t(State.range(1));
  benchmarks::TStillClock Clock;
  TPacketMemoryCacheManagers Pools(0, 0);
  TRetransmissionManager Manager(&Pools, Clock);
  std::vector<uint8_t> Piece(1400, 0x5A);
  std::vector<uint8_t> Output(1400);
  uint8_t Record[AckRecordHeadBytes] = {};
  uint32_t Seq = 1;
  uint32_t Slice = 0;
  uint64_t Kept = 0;
  for (auto _ : State)
  {
    uint8_t* Copy = Manager.Reserve(uint32_t(Piece.size()), Seq, Slice);
    if (Copy != nullptr)
    {
      std::memcpy(Copy, Piece.data(), Piece.size());
      benchmark::DoNotOptimize(Manager.Settle(Output.data()));
      ++Kept;
    }
    if (++Slice == Slices)
    {
      Slice = 0;
      ++Seq;
      if (Seq % 32 == 0 && Seq * Slices > Window)
      {
        PutLE32(Record + 4, Seq - Window / Slices);
        TAckRecordView View;
        if (ReadAckRecord(Record, sizeof Record, View))
          Manager.ProcessAckRecord(View);
      }
    }
  }
  if (Kept != uint64_t(State.iterations()))
    State.SkipWithError("a piece was not kept");
  State.counters["copies"] = double(Manager.CopyCount());
  State.counters["pushed out"] = double(Manager.PushedOut());
  State.SetItemsProcessed(int64_t(State.iterations()));
}
BENCHMARK(BM_KeepAndAcknowledge)
    ->ArgNames({"window", "slices"})
    ->Args({64, 1})
    ->Args({3000, 1})
    ->Args({4500, 3});

} // namespace

BENCHMARK_MAIN();
