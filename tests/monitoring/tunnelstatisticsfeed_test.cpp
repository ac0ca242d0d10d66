/*
 * Exercises the feed that walks a tunnel list and hands each statistic to a callback as kind,
 * object, item, key and value. The cases pin the order of the rows, what is left out while another
 * thread holds a lock, and which values go out when a memory is passed along. The last case uses
 * the full, unfiltered feed as the reference for the filtered one.
 */
#include "monitoring/tunnelstatisticsfeed.h"

#include "tests/support/capturelog.h"
#include "tunnels/tunnel.h"
#include "tunnels/tunnelchannel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace corvalin::test
{
namespace
{

// One callback call, kept for comparison. Item is empty for a tunnel's own values and names the
// channel otherwise.
struct TPosted
{
  int32_t Kind;
  std::string Object, Item, Key, Value;
};

// Runs the feed without a filter, so every value comes out, and checks that the returned count
// equals the number of callback calls.
std::vector<TPosted> Feed(const TTunnelList& List)
{
  std::vector<TPosted> Out;
  const int32_t Count = PostTunnelStatistics(
      List,
      [&](int32_t Kind, std::string_view Object, std::string_view Item, std::string_view Key,
          std::string_view Value) {
        // Copies the texts, because a string_view doesn't keep its characters alive after the
        // callback returns.
        Out.push_back({Kind, std::string(Object), std::string(Item), std::string(Key), std::string(Value)});
      });
  EXPECT_EQ(Count, int32_t(Out.size()));
  return Out;
}

TEST(TunnelStatisticsFeed, SevenTunnelKeysThenSixPerChannelInOrder)
{
  TCaptureLog Log;
  TTunnelList List{TTunnelEnvironment{}};
  List.Loaded();
  // A tunnel without channels still posts its seven values.
  auto& Bare = *static_cast<TTunnel*>(List.AddNewItem("bare", true));
  auto& Hub = *static_cast<TTunnel*>(List.AddNewItem("hub", true));
  (void)Bare;
  auto& DSL = *static_cast<TTunnelChannel*>(Hub.GetTunnelChannelList()->AddNewItem("dsl", true));
  Hub.GetTunnelChannelList()->AddNewItem("lte", true);
  Hub.SetConnectedChannels(2);
  DSL.SetMaxBandwidthToWAN(20000);
  DSL.SetMaxBandwidthFromWAN(50000);

  const std::vector<TPosted> Posted = Feed(List);
  // Rows 0 to 6 are "bare", 7 to 13 "hub", 14 to 19 "dsl" and 20 to 25 "lte".
  ASSERT_EQ(Posted.size(), 7u + 7u + 2u * 6u);
  // Keys are posted URL-encoded: + is a space, %28 and %29 are parentheses and %2F is a slash.
  const char* const TunnelKeys[] = {
      "Connected+Channels",
      "Current+Total+Channel+Bandwidth+to+WAN+%28KBit%2Fs%29",
      "Current+Total+Channel+Bandwidth+from+WAN+%28KBit%2Fs%29",
      "Total+Channel+Bandwidth+to+WAN+%28KBit%2Fs%29",
      "Total+Channel+Bandwidth+from+WAN+%28KBit%2Fs%29",
      "Fastest+Channel+Bandwidth+to+WAN+%28KBit%2Fs%29",
      "Fastest+Channel+Bandwidth+from+WAN+%28KBit%2Fs%29",
  };
  const char* const ChannelKeys[] = {
      "Maximum+allowed+bandwidth+to+WAN+%28KBit%2Fs%29",
      "Maximum+allowed+bandwidth+from+WAN+%28KBit%2Fs%29",
      "Current+bandwidth+to+WAN+%28KBit%2Fs%29",
      "Current+bandwidth+from+WAN+%28KBit%2Fs%29",
      "Current+latency+%28ms%29",
      "Packet+loss+%28percent%29",
  };
  for (size_t I = 0; I < 7; ++I)
  {
    EXPECT_EQ(Posted[I].Kind, TunnelStatisticsKind);
    EXPECT_EQ(Posted[I].Object, "bare");
    EXPECT_EQ(Posted[I].Item, "");
    EXPECT_EQ(Posted[I].Key, TunnelKeys[I]);
    EXPECT_EQ(Posted[7 + I].Object, "hub");
    EXPECT_EQ(Posted[7 + I].Key, TunnelKeys[I]);
  }
  EXPECT_EQ(Posted[7].Value, "2");
  for (size_t Channel = 0; Channel < 2; ++Channel)
    for (size_t I = 0; I < 6; ++I)
    {
      // The third value of "lte" is row 14 + 1 * 6 + 2 = 22.
      const TPosted& Row = Posted[14 + Channel * 6 + I];
      EXPECT_EQ(Row.Kind, ChannelStatisticsKind);
      EXPECT_EQ(Row.Object, "hub");
      EXPECT_EQ(Row.Item, Channel == 0 ? "dsl" : "lte");
      EXPECT_EQ(Row.Key, ChannelKeys[I]);
    }
  EXPECT_EQ(Posted[14].Value, "20000");
  EXPECT_EQ(Posted[15].Value, "50000");
}

TEST(TunnelStatisticsFeed, ABusyListSkipsTheRunOrTheChannels)
{
  TCaptureLog Log;
  TTunnelList List{TTunnelEnvironment{}};
  List.Loaded();
  auto& Hub = *static_cast<TTunnel*>(List.AddNewItem("hub", true));
  Hub.GetTunnelChannelList()->AddNewItem("dsl", true);

  // Locks are re-entrant: another thread must hold them.
  auto HeldElsewhere = [&](const TConfigurableCollection& Busy)
  {
    std::vector<TPosted> Posted;
    std::atomic<bool> Held{false}, Done{false};
    std::thread Holder(
        [&]
        {
          Busy.Lock();
          Held = true;
          while (!Done)
            std::this_thread::yield();
          Busy.Unlock();
        });
    // Without this wait the feed could run before the holder has the lock.
    while (!Held)
      std::this_thread::yield();
    Posted = Feed(List);
    // Set only after the feed has returned, so the lock was held for the whole run.
    Done = true;
    Holder.join();
    return Posted.size();
  };
  EXPECT_EQ(HeldElsewhere(List), 0u);
  // Only the channel list is busy: the tunnel's seven values still go out and the six of "dsl" are
  // skipped.
  EXPECT_EQ(HeldElsewhere(*Hub.GetTunnelChannelList()), 7u);
  EXPECT_EQ(Feed(List).size(), 13u) << "both locks were released";
}

// Runs of the feed with a memory against what the memory promises, worked
// out from the full feed: a value goes out when its name is new or its value
// differs from the last run's, every value of a watched tunnel, and nothing
// is kept of the names a run no longer met. Between runs the lists change
// under the memory: channels come, go and are renamed in the middle of a
// list, tunnels are renamed, figures move.
TEST(TunnelStatisticsFeed, AMemorySendsWhatChangedWhateverTheListsDid)
{
  TCaptureLog Log;
  TTunnelEnvironment Environment;
  // Sleeps requested through the environment return at once, which keeps 600 steps quick.
  Environment.Sleep = [](int32_t) {};
  TTunnelList List{Environment};
  List.Loaded();
  // The fixed seed and the plain modulo in Pick give the same steps at every run, so a failing
  // step number can be reproduced.
  std::mt19937 Random(40);
  // Gives 0 to N - 1. N must not be 0, hence the Count check before a channel is picked.
  const auto Pick = [&](int32_t N) { return int32_t(Random() % uint32_t(N)); };
  // Steps rename tunnels but delete none, so these pointers serve for the whole test.
  std::vector<TTunnel*> Tunnels;
  for (int32_t T = 0; T < 4; ++T)
  {
    Tunnels.push_back(static_cast<TTunnel*>(List.AddNewItem("t" + std::to_string(T), true)));
    for (int32_t C = 0; C < 3; ++C)
      Tunnels.back()->GetTunnelChannelList()->AddNewItem("c" + std::to_string(C), true);
  }
  // Numbers every new name, so an added or renamed object never takes a name used before.
  int32_t Serial = 0;
  TStatisticsFeedMemory Memory;
  std::string WatchedTunnel;
  // The lambda reads WatchedTunnel by reference, so a change made in a step applies to that step's
  // run.
  const TStatisticsFeedFilter Filter{&Memory,
                                     [&](std::string_view Object) { return Object == WatchedTunnel; }};
  using TName = std::tuple<int32_t, std::string, std::string, std::string>;
  // The test's own model of the memory: each value of the previous full feed under its full name.
  std::map<TName, std::string> Last;
  int32_t Renamed = 0, Dropped = 0, Added = 0;
  for (int32_t Step = 0; Step < 600; ++Step)
  {
    TTunnel& Tunnel = *Tunnels[size_t(Pick(int32_t(Tunnels.size())))];
    TTunnelChannelList& Channels = *Tunnel.GetTunnelChannelList();
    const int32_t Count = Channels.Count();
    auto* Channel = Count > 0 ? static_cast<TTunnelChannel*>(Channels.GetItem(Pick(Count))) : nullptr;
    switch (Pick(10))
    {
    case 0:
      if (Channel != nullptr)
      {
        // A copy, since the name is needed for both calls and the second one deletes the channel.
        const std::string Name = Channel->GetChannelName();
        Channels.DeleteItem(Name, true); // disables
        Channels.DeleteItem(Name, true);
        ++Dropped;
      }
      break;
    case 1:
      if (Count < 5)
      {
        Channels.AddNewItem("n" + std::to_string(++Serial), true);
        ++Added;
      }
      break;
    case 2:
      if (Channel != nullptr)
      {
        Channel->SetChannelName("r" + std::to_string(++Serial));
        ++Renamed;
      }
      break;
    case 3:
      Tunnel.SetTunnelName("T" + std::to_string(++Serial));
      ++Renamed;
      break;
    case 4:
      // Watches this tunnel one time in three and otherwise clears the watch.
      WatchedTunnel = Pick(3) == 0 ? Tunnel.GetObjectName() : "";
      break;
    default:
      // Figures come from three values only, so many steps set what was already there and the feed
      // has to hold it back.
      Tunnel.SetConnectedChannels(Pick(3));
      if (Channel != nullptr)
      {
        Channel->SetMaxBandwidthToWAN(uint32_t(Pick(3)) * 1000);
        Channel->SetLatency(uint32_t(Pick(3)) * 10);
      }
      break;
    }
    std::vector<TPosted> Expected;
    std::map<TName, std::string> Now;
    size_t Objects = 0;
    // The full feed runs first and without the memory, so it can't disturb what the filtered run
    // compares against.
    for (const TPosted& Row : Feed(List))
    {
      const TName Name{Row.Kind, Row.Object, Row.Item, Row.Key};
      const auto Before = Last.find(Name);
      if (Before == Last.end() || Before->second != Row.Value || Row.Object == WatchedTunnel)
        Expected.push_back(Row);
      Now[Name] = Row.Value;
      // Counts one key per tunnel and one per channel, so the sum is the number of objects: 4
      // tunnels with 3 channels each make 16.
      Objects += Row.Key == "Connected+Channels" || Row.Key == "Current+latency+%28ms%29" ? 1 : 0;
    }
    // Replaces the model instead of merging into it: a name missing from this run counts as new if
    // it returns.
    Last = std::move(Now);
    std::vector<TPosted> Posted;
    PostTunnelStatistics(
        List,
        [&](int32_t Kind, std::string_view Object, std::string_view Item, std::string_view Key,
            std::string_view Value) {
          Posted.push_back(
              {Kind, std::string(Object), std::string(Item), std::string(Key), std::string(Value)});
        },
        Filter);
    // Stops on a size mismatch, which keeps Expected[I] in range below.
    ASSERT_EQ(Posted.size(), Expected.size()) << "step " << Step;
    for (size_t I = 0; I < Posted.size(); ++I)
      ASSERT_TRUE(std::tie(Posted[I].Kind, Posted[I].Object, Posted[I].Item, Posted[I].Key,
                           Posted[I].Value) == std::tie(Expected[I].Kind, Expected[I].Object,
                                                        Expected[I].Item, Expected[I].Key, Expected[I].Value))
          << "step " << Step << ", row " << I << ": " << Posted[I].Object << "." << Posted[I].Item << "."
          << Posted[I].Key;
    ASSERT_EQ(Memory.Size(), Objects) << "step " << Step << ": the names of gone objects are kept";
  }
  // Guards against a run that passes because the random steps hardly renamed, deleted or added
  // anything.
  EXPECT_GT(Renamed, 50);
  EXPECT_GT(Dropped, 20);
  EXPECT_GT(Added, 20);
}

} // namespace
} // namespace corvalin::test
