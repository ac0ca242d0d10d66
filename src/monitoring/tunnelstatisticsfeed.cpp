#include "monitoring/tunnelstatisticsfeed.h"

#include "monitoring/tunnelstatswriter.h"
#include "tunnels/customtunnel.h"
#include "tunnels/tunnelchannel.h"

#include <string>

namespace corvalin
{

namespace
{

void PostTunnel(const TCustomTunnel& Tunnel, const std::string& Name, const TStatisticsPost& Post,
                int32_t& Count)
{
  const std::pair<const char*, int64_t> Rows[] = {
      {"Connected+Channels", Tunnel.GetConnectedChannels()},
      {"Current+Total+Channel+Bandwidth+to+WAN+%28KBit%2Fs%29", Tunnel.GetCurrentTotalToWAN()},
      {"Current+Total+Channel+Bandwidth+from+WAN+%28KBit%2Fs%29", Tunnel.GetCurrentTotalFromWAN()},
      {"Total+Channel+Bandwidth+to+WAN+%28KBit%2Fs%29", Tunnel.GetTotalChannelBandwidthToWAN()},
      {"Total+Channel+Bandwidth+from+WAN+%28KBit%2Fs%29", Tunnel.GetTotalChannelBandwidthFromWAN()},
      {"Fastest+Channel+Bandwidth+to+WAN+%28KBit%2Fs%29", Tunnel.GetFastestChannelBandwidthToWAN()},
      {"Fastest+Channel+Bandwidth+from+WAN+%28KBit%2Fs%29", Tunnel.GetFastestChannelBandwidthFromWAN()},
  };
  for (const auto& [Key, Value] : Rows)
  {
    if (Post(TunnelStatisticsKind, Name, "", Key, std::to_string(Value)))
      ++Count;
  }
}

void PostChannel(const TTunnelChannel& Channel, const std::string& Tunnel, const TStatisticsPost& Post,
                 int32_t& Count)
{
  const std::string Name = Channel.GetObjectName();
  const std::pair<const char*, int64_t> Rows[] = {
      {"Maximum+allowed+bandwidth+to+WAN+%28KBit%2Fs%29", Channel.GetMaxBandwidthToWAN()},
      {"Maximum+allowed+bandwidth+from+WAN+%28KBit%2Fs%29", Channel.GetMaxBandwidthFromWAN()},
      {"Current+bandwidth+to+WAN+%28KBit%2Fs%29", Channel.GetCurrentBandwidthToWAN()},
      {"Current+bandwidth+from+WAN+%28KBit%2Fs%29", Channel.GetCurrentBandwidthFromWAN()},
      {"Current+latency+%28ms%29", Channel.GetLatency()},
      {"Packet+loss+%28percent%29", Channel.GetPacketLoss()},
  };
  for (const auto& [Key, Value] : Rows)
  {
    if (Post(ChannelStatisticsKind, Tunnel, Name, Key, std::to_string(Value)))
      ++Count;
  }
}

} // namespace

TStatisticsPost StatisticsWriterPost(TTunnelStatsOutputV2Writer& Writer, const TClockSource& Clock,
                                     uint32_t WaitBudgetMs)
{
  const int64_t Deadline = Clock.Milliseconds() + WaitBudgetMs;
  return [&Writer, &Clock, Deadline](int32_t Kind, std::string_view Object, std::string_view Item,
                                     std::string_view Key, std::string_view Value)
  {
    const int64_t Left = Deadline - Clock.Milliseconds();
    return Writer.PostMessageWithin(Kind, Object, Item, Key, Value, Left > 0 ? uint32_t(Left) : 0);
  };
}

int32_t PostTunnelStatistics(const TCustomTunnelList& Tunnels, const TStatisticsPost& Post)
{
  int32_t Count = 0;
  TTryIteration TunnelsLock(Tunnels);
  if (!TunnelsLock.Locked())
    return 0;
  for (TConfigurableCollectionItem* Item = TunnelsLock.First(); Item; Item = Tunnels.GetNext(Item))
  {
    const auto& Tunnel = *static_cast<const TCustomTunnel*>(Item);
    const std::string Name = Tunnel.GetObjectName();
    PostTunnel(Tunnel, Name, Post, Count);
    const TTunnelChannelList& Channels = *Tunnel.GetTunnelChannelList();
    TTryIteration ChannelsLock(Channels);
    if (!ChannelsLock.Locked())
      continue;
    for (TConfigurableCollectionItem* ChannelItem = ChannelsLock.First(); ChannelItem;
         ChannelItem = Channels.GetNext(ChannelItem))
      PostChannel(*static_cast<const TTunnelChannel*>(ChannelItem), Name, Post, Count);
  }
  return Count;
}

} // namespace corvalin
