#include "monitoring/tunnelstatisticsfeed.h"

#include "monitoring/tunnelstatsmessage.h"
#include "monitoring/tunnelstatswriter.h"
#include "tests/support/manualclock.h"

#include "tests/support/capturelog.h"
#include "tunnels/tunnel.h"
#include "tunnels/tunnelchannel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace corvalin::test
{
namespace
{

struct TPosted
{
  int32_t Kind;
  std::string Object, Item, Key, Value;
};

std::vector<TPosted> Feed(const TTunnelList& List)
{
  std::vector<TPosted> Out;
  const int32_t Count = PostTunnelStatistics(
      List,
      [&](int32_t Kind, std::string_view Object, std::string_view Item, std::string_view Key,
          std::string_view Value)
      {
        Out.push_back({Kind, std::string(Object), std::string(Item), std::string(Key), std::string(Value)});
        return true;
      });
  EXPECT_EQ(Count, int32_t(Out.size()));
  return Out;
}

TEST(TunnelStatisticsFeed, SevenTunnelKeysThenSixPerChannelInOrder)
{
  TCaptureLog Log;
  TTunnelList List{TTunnelEnvironment{}};
  List.Loaded();
  auto& Bare = *static_cast<TTunnel*>(List.AddNewItem("bare", true));
  auto& Hub = *static_cast<TTunnel*>(List.AddNewItem("hub", true));
  (void)Bare;
  auto& DSL = *static_cast<TTunnelChannel*>(Hub.GetTunnelChannelList()->AddNewItem("dsl", true));
  Hub.GetTunnelChannelList()->AddNewItem("lte", true);
  Hub.SetConnectedChannels(2);
  DSL.SetMaxBandwidthToWAN(20000);
  DSL.SetMaxBandwidthFromWAN(50000);

  const std::vector<TPosted> Posted = Feed(List);
  ASSERT_EQ(Posted.size(), 7u + 7u + 2u * 6u);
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
    while (!Held)
      std::this_thread::yield();
    Posted = Feed(List);
    Done = true;
    Holder.join();
    return Posted.size();
  };
  EXPECT_EQ(HeldElsewhere(List), 0u);
  EXPECT_EQ(HeldElsewhere(*Hub.GetTunnelChannelList()), 7u);
  EXPECT_EQ(Feed(List).size(), 13u) << "both locks were released";
}

TEST(TunnelStatisticsFeed, RefusedPostsAreSkippedAndTheRestStillTried)
{
  TCaptureLog Log;
  TTunnelList List{TTunnelEnvironment{}};
  List.Loaded();
  auto& Hub = *static_cast<TTunnel*>(List.AddNewItem("hub", true));
  Hub.GetTunnelChannelList()->AddNewItem("dsl", true);
  List.AddNewItem("spare", true);

  // Every post is tried, whatever was refused before it: the last tunnel of
  // a long list is not the one always left out.
  int32_t Calls = 0;
  std::vector<std::string> Taken;
  const int32_t Posted = PostTunnelStatistics(
      List,
      [&](int32_t, std::string_view Object, std::string_view, std::string_view, std::string_view)
      {
        if (++Calls % 2)
          return false;
        Taken.emplace_back(Object);
        return true;
      });
  EXPECT_EQ(Calls, 7 + 6 + 7);
  EXPECT_EQ(Posted, 10);
  EXPECT_EQ(Taken.back(), "spare");
}

// Real time, but a wait for a free block only moves the clock by its bound.
class TInstantWaits : public TManualClock
{
public:
  bool WaitForData(TCustomLockedThreadPointerQueue&, uint32_t Ms) const override
  {
    ++Waits;
    Advance(Ms);
    return false;
  }
  mutable std::atomic<int32_t> Waits{0};
};

TEST(TunnelStatisticsFeed, ARunWaitsForTheWriterWithinItsBudgetOnly)
{
  TInstantWaits Clock;
  // Not started: nothing frees the blocks.
  TTunnelStatsOutputV2Writer Writer(Clock, TRandomSource::Real());
  const TStatisticsPost Post = StatisticsWriterPost(Writer, Clock, 20);
  for (int32_t I = 0; I < TTunnelStatsOutputV2Writer::FreeBuffers; ++I)
    ASSERT_TRUE(Post(skValue, "tun", "", "Key", "1"));
  EXPECT_EQ(Clock.Waits.load(), 0);
  const int64_t Start = Clock.Milliseconds();
  EXPECT_FALSE(Post(skValue, "tun", "", "Key", "2"));
  EXPECT_FALSE(Post(skValue, "tun", "", "Key", "3"));
  EXPECT_FALSE(Post(skValue, "tun", "", "Key", "4"));
  EXPECT_EQ(Clock.Waits.load(), 1) << "only the first refused post waited, and only what the budget left";
  EXPECT_LE(Clock.Milliseconds() - Start, 20);
  EXPECT_EQ(Writer.SkippedMessages(), 3u);
  EXPECT_EQ(Writer.LostMessages(), 0u);

  // The next run has a budget of its own.
  const TStatisticsPost Next = StatisticsWriterPost(Writer, Clock, 20);
  EXPECT_FALSE(Next(skValue, "tun", "", "Key", "5"));
  EXPECT_EQ(Clock.Waits.load(), 2);
}

} // namespace
} // namespace corvalin::test
