// The bonding engine's per-packet structures beside a baseline measured in the
// same run:
// - heap reorder of 64 channels (pop the best, push it back re-scored) beside
//   std::priority_queue doing the same on scores;
// - WRED admission of one packet (EnqueuePacket and the dequeue that keeps
//   the queue level) beside a malloc/free pair;
// - the thread packet queue, one thread pushing and another popping, beside
//   the bare locked waitable queue of the foundation.
#include "bonding/channeltotals.h"
#include "bonding/connectedtunnelinterface.h"
#include "bonding/connectedtunnelinterfacegroup.h"
#include "bonding/packetflow.h"
#include "bonding/threadpacketqueue.h"
#include "routingcore/packetbuffer.h"
#include "routingcore/packetpools.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <queue>
#include <thread>
#include <vector>

namespace
{

using namespace corvalin;

struct TChannels
{
  // Each channel holds a bare pointer to its state. The states are declared first and so destroyed
  // last, and the unique_ptrs keep both kinds of object at fixed addresses while the vectors grow.
  std::vector<std::unique_ptr<TTunnelChannelState>> States;
  std::vector<std::unique_ptr<TConnectedTunnelInterface>> Channels;
  TChannelTotals Totals;
  TChannels()
  {
    std::vector<TConnectedTunnelInterface*> list;
    for (int i = 0; i < 64; ++i)
    {
      States.push_back(std::make_unique<TTunnelChannelState>());
      // The product is taken before the remainder, which gives 64 different values from 1000 to
      // 1888: channel 24 gets 1000 + 888, channel 25 gets 1000 + 925 % 900 = 1025.
      States.back()->CreditedBandwidthToWAN = 1000 + i * 37 % 900;
      // Only seven costs for 64 channels, so nine or ten channels share each one and cost alone
      // cannot rank them.
      States.back()->Cost = i % 7;
      Channels.push_back(std::make_unique<TConnectedTunnelInterface>(States.back().get(), nullptr));
      Channels.back()->Active = true;
      Channels.back()->Cost = i % 7;
      list.push_back(Channels.back().get());
    }
    Totals.Update(list.data(), 64);
  }
};

void BM_ChannelHeapReorder64(benchmark::State& State)
{
  TChannels set;
  TChannelPriorityQueue heap(set.Totals);
  // The criteria are in place before the first push, so that all channels enter the heap under the
  // same ranking: cost first, then bandwidth.
  heap.Criteria[0] = opCost;
  heap.Criteria[1] = opBandwidth;
  for (auto& c : set.Channels)
    heap.PushChannel(c.get());
  for (auto _ : State)
  {
    // The channel popped goes straight back, so the heap holds 64 entries at the start of every
    // round.
    TConnectedTunnelInterface* best = heap.PopChannel();
    heap.PushChannel(best);
    benchmark::DoNotOptimize(best);
  }
}
BENCHMARK(BM_ChannelHeapReorder64);

void BM_Baseline_StdPriorityQueue64(benchmark::State& State)
{
  std::priority_queue<std::pair<uint32_t, uint64_t>> heap;
  // The multiplication wraps at 32 bits and scatters the scores over 0 to 64999; i = 1 gives
  // 30761.
  for (uint32_t i = 0; i < 64; ++i)
    heap.push({i * 2654435761u % 65000, 0});
  uint64_t counter = 0;
  for (auto _ : State)
  {
    auto top = heap.top();
    heap.pop();
    // Pairs compare by their first member, so the counter decides only between equal scores.
    top.second = ++counter;
    heap.push(top);
    benchmark::DoNotOptimize(top);
  }
}
BENCHMARK(BM_Baseline_StdPriorityQueue64);

// A fixed source with a single class. The lock calls do nothing because one thread uses it here,
// and the constant change counter reports that the settings stay as they were.
struct TOneClass : TTrafficClassSource
{
  TTrafficClassSettings Settings;
  TOneClass()
  {
    // The same number appears in FindClass and in the flows' TrafficClassID below; the three have
    // to agree.
    Settings.ClassID = 10;
    Settings.ModerateQueue = true;
  }
  bool TryLockFirst() override { return true; }
  void Unlock() override {}
  uint32_t ChangeCounter() const override { return 1; }
  int32_t Count() const override { return 1; }
  const TTrafficClassSettings& Item(int32_t) const override { return Settings; }
};

// Eight flows keep about 100 packets queued: each admitted packet is matched
// by one dequeue, so the averaged fill and the flow shares stay in play.
void BM_WREDAdmission(benchmark::State& State)
{
  TPacketMemoryCacheManagers pools(16, 32);
  TOneClass classes;
  TConnectedTunnelInterfaceGroup group(&pools, 1, "bench", 100, 0, &classes);
  TTrafficClassRecord* record = group.FindClass(10);
  TPacketFlow flows[8] = {};
  for (auto& f : flows)
  {
    f.TrafficClassID = 10;
    f.Direction = 1;
  }
  std::vector<TPacketBuffer*> packets;
  for (int i = 0; i < 256; ++i)
  {
    packets.push_back(pools.AllocPacket(1400, 0));
    packets.back()->Size = 1400;
  }
  size_t next = 0;
  for (int i = 0; i < 100; ++i)
    group.EnqueuePacket(&flows[i % 8], packets[next++]);
  uint32_t i = 0;
  int64_t refused = 0;
  for (auto _ : State)
  {
    TPacketBuffer* p = packets[next];
    if (group.EnqueuePacket(&flows[++i % 8], p))
      next = (next + 1) % packets.size();
    else
      ++refused;
    if (TPacketBuffer* out = record->Lan.Pop())
      packets[(next + packets.size() - 1) % packets.size()] = out;
    // Nothing else in this loop takes entries from the ready queue, so it is emptied in every
    // round.
    while (group.ReadyClasses().Pop() != nullptr)
    {
    }
  }
  // This is the total over all iterations, not a share, so it has to be read against the iteration
  // count.
  State.counters["refused"] = double(refused);
  while (record->Lan.Pop() != nullptr)
  {
  }
  for (auto* p : packets)
    pools.FreePacket(p, 0);
}
BENCHMARK(BM_WREDAdmission);

void BM_Baseline_MallocFree1400(benchmark::State& State)
{
  for (auto _ : State)
  {
    void* p = std::malloc(1400 + 248);
    benchmark::DoNotOptimize(p);
    std::free(p);
  }
}
BENCHMARK(BM_Baseline_MallocFree1400);

// The calling thread pops while a second thread pushes, and Push and Pop hide the different method
// names of the two queues, so both run through the same loop. Starting and joining the thread
// falls within the timed part, spread over 4096 packets.
template <typename TQueue, typename TPush, typename TPop>
void CrossThread(benchmark::State& State, TQueue& Queue, TPush Push, TPop Pop)
{
  constexpr int batch = 4096;
  // Being static, the buffers outlive the call, and the queues are handed only pointers to them.
  static TPacketBuffer packets[batch];
  for (auto& p : packets)
    p.Size = 1000;
  for (auto _ : State)
  {
    std::thread pusher(
        [&]
        {
          for (auto& p : packets)
            Push(Queue, &p);
        });
    for (int n = 0; n < batch; ++n)
      benchmark::DoNotOptimize(Pop(Queue));
    // The join ends this round's pushes before the next round hands out the same buffers again; a
    // std::thread destroyed while still joinable would also end the program.
    pusher.join();
  }
  State.SetItemsProcessed(State.iterations() * batch);
}

void BM_ThreadPacketQueueCrossThread(benchmark::State& State)
{
  TThreadPacketQueue queue(1024, 100, 10);
  CrossThread(
      State, queue, [](TThreadPacketQueue& Q, TPacketBuffer* P) { Q.PushPacket(P); },
      [](TThreadPacketQueue& Q) { return Q.PopPacketWait(1000); });
}
// Wall time is the measure because the pushing thread's work and the popping thread's waits do not
// show in the CPU time of the benchmark thread.
BENCHMARK(BM_ThreadPacketQueueCrossThread)->UseRealTime();

void BM_Baseline_WaitableQueueCrossThread(benchmark::State& State)
{
  TWaitableThreadPointerQueue queue(10);
  CrossThread(
      State, queue, [](TWaitableThreadPointerQueue& Q, TPacketBuffer* P) { Q.Push(P); },
      [](TWaitableThreadPointerQueue& Q) { return Q.PopWait(1000); });
}
BENCHMARK(BM_Baseline_WaitableQueueCrossThread)->UseRealTime();

} // namespace
