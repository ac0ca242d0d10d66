/*
 * Walks the tunnels and their channels once per call and hands their figures to the Post callback
 * as text. PostTunnel and PostChannel collect an object's figures into a small table, and PostRows
 * decides row by row what goes out by comparing with the memory. With a memory, a run is framed by
 * BeginRun and EndRun, and each object met between them claims its entry through Rows; that claim
 * is what keeps the entry from being erased at the end.
 */
#include "monitoring/tunnelstatisticsfeed.h"

#include "tunnels/customtunnel.h"
#include "tunnels/tunnelchannel.h"

#include <string>

namespace corvalin
{

namespace
{

// Posts the rows that must go: all of them without a memory or while
// watched, else those that changed since the memory's value.
template <size_t N>
void PostRows(const std::pair<const char*, int64_t> (&Rows)[N], int32_t Kind, const std::string& Object,
              std::string_view Item, const TStatisticsPost& Post, TStatisticsFeedMemory::TRows* Memory,
              bool All, int32_t& Count)
{
  static_assert(N <= TStatisticsFeedMemory::MaxRows);
  for (size_t I = 0; I < N; ++I)
  {
    const int64_t Value = Rows[I].second;
    if (Memory != nullptr)
    {
      const uint32_t Bit = 1u << I;
      // The Known bit is needed because Values starts at zero: without it, a first figure of 0
      // would look unchanged and never be sent.
      const bool Same = (Memory->Known & Bit) != 0 && Memory->Values[I] == Value;
      // Stored even when the row is posted only because the tunnel is watched, so that once
      // watching ends the comparison is with the value sent last.
      Memory->Values[I] = Value;
      Memory->Known |= Bit;
      if (Same && !All)
        continue;
    }
    Post(Kind, Object, Item, Rows[I].first, std::to_string(Value));
    ++Count;
  }
}

void PostTunnel(const TCustomTunnel& Tunnel, const std::string& Name, const TStatisticsPost& Post,
                TStatisticsFeedMemory::TRows* Memory, bool All, int32_t& Count)
{
  // A row's position is its slot in the memory, so each figure has to keep its place from one run
  // to the next.
  const std::pair<const char*, int64_t> Rows[] = {
      {"Connected+Channels", Tunnel.GetConnectedChannels()},
      {"Current+Total+Channel+Bandwidth+to+WAN+%28KBit%2Fs%29", Tunnel.GetCurrentTotalToWAN()},
      {"Current+Total+Channel+Bandwidth+from+WAN+%28KBit%2Fs%29", Tunnel.GetCurrentTotalFromWAN()},
      {"Total+Channel+Bandwidth+to+WAN+%28KBit%2Fs%29", Tunnel.GetTotalChannelBandwidthToWAN()},
      {"Total+Channel+Bandwidth+from+WAN+%28KBit%2Fs%29", Tunnel.GetTotalChannelBandwidthFromWAN()},
      {"Fastest+Channel+Bandwidth+to+WAN+%28KBit%2Fs%29", Tunnel.GetFastestChannelBandwidthToWAN()},
      {"Fastest+Channel+Bandwidth+from+WAN+%28KBit%2Fs%29", Tunnel.GetFastestChannelBandwidthFromWAN()},
  };
  PostRows(Rows, TunnelStatisticsKind, Name, "", Post, Memory, All, Count);
}

void PostChannel(const TTunnelChannel& Channel, const std::string& Tunnel, const std::string& Name,
                 const TStatisticsPost& Post, TStatisticsFeedMemory::TRows* Memory, bool All, int32_t& Count)
{
  const std::pair<const char*, int64_t> Rows[] = {
      {"Maximum+allowed+bandwidth+to+WAN+%28KBit%2Fs%29", Channel.GetMaxBandwidthToWAN()},
      {"Maximum+allowed+bandwidth+from+WAN+%28KBit%2Fs%29", Channel.GetMaxBandwidthFromWAN()},
      {"Current+bandwidth+to+WAN+%28KBit%2Fs%29", Channel.GetCurrentBandwidthToWAN()},
      {"Current+bandwidth+from+WAN+%28KBit%2Fs%29", Channel.GetCurrentBandwidthFromWAN()},
      {"Current+latency+%28ms%29", Channel.GetLatency()},
      {"Packet+loss+%28percent%29", Channel.GetPacketLoss()},
  };
  PostRows(Rows, ChannelStatisticsKind, Tunnel, Name, Post, Memory, All, Count);
}

} // namespace

TStatisticsFeedMemory::TRows& TStatisticsFeedMemory::Rows(std::string_view Object, std::string_view Item)
{
  // A NUL never appears in an object's name: the key cannot be ambiguous.
  FKey.assign(Object).push_back('\0');
  FKey.append(Item);
  // If the last run met A, B, C and this one meets A, C, place 1 still holds B. The key differs,
  // so C is looked up in the map and takes place 1; the old C at place 2 is cut off by EndRun.
  TEntries::value_type* Entry = FPlace < FOrder.size() ? FOrder[FPlace] : nullptr;
  if (Entry == nullptr || Entry->first != FKey)
  {
    auto Found = FEntries.find(FKey);
    if (Found == FEntries.end())
      Found = FEntries.emplace(FKey, TRows{}).first;
    Entry = &*Found;
    if (FPlace < FOrder.size())
      FOrder[FPlace] = Entry;
    else
      FOrder.push_back(Entry);
  }
  ++FPlace;
  // Counts an entry once per run even if it is asked for again, so that FMet can be compared with
  // the map's size. A new entry has Run 0, which differs from FRun after the first BeginRun.
  if (Entry->second.Run != FRun)
  {
    Entry->second.Run = FRun;
    ++FMet;
  }
  return Entry->second;
}

void TStatisticsFeedMemory::EndRun()
{
  // The places past this run's may hold entries erased below.
  FOrder.resize(FPlace);
  // Each entry met is in the map and was counted once, so equal numbers mean that none is stale.
  if (FMet == FEntries.size())
    return;
  // After the resize FOrder points only to entries of this run, so erasing the others leaves no
  // dangling pointer in it.
  std::erase_if(FEntries, [this](const auto& Entry) { return Entry.second.Run != FRun; });
}

int32_t PostTunnelStatistics(const TCustomTunnelList& Tunnels, const TStatisticsPost& Post,
                             const TStatisticsFeedFilter& Filter)
{
  int32_t Count = 0;
  TTryIteration TunnelsLock(Tunnels);
  // Leaves before BeginRun, so a skipped run keeps the memory as it was and the next one compares
  // with the values posted last.
  if (!TunnelsLock.Locked())
    return 0;
  TStatisticsFeedMemory* Memory = Filter.Memory;
  if (Memory != nullptr)
    Memory->BeginRun();
  bool ChannelsSkipped = false;
  for (TConfigurableCollectionItem* Item = TunnelsLock.First(); Item; Item = Tunnels.GetNext(Item))
  {
    const auto& Tunnel = *static_cast<const TCustomTunnel*>(Item);
    const std::string Name = Tunnel.GetObjectName();
    // Without a Watched function no tunnel counts as watched, and only changed figures go out.
    const bool All = Memory == nullptr || (Filter.Watched && Filter.Watched(Name));
    PostTunnel(Tunnel, Name, Post, Memory != nullptr ? &Memory->Rows(Name, "") : nullptr, All, Count);
    const TTunnelChannelList& Channels = *Tunnel.GetTunnelChannelList();
    TTryIteration ChannelsLock(Channels);
    if (!ChannelsLock.Locked())
    {
      // The tunnel's own figures have already been posted; only its channels are left out of this
      // run.
      ChannelsSkipped = true;
      continue;
    }
    for (TConfigurableCollectionItem* ChannelItem = ChannelsLock.First(); ChannelItem;
         ChannelItem = Channels.GetNext(ChannelItem))
    {
      const auto& Channel = *static_cast<const TTunnelChannel*>(ChannelItem);
      const std::string ChannelName = Channel.GetObjectName();
      PostChannel(Channel, Name, ChannelName, Post,
                  Memory != nullptr ? &Memory->Rows(Name, ChannelName) : nullptr, All, Count);
    }
  }
  // A skipped channel list would lose its channels' entries: they stay
  // until a run meets them again.
  if (Memory != nullptr && !ChannelsSkipped)
    Memory->EndRun();
  return Count;
}

} // namespace corvalin
