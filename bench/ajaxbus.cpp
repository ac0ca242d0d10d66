// The AJAX message bus under load: 100 message sessions with 10 instances
// each; every round posts Fragments fragments to each of the 1000 instances
// and then lets every session poll until its queues are empty. The baseline
// does the same routing with std::deque queues under one std::mutex: a name
// table to the listeners' queues, the same item text, the same 100-item
// polls. Items/s counts fragments posted and collected.
#include "foundation/logentry.h"
#include "webui/ajaxmessagehandler.h"

#include <benchmark/benchmark.h>

#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace
{

constexpr int Sessions = 100;
constexpr int InstancesPerSession = 10;
constexpr size_t PollCap = 100;

// No log records: the polls carry fragments only.
class TNoHistory : public corvalin::TAjaxLogHistory
{
public:
  void CopySince(std::vector<corvalin::TLogEntry>& List, int64_t) const override { List.clear(); }
};

std::string SessionName(int S)
{
  return "session" + std::to_string(S);
}

std::string InstanceName(int S, int I)
{
  return "TMP" + std::to_string(S * InstancesPerSession + I);
}

const std::string PostedText = "\"progress\": 42, \"text\": \"line of tool output\"";

// One round per iteration: Fragments posts to every instance, then every
// session polls until it gets nothing.
template <typename TBus>
void RunRounds(benchmark::State& state, TBus& Bus)
{
  const int Fragments = static_cast<int>(state.range(0));
  std::vector<std::string> Items;
  int64_t Collected = 0;
  for (auto _ : state)
  {
    for (int F = 0; F < Fragments; ++F)
      for (int S = 0; S < Sessions; ++S)
        for (int I = 0; I < InstancesPerSession; ++I)
          Bus.Post(S, I, PostedText);
    for (int S = 0; S < Sessions; ++S)
    {
      do
      {
        Items.clear();
        Bus.Fetch(S, Items);
        Collected += static_cast<int64_t>(Items.size());
      } while (!Items.empty());
    }
  }
  if (Collected != int64_t{Fragments} * Sessions * InstancesPerSession * state.iterations())
    state.SkipWithError("fragments lost");
  state.SetItemsProcessed(Collected);
}

// The bus as the web side uses it: names and session ids as texts.
class TBusAdapter
{
public:
  TBusAdapter() : FBus(corvalin::TClockSource::Real(), corvalin::TRandomSource::Real(), FHistory, false)
  {
    for (int S = 0; S < Sessions; ++S)
    {
      FSessionIDs.push_back(SessionName(S));
      for (int I = 0; I < InstancesPerSession; ++I)
      {
        FNames.push_back(InstanceName(S, I));
        FBus.AttachInstance(FSessionIDs.back(), FNames.back());
      }
    }
  }
  void Post(int S, int I, const std::string& Text)
  {
    FBus.PostMessage(FNames[static_cast<size_t>(S * InstancesPerSession + I)], Text);
  }
  void Fetch(int S, std::vector<std::string>& Items)
  {
    FBus.FetchMessages(FSessionIDs[static_cast<size_t>(S)], Items);
  }

private:
  TNoHistory FHistory;
  corvalin::TAjaxMessageHandler FBus;
  std::vector<std::string> FNames;
  std::vector<std::string> FSessionIDs;
};

void BM_AjaxBus(benchmark::State& state)
{
  TBusAdapter Bus;
  RunRounds(state, Bus);
}
BENCHMARK(BM_AjaxBus)->Arg(1)->Arg(10)->Arg(100);

// The baseline: the same routing and item text over std::deque under a mutex.
class TDequeBus
{
public:
  struct TInstance
  {
    std::string Name;
    std::deque<std::string> Queue;
  };
  struct TSession
  {
    std::vector<TInstance> Instances;
  };

  TDequeBus()
  {
    for (int S = 0; S < Sessions; ++S)
      for (int I = 0; I < InstancesPerSession; ++I)
      {
        FNames.push_back(InstanceName(S, I));
        FSessions[S].Instances.push_back({FNames.back(), {}});
      }
    // The instances no longer move from here on.
    for (auto& [S, Session] : FSessions)
      for (TInstance& Instance : Session.Instances)
        FListeners[Instance.Name].push_back(&Instance);
  }
  void Post(int S, int I, const std::string& Text)
  {
    Post(FNames[static_cast<size_t>(S * InstancesPerSession + I)], Text);
  }
  void Post(const std::string& Name, const std::string& Fragment)
  {
    std::lock_guard<std::mutex> Guard(FLock);
    auto It = FListeners.find(Name);
    if (It == FListeners.end())
      return;
    for (TInstance* Instance : It->second)
      Instance->Queue.push_back(Fragment);
  }
  void Fetch(int S, std::vector<std::string>& Items)
  {
    std::lock_guard<std::mutex> Guard(FLock);
    for (TInstance& Instance : FSessions[S].Instances)
    {
      while (!Instance.Queue.empty())
      {
        std::string Item = "{ \"instance\": \"" + Instance.Name + "\", " + Instance.Queue.front() + "}";
        Instance.Queue.pop_front();
        Items.push_back(std::move(Item));
        if (Items.size() > PollCap)
          break;
      }
    }
  }

private:
  std::mutex FLock;
  std::unordered_map<int, TSession> FSessions;
  std::unordered_map<std::string, std::vector<TInstance*>> FListeners;
  std::vector<std::string> FNames;
};

void BM_DequeUnderMutex(benchmark::State& state)
{
  TDequeBus Bus;
  RunRounds(state, Bus);
}
BENCHMARK(BM_DequeUnderMutex)->Arg(1)->Arg(10)->Arg(100);

} // namespace
