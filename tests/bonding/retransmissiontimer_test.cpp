// The timer of senders with retransmission copies against a plain sorted
// model: random schedules, earlier and later times, removals and pops must
// give the senders back in time order, each at most once.
#include "bonding/retransmissiontimer.h"

#include "bonding/bondingflowsender.h"
#include "foundation/dictionarymemorycachemanagers.h"
#include "tests/support/manualclock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <random>
#include <vector>

namespace corvalin
{
namespace
{

TEST(RetransmissionTimer, SendersComeBackInTimeOrderAndOnlyOnce)
{
  TPacketMemoryCacheManagers Pools{0, 0};
  TDictionaryMemoryCacheManagers Dictionaries;
  TPayloadCodecs Codecs;
  TMemoryCacheManager Copies(sizeof(TRetransmissionManager), 16);
  TManualClock Clock;
  std::atomic<uint32_t> Tick{0};
  const TFlowSenderContext Context{&Pools, &Dictionaries, &Codecs, &Copies, &Clock, &Tick};
  std::vector<std::unique_ptr<TBondingFlowSender>> Senders;
  for (uint32_t I = 0; I < 64; ++I)
    Senders.push_back(std::make_unique<TBondingFlowSender>(Context, I, TFlowKeyRecord{}, 0));

  TRetransmissionTimer Timer;
  std::map<TBondingFlowSender*, uint64_t> Model; // the time each sender is due
  std::mt19937 Random(38);
  uint64_t Now = 0;
  for (int32_t Step = 0; Step < 20000; ++Step)
  {
    TBondingFlowSender* S = Senders[Random() % Senders.size()].get();
    switch (Random() % 4)
    {
    case 0:
    case 1:
    {
      const uint64_t At = Now + Random() % 200;
      Timer.Schedule(S, At);
      auto [It, Added] = Model.emplace(S, At);
      if (!Added && At < It->second)
        It->second = At; // a later time never postpones an earlier one
      break;
    }
    case 2:
      Timer.Remove(S);
      Model.erase(S);
      break;
    default:
    {
      Now += Random() % 20;
      while (TBondingFlowSender* Due = Timer.PopDue(Now))
      {
        auto It = Model.find(Due);
        ASSERT_NE(It, Model.end()) << "popped twice or never scheduled";
        ASSERT_LE(It->second, Now);
        for (const auto& [Other, At] : Model)
          ASSERT_GE(At, It->second) << "an earlier sender was left behind";
        Model.erase(It);
      }
      for (const auto& [Other, At] : Model)
        ASSERT_GT(At, Now) << "a due sender was not popped";
      break;
    }
    }
    ASSERT_EQ(Timer.Count(), int32_t(Model.size()));
    for (const auto& Sender : Senders)
      ASSERT_EQ(Timer.Contains(Sender.get()), Model.count(Sender.get()) == 1);
  }
}

} // namespace
} // namespace corvalin
