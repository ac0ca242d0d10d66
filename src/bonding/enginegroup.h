// The bonding state of one joined tunnel: the bonding group with its class
// queues and channel heaps, the flow senders and receivers, and one bonding
// channel per joined connection (its settings copy, its socket view and its
// connection object). It is also the group the routing decision routes
// flows to (TRoutingTargetGroup).
//
//   made when the tunnel's first channel joins (GroupCreated) -> channels
//   join and leave (ChannelJoined / ChannelLeft) -> freed when the join
//   forgets the group (expiry, a new boot of the peer, the thread's end).
//
// Routing core thread only. The channel state is refreshed from the
// tunnel's channel record at every tick.
#pragma once

#include "bonding/channelconnectionsocket.h"
#include "bonding/connectedtunnelinterface.h"
#include "bonding/connectedtunnelinterfacegroup.h"
#include "bonding/receivingflowidmanager.h"
#include "bonding/sendingflowidmanager.h"
#include "routingcore/flowrouter.h"

#include <bitset>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace corvalin
{

class TActiveGroupList;
class TChannelConnection;
class TChannelSide;
class TJoinedTunnelGroup;
class TTrafficRuleCollection;

// What every group of an engine shares.
struct TEngineGroupContext
{
  TPacketMemoryCacheManagers* Packets;
  TFragmentedPacketMemoryCacheManagers* Fragments;
  TDictionaryMemoryCacheManagers* Dictionaries;
  TPayloadCodecs* Codecs;
  TChannelSide* Side;
  const TClockSource* Clock;
  const std::atomic<uint32_t>* Tick;
  // The per-packet draws: WRED drops, the spread of acknowledgements.
  const TRandomSource* Random;
  TPeerFaultLogs* Faults = nullptr;
  TReceiverLimits ReceiverLimits{};
  TReceiverBudget* ReceiverBudget = nullptr;
  // The engine's handle, stamped on the group (TRoutingTargetGroup::Engine).
  const void* Engine = nullptr;
  // The engine's groups with work: a wake of the group's sweep lists it.
  TActiveGroupList* Active = nullptr;
  // The clock of the class queues' meters: the engine's when its options ask
  // for it (tests), else null and each meter counts the machine's time.
  const TClockSource* MeterClock = nullptr;
};

class TEngineTunnelGroup final : public TRoutingTargetGroup,
                                 private TConnectedTunnelInterfaceGroup::TWakeListener
{
public:
  TEngineTunnelGroup(TJoinedTunnelGroup& Joined, const TEngineGroupContext& Context);
  ~TEngineTunnelGroup() override;
  TEngineTunnelGroup(const TEngineTunnelGroup&) = delete;
  TEngineTunnelGroup& operator=(const TEngineTunnelGroup&) = delete;

  int32_t TargetID() const override { return FTargetID; }
  uint16_t DefaultVLANID() const override { return FDefaultVLAN; }
  // Untagged, the tunnel's own segment and the VLANs configured for the
  // tunnel (its VLAN list, read again at the tick after it changed).
  bool AllowsVLAN(uint16_t VLAN) const override
  {
    return VLAN == 0 || VLAN == FDefaultVLAN || (VLAN < FVLANs.size() && FVLANs.test(VLAN));
  }
  const std::string& TunnelName() const override { return FTunnelName; }

  void AddChannel(TChannelConnection& Connection);
  void RemoveChannel(TChannelConnection& Connection);
  // Channel settings and status from the tunnel's records, class and rule
  // synchronisation, idle senders and receivers.
  void Tick(uint32_t NowTick);
  // The main loop's pass: a channel that went silent since the last pass
  // carries nothing more, and what it may have swallowed is due again now.
  // A pass where the group's silence count stands still looks at no
  // channel.
  void FollowSilentChannels();
  // Nothing for the main loop's pass to do: the sweep left the group quiet
  // (every class dormant, so no class holds a channel heap), no class is
  // ready, no group packet waits, the silence count stands still, no
  // acknowledgement is queued and no piece is due or owed again. The pass's
  // steps would then change nothing, so it may leave the group alone.
  bool AtRest();
  // At rest, and no timer of the millisecond step runs: no copy awaits its
  // acknowledgement, no flow waits for a reordered piece. Neither the pass
  // nor the millisecond step would change anything in the group.
  bool Resting();
  // On the engine's list of groups with work (activegroups.h).
  bool Listed = false;
  // The class of acknowledgements: the rules' default class, else the
  // first class.
  int32_t DefaultClassID() const;
  // The tunnel's route flags into the bonding group and the notification
  // flags the routing core publishes with the target's state.
  void SyncTunnelSetting();

  TJoinedTunnelGroup& Joined() { return FJoined; }
  TConnectedTunnelInterfaceGroup& Bonding() { return FBonding; }
  TSendingFlowIDManager& Senders() { return FSenders; }
  TReceivingFlowIDManager& Receivers() { return FReceivers; }
  int32_t ChannelCount() const { return static_cast<int32_t>(FChannels.size()); }

private:
  struct TChannel
  {
    TChannel(TChannelConnection& Connection, TChannelSide& Side)
        : Connection(&Connection), Socket(Connection, Side), Interface(&State, &Socket)
    {
    }
    TChannelConnection* Connection;
    TTunnelChannelState State;
    TConnectionChannelSocket Socket;
    TConnectedTunnelInterface Interface;
    uint32_t SeenSilenceCount = 0;
    // The group clock's millisecond when its last silence began (0: none).
    uint64_t SilenceBeganMs = 0;
  };
  void SweepWoken() override;
  static void Refresh(TChannel& Channel);
  // Every StatisticsTicks, a debug line with what changed in the receive
  // order and resend counts (none when nothing did).
  void LogStatistics(uint32_t NowTick);
  static constexpr uint32_t StatisticsTicks = 50;
  // Another channel carries data and answers its probes.
  bool OthersAnswer(const TChannel& Except) const;
  // The carrier bits of the channels that may have swallowed pieces sent
  // since SinceMs: those silent now and those whose silence began since.
  uint32_t DoubtfulCarriers(uint64_t SinceMs) const;
  // Copies the tunnel's VLAN list when its change count moved; a list that
  // the configuration holds locked just now is read at a later tick.
  void RefreshVLANs();

  TJoinedTunnelGroup& FJoined;
  TEngineGroupContext FContext;
  int32_t FTargetID;
  uint16_t FDefaultVLAN;
  std::string FTunnelName;
  std::bitset<4096> FVLANs;
  int32_t FVLANsChangeCount = -1;
  std::unique_ptr<TTrafficClassSource> FClasses;
  const TTrafficRuleCollection* FRules = nullptr;
  TConnectedTunnelInterfaceGroup FBonding;
  TSendingFlowIDManager FSenders;
  TReceivingFlowIDManager FReceivers;
  std::vector<std::unique_ptr<TChannel>> FChannels;
  // The joined group's silence count at the last pass; a channel that
  // joins with a silence behind it has its count looked at once.
  uint32_t FSeenSilenceCount = 0;
  bool FSilenceScanDue = false;
  TReorderStatistics FLoggedStatistics;
  uint32_t FStatisticsTick = 0;
};

} // namespace corvalin
