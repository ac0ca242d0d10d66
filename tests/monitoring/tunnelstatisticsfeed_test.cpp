#include "monitoring/tunnelstatisticsfeed.h"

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
          std::string_view Value) {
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

} // namespace
} // namespace corvalin::test
