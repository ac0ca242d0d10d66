// Publish to delivery on a shared list: a record published, handed to every
// subscriber's queue by one manager run, taken by the subscribers, deleted
// and recycled again. Runs are made inline so that the figure is the work per
// record, not the tasklet interval.
#include "foundation/sharedlistclient.h"
#include "foundation/sharedlistmanager.h"
#include "foundation/sharedmessageclient.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace
{

using namespace corvalin;

// The shape of the routing rules list.
constexpr uint32_t ItemSize = 72;
constexpr uint32_t PoolSize = 4096;

struct TRig
{
  explicit TRig(int Subscribers) : Publisher(&Manager)
  {
    for (int i = 0; i < Subscribers; ++i)
    {
      auto client = std::make_unique<TSharedListClient>(&Manager, false);
      // Nobody runs the manager but this thread: answer the subscription by
      // hand while the client waits on a helper thread.
      Subscribe(*client);
      List.push_back(std::move(client));
    }
  }
  void Subscribe(TSharedListClient& Client)
  {
    std::atomic<bool> done{false};
    std::thread waiter(
        [&]
        {
          Client.Subscribe();
          done = true;
        });
    while (!done)
      Manager.ProcessRequests();
    waiter.join();
  }
  void Deliver()
  {
    Manager.ProcessRequests();
    for (auto& client : List)
      client->ProcessIncoming();
  }

  TSharedListManager Manager{ItemSize, PoolSize, "Bench"};
  TSharedMessageClient Publisher;
  std::vector<std::unique_ptr<TSharedListClient>> List;
};

void BM_SharedListPublishDeliverDelete(benchmark::State& state)
{
  TRig rig(int(state.range(0)));
  for (auto _ : state)
  {
    int32_t id;
    void* data = rig.Publisher.NewItem(id);
    std::memset(data, 1, ItemSize);
    rig.Publisher.PublishItem(id);
    rig.Deliver();
    rig.Publisher.DeleteItem(id);
    rig.Deliver();
    rig.Manager.ProcessRequests(); // the releases recycle the record
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_SharedListPublishDeliverDelete)->Arg(1)->Arg(2);

void BM_SharedListBatchOf64(benchmark::State& state)
{
  TRig rig(int(state.range(0)));
  int32_t ids[64];
  for (auto _ : state)
  {
    for (int32_t& id : ids)
    {
      std::memset(rig.Publisher.NewItem(id), 2, ItemSize);
      rig.Publisher.QueuePublishItem(id);
    }
    rig.Publisher.FlushBatch();
    rig.Deliver();
    for (int32_t id : ids)
      rig.Publisher.QueueDeleteItem(id);
    rig.Publisher.FlushBatch();
    rig.Deliver();
    rig.Manager.ProcessRequests();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * 64);
}
BENCHMARK(BM_SharedListBatchOf64)->Arg(1)->Arg(2);

} // namespace
