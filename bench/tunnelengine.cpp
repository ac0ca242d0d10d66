// Packets per second along the whole tunnel road of the bonding engine: the
// routing decision's enqueue, the class queues, the egress scheduler and
// flow senders, the channel connections (socket pairs), the channel stream
// reading, the flow receivers and the packet sink of the peer; one flow and
// 1000 flows, unreliable and reliable. Beside it, in the same run, a plain
// socket pair carrying the same packets with one write and one read each.
#include "tests/bonding/enginepeers.h"

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace
{

using namespace corvalin;
using namespace corvalin::test;

constexpr uint32_t Batch = 64;
constexpr size_t Payload = 512;

std::vector<std::vector<uint8_t>> Packets(int64_t Flows, bool Reliable)
{
  std::vector<std::vector<uint8_t>> All;
  for (int64_t F = 0; F < Flows; ++F)
    All.push_back(SequencedPacket(Reliable, uint16_t(10000 + F), uint32_t(F), Payload));
  return All;
}

void BM_TunnelEngineRoad(benchmark::State& State)
{
  const int64_t Flows = State.range(0);
  const bool Reliable = State.range(1) != 0;
  // Channels fast enough that credit never holds the road up.
  TEnginePeers Peers(pmNone, 2, 10000000);
  Peers.B.Sink.Record = false;
  const auto Bytes = Packets(Flows, Reliable);
  size_t Next = 0;
  uint64_t Sent = 0;
  for (auto _ : State)
  {
    for (uint32_t I = 0; I < Batch; ++I)
    {
      if (Peers.A.Send(Bytes[Next]))
        ++Sent;
      Next = Next + 1 == Bytes.size() ? 0 : Next + 1;
    }
    for (int32_t Steps = 0; Peers.B.Sink.Count < Sent && Steps < 1000; ++Steps)
      Peers.Step();
  }
  State.SetItemsProcessed(int64_t(Peers.B.Sink.Count));
  State.counters["lost"] = double(Sent - Peers.B.Sink.Count);
}
BENCHMARK(BM_TunnelEngineRoad)
    ->ArgNames({"flows", "reliable"})
    ->Args({1, 0})
    ->Args({1000, 0})
    ->Args({1, 1})
    ->Args({1000, 1});

// The same packets through a bare socket pair: one send and one receive per
// packet, batch by batch.
void BM_SocketPairBaseline(benchmark::State& State)
{
  int Pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, Pair) != 0)
  {
    State.SkipWithError("socketpair");
    return;
  }
  const auto Bytes = Packets(State.range(0), false);
  std::vector<uint8_t> In(65536);
  size_t Next = 0;
  uint64_t Moved = 0;
  for (auto _ : State)
  {
    size_t Written = 0;
    for (uint32_t I = 0; I < Batch; ++I)
    {
      const auto& P = Bytes[Next];
      Next = Next + 1 == Bytes.size() ? 0 : Next + 1;
      if (send(Pair[0], P.data(), P.size(), MSG_DONTWAIT) == ssize_t(P.size()))
        Written += P.size();
      if (recv(Pair[1], In.data(), P.size(), MSG_DONTWAIT) > 0)
        ++Moved;
    }
    benchmark::DoNotOptimize(Written);
  }
  State.SetItemsProcessed(int64_t(Moved));
  close(Pair[0]);
  close(Pair[1]);
}
BENCHMARK(BM_SocketPairBaseline)->ArgNames({"flows"})->Arg(1)->Arg(1000);

} // namespace
