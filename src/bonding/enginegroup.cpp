/*
 * Ties one joined tunnel to the bonding engine: it builds the class source, flow senders and
 * receivers around a bonding group and mirrors each connection as a channel object that the group
 * points into. Tick copies the tunnel's channel records, VLANs, classes and rules into that state,
 * while FollowSilentChannels reacts between ticks when a connection stops answering. Both work on
 * the same Active flags: a refresh sets them from status, and a silent channel is taken out again
 * as long as another one answers. Channels must be removed from the bonding group before their
 * objects are freed. AtRest and Resting read the same counters to tell the engine when the group
 * can be passed over.
 */
#include "bonding/enginegroup.h"

#include "bonding/activegroups.h"
#include "bonding/configuredtrafficclasses.h"
#include "bonding/creditedbandwidth.h"
#include "bonding/flowclassification.h"
#include "routingcore/channelconnection.h"
#include "routingcore/channeljoin.h"
#include "routingcore/channelside.h"
#include "tunnels/customtunnel.h"
#include "tunnels/tunnel.h"
#include "tunnels/tunnelchannel.h"

#include "foundation/log.h"

#include <algorithm>

namespace corvalin
{

namespace
{

// The classes of a tunnel without a QoS configuration of its own.
class TNoTrafficClasses : public TTrafficClassSource
{
public:
  bool TryLockFirst() override { return true; }
  void Unlock() override {}
  uint32_t ChangeCounter() const override { return 1; }
  int32_t Count() const override { return 0; }
  // Count is 0, so no index is valid; the same default settings come back whatever is asked for.
  const TTrafficClassSettings& Item(int32_t) const override { return FNone; }

private:
  TTrafficClassSettings FNone;
};

} // namespace

// Member order matters here. FClasses is declared before FBonding, which keeps a raw pointer to
// it, so the source outlives the group. FChannels is declared last, so the name lookup captured
// below may run only once the constructor body has begun; the class sync there still finds no
// channels.
TEngineTunnelGroup::TEngineTunnelGroup(TJoinedTunnelGroup& Joined, const TEngineGroupContext& Context)
    : TRoutingTargetGroup(Context.Engine), FJoined(Joined), FContext(Context), FTargetID(Joined.TargetID()),
      FDefaultVLAN(static_cast<uint16_t>(std::clamp(Joined.SegmentID, 0, 4095))),
      FTunnelName(Joined.TunnelName), FClasses(
                                          [&]() -> std::unique_ptr<TTrafficClassSource>
                                          {
                                            // A tunnel's own classes, a VPN client account's
                                            // shared ones.
                                            TCustomTunnel* tunnel = Joined.Tunnel();
                                            if (tunnel == nullptr || tunnel->GetTrafficClasses() == nullptr)
                                              return std::make_unique<TNoTrafficClasses>();
                                            // Excluded channels are found among the group's connected ones.
                                            return std::make_unique<TConfiguredTrafficClasses>(
                                                *tunnel->GetTrafficClasses(),
                                                [this](const std::string& Name) -> TTunnelChannelState*
                                                {
                                                  // The returned pointer refers into a heap-allocated
                                                  // TChannel, so it survives growth of the vector but
                                                  // not the removal of that channel.
                                                  for (auto& channel : FChannels)
                                                    if (channel->State.Name == Name)
                                                      return &channel->State;
                                                  return nullptr;
                                                });
                                          }()),
      FBonding(Context.Packets, FTargetID, FTunnelName, 0, 0, FClasses.get(), *Context.Random),
      FSenders(Context.Packets, Context.Dictionaries, Context.Codecs, *Context.Clock, Context.Tick),
      FReceivers(FDefaultVLAN, Context.Packets, Context.Fragments, Context.Dictionaries, *Context.Clock,
                 Context.Tick, *Context.Random)
{
  if (TCustomTunnel* tunnel = Joined.Tunnel())
    FRules = tunnel->GetTrafficRules();
  FBonding.SetMeterClock(Context.MeterClock);
  FBonding.PeerProtocolVersion = Joined.ProtocolVersion;
  RefreshVLANs();
  FBonding.SetTunnel(Joined.Tunnel());
  FBonding.SetFlowIDManagers(&FSenders, &FReceivers);
  FSenders.SetSegmentCarrier(this);
  FReceivers.SetStatistics(&FBonding.Statistics);
  FReceivers.SetFaultLogs(Context.Faults);
  FReceivers.SetLimits(Context.ReceiverLimits, Context.ReceiverBudget);
  FSenders.SetFaultLogs(Context.Faults);
  FSenders.SetPushedOutCounter(&FBonding.Statistics.PushedOut);
  FBonding.SetWakeListener(this);
  SyncTunnelSetting();
  FBonding.SyncTrafficClasses();
  if (FRules != nullptr)
    RefreshTrafficRules(FBonding, *FRules);
}

// Members are destroyed in reverse order, so FChannels would go before FBonding; emptying it here
// first keeps the group from holding pointers to freed channels.
TEngineTunnelGroup::~TEngineTunnelGroup()
{
  // The engine has taken the group off its list; the removals below wake
  // nothing.
  FBonding.SetWakeListener(nullptr);
  // The bonding group lets go of its channel objects before they go.
  const uint32_t now = FContext.Tick->load(std::memory_order_relaxed);
  while (!FChannels.empty())
  {
    FBonding.RemoveChannel(&FChannels.back()->Interface, now);
    FChannels.pop_back();
  }
}

void TEngineTunnelGroup::AddChannel(TChannelConnection& Connection)
{
  // Joining the same connection twice is harmless: the second call changes nothing.
  for (auto& channel : FChannels)
    if (channel->Connection == &Connection)
      return;
  auto channel = std::make_unique<TChannel>(Connection, *FContext.Side);
  if (Connection.Channel() != nullptr)
    channel->State.Name = channel->Interface.Name = Connection.Channel()->GetChannelName();
  // Filled in before the bonding group sees the channel, so that it is not added with default
  // bandwidth, cost and status.
  Refresh(*channel);
  // The new channel's seen count is 0, so a connection with a nonzero count needs a scan even if
  // the group's own count does not move.
  FSilenceScanDue = FSilenceScanDue || Connection.SilenceCount != 0;
  FBonding.AddChannel(&channel->Interface);
  FChannels.push_back(std::move(channel));
}

void TEngineTunnelGroup::RemoveChannel(TChannelConnection& Connection)
{
  for (auto it = FChannels.begin(); it != FChannels.end(); ++it)
    if ((*it)->Connection == &Connection)
    {
      // The tick tells the bonding group when the channel left; the object is erased only after
      // this call, since the group still uses it.
      FBonding.RemoveChannel(&(*it)->Interface, FContext.Tick->load(std::memory_order_relaxed));
      FChannels.erase(it);
      return;
    }
}

void TEngineTunnelGroup::Refresh(TChannel& Channel)
{
  TTunnelChannelState& state = Channel.State;
  TConnectedTunnelInterface& interface = Channel.Interface;
  const TTunnelChannel* record = Channel.Connection->Channel();
  if (record == nullptr)
  {
    // Without a record the channel stops carrying data, but its other figures keep their last
    // values.
    state.CarriesData = interface.Active = false;
    return;
  }
  const TChannelStatus status = record->GetStatus();
  // A channel rated too slow still counts as carrying data.
  state.CarriesData = status == csConnected || status == csConnectedTooSlow;
  state.Paced = TChannelSide::IsPaced(*Channel.Connection);
  state.LinkStability = interface.LinkStability = record->GetLinkStability();
  state.Cost = interface.Cost = record->GetCost();
  state.PacketLoss = interface.PacketLoss = record->GetPacketLoss();
  // The records hold unsigned figures and the state signed ones, so they are capped: 3000000000
  // becomes 2147483647 instead of a negative number.
  state.CreditedBandwidthToWAN = static_cast<int32_t>(std::min<uint32_t>(
      CreditedBandwidthKBit(record->GetMaxBandwidthToWAN(), Channel.Connection->EffectiveCapacityToWAN),
      INT32_MAX));
  state.SendingBandwidth =
      static_cast<int32_t>(std::min<uint32_t>(record->GetCurrentBandwidthToWAN(), INT32_MAX));
  state.ReceivingBandwidth =
      static_cast<int32_t>(std::min<uint32_t>(record->GetCurrentBandwidthFromWAN(), INT32_MAX));
  state.LatestLatency = static_cast<int32_t>(std::min<uint32_t>(record->GetLatency(), INT32_MAX));
  state.AverageLatency = record->GetSmoothedLatency();
  state.SpeedTestRunning = record->GetSpeedTestRunning();
  interface.Bandwidth = static_cast<uint32_t>(state.CreditedBandwidthToWAN);
  // A negative average is raised to 0 first, because casting -1 to unsigned would give a latency
  // of 4294967295.
  interface.Latency = static_cast<uint32_t>(std::max(state.AverageLatency, 0));
  // Silence is not considered here, so a refresh can reactivate a silent channel; Tick corrects
  // that afterwards.
  interface.Active = state.CarriesData && !Channel.Connection->Dropped;
}

// Reads the State.CarriesData left by the last Refresh, but Dropped and Silent live from the
// connection.
bool TEngineTunnelGroup::OthersAnswer(const TChannel& Except) const
{
  for (const auto& channel : FChannels)
    if (channel.get() != &Except && channel->State.CarriesData && !channel->Connection->Dropped &&
        !channel->Connection->Silent)
      return true;
  return false;
}

bool TEngineTunnelGroup::AtRest()
{
  // Group packets are counted before they are queued: bytes in means a
  // packet may be there.
  return FBonding.SweepQuiet && FBonding.ReadyClasses().IsEmpty() &&
         FBonding.BulkPackets().QueuedBytes() == 0 && FJoined.SilenceCount == FSeenSilenceCount &&
         !FSilenceScanDue && FReceivers.AckQueueCount() == 0 && FSenders.GetDueRetransmissionCount() == 0 &&
         FSenders.ExpeditedOwed() == 0;
}

bool TEngineTunnelGroup::Resting()
{
  return AtRest() && FSenders.PendingCount() == 0 && FReceivers.TimeoutQueueCount() == 0;
}

void TEngineTunnelGroup::SweepWoken()
{
  if (FContext.Active != nullptr)
    FContext.Active->Mark(*this);
}

uint32_t TEngineTunnelGroup::DoubtfulCarriers(uint64_t SinceMs) const
{
  uint32_t doubt = 0;
  // A channel with no recorded silence is excluded by the test for 0; otherwise a SinceMs of 0
  // would put every channel in doubt.
  for (const auto& channel : FChannels)
    if (channel->Connection->Silent || (channel->SilenceBeganMs != 0 && channel->SilenceBeganMs >= SinceMs))
      doubt |= channel->Interface.CarrierBit;
  return doubt;
}

void TEngineTunnelGroup::FollowSilentChannels()
{
  if (FJoined.SilenceCount == FSeenSilenceCount && !FSilenceScanDue)
    return;
  // Both triggers are cleared before the scan, so the next pass returns early unless the count
  // moves again or another channel joins with a silence behind it.
  FSeenSilenceCount = FJoined.SilenceCount;
  FSilenceScanDue = false;
  const uint64_t now = uint64_t(FContext.Clock->Milliseconds());
  for (auto& channel : FChannels)
  {
    const TChannelConnection& connection = *channel->Connection;
    if (connection.SilenceCount == channel->SeenSilenceCount)
      continue;
    channel->SeenSilenceCount = connection.SilenceCount;
    // Holds the time this pass noticed the change, and is set even if the connection answers again
    // by now. It is at least 1 because 0 means no silence.
    channel->SilenceBeganMs = std::max<uint64_t>(now, 1);
    // The only channel left keeps its traffic: it may be slow, not dead.
    if (!connection.Silent || !OthersAnswer(*channel))
      continue;
    TConnectedTunnelInterface& interface = channel->Interface;
    interface.Active = false;
    FBonding.WakeSweep();
    // The heaps were filled by an earlier sweep, so clearing Active alone would leave the channel
    // available to the classes until the next one.
    for (int32_t i = 0; i < FBonding.ClassCount(); ++i)
      FBonding.ClassAt(i)->Heap.RemoveChannel(&interface);
    // Only what the channels in doubt carried goes again, and of that only
    // what the peer cannot rebuild from the pieces the others carried.
    const uint32_t age = uint32_t(std::max(connection.UnconfirmedMs, 0));
    // With now at 10000 and the last confirmation 300 ms ago, channels whose silence began at 9800
    // are in doubt too, as the window starts at 9700. An age beyond the clock gives a window from
    // 0 instead of wrapping.
    const int32_t expedited =
        FSenders.ExpediteRetransmissions(age, DoubtfulCarriers(now > age ? now - age : 0));
    LogFmt(lsInformational, "[VPN] [", FTunnelName, "] [", interface.Name,
           "] The other channels carry this channel's traffic until it answers; ", expedited,
           " pieces sent since its last answer go out again");
  }
}

void TEngineTunnelGroup::RefreshVLANs()
{
  TCustomTunnel* tunnel = FJoined.Tunnel();
  if (tunnel == nullptr || tunnel->GetVLANsChangeCount() == FVLANsChangeCount)
    return;
  // When the lock is taken, the stored change count stays as it was, so the next tick tries again
  // and the old VLAN set remains in force meanwhile.
  TCustomTunnelList* list = tunnel->GetTunnelList();
  if (list != nullptr && !list->GetLock().TryAcquire())
    return;
  TIntegerDictionary set;
  FVLANsChangeCount = tunnel->FillVLANSet(set);
  if (list != nullptr)
    list->GetLock().Release();
  FVLANs.reset();
  void* unused = nullptr;
  // Starts at 1 because AllowsVLAN accepts 0 without the set; the bitset's size ends it at 4095,
  // so larger or negative ids are ignored.
  for (uint32_t id = 1; id < FVLANs.size(); ++id)
    if (set.TryGetValue(int32_t(id), unused))
      FVLANs.set(id);
  SegmentsChanged();
}

void TEngineTunnelGroup::Tick(uint32_t NowTick)
{
  // The sweep this tick owes the group comes with the engine's next sweep
  // (TBondingEngine::SweepTunnelGroups).
  LogStatistics(NowTick);
  RefreshVLANs();
  // The refresh of all channels must finish before the silence check, since OthersAnswer reads the
  // other channels' fresh state. If every channel is silent, none is taken out here and traffic
  // keeps a way out.
  for (auto& channel : FChannels)
    Refresh(*channel);
  // A silent channel stays out while another one answers.
  for (auto& channel : FChannels)
    if (channel->Connection->Silent && OthersAnswer(*channel))
      channel->Interface.Active = false;
  FBonding.UpdateChannelTotals();
  FBonding.SyncTrafficClasses();
  if (FRules != nullptr)
    RefreshTrafficRules(FBonding, *FRules);
  FSenders.ExpireIdleSenders();
  FReceivers.ExpireIdleReceivers();
}

void TEngineTunnelGroup::LogStatistics(uint32_t NowTick)
{
  // Unsigned subtraction survives a wrap of the tick: from 4294967290 to 5 it gives 11, which is
  // below 50, so nothing is logged yet.
  if (NowTick - FStatisticsTick < StatisticsTicks)
    return;
  // Restarted even when nothing changed, so the next comparison is again a full interval away.
  FStatisticsTick = NowTick;
  if (FBonding.Statistics == FLoggedStatistics)
    return;
  const TReorderStatistics& now = FBonding.Statistics;
  const std::string prefix =
      "[VPN] [" + FTunnelName + "] In " + std::to_string(StatisticsTicks / 10) + " s: ";
  if (now.InOrder != FLoggedStatistics.InOrder || now.AfterWait != FLoggedStatistics.AfterWait ||
      now.Duplicates != FLoggedStatistics.Duplicates)
    Log(lsDebug, prefix + now.DescribeReceived(FLoggedStatistics));
  if (now.Resends != FLoggedStatistics.Resends || now.PushedOut != FLoggedStatistics.PushedOut ||
      now.Redundant != FLoggedStatistics.Redundant)
    Log(lsDebug, prefix + now.DescribeResends(FLoggedStatistics));
  // The new baseline makes the next lines show differences rather than totals.
  FLoggedStatistics = FBonding.Statistics;
}

// A configured id of 0 or more wins. Otherwise the first class that is not meta is taken, then the
// first class of any kind, and -1 when there are none.
int32_t TEngineTunnelGroup::DefaultClassID() const
{
  if (FBonding.TrafficRules.DefaultClassID >= 0)
    return FBonding.TrafficRules.DefaultClassID;
  for (int32_t i = 0; i < FBonding.ClassCount(); ++i)
    if (!FBonding.ClassAt(i)->IsMeta())
      return FBonding.ClassAt(i)->ClassID;
  return FBonding.ClassCount() > 0 ? FBonding.ClassAt(0)->ClassID : -1;
}

void TEngineTunnelGroup::SyncTunnelSetting()
{
  // The flags are read after the sync, so the joined group receives those of the current setting.
  FBonding.SyncTunnelSetting();
  FJoined.NotificationFlags = FBonding.NotificationFlags();
}

} // namespace corvalin
