// The bonding state of one connected tunnel: its channels with their totals,
// its traffic classes (queues, heaps, credit) kept in step with the
// configuration, the ready-class queue the egress scheduler serves, and the
// thread packet queue that carries bulk-bonding packets in from the socket
// threads. Everything but that queue belongs to the routing core thread.
//
// Class record states: live -> stale (deleted from the configuration, still
// holding packets) -> freed by the first synchronisation that finds it empty.
//
// Bodies: connectedtunnelinterfacegroup.cpp; the flow congestion hooks in
// groupflowcongestion.cpp.
#pragma once

#include "bonding/channeltotals.h"
#include "bonding/flowcongestionhooks.h"
#include "bonding/reorderstatistics.h"
#include "bonding/threadpacketqueue.h"
#include "bonding/trafficclassrecord.h"
#include "foundation/hashdictionaries.h"
#include "foundation/randomgenerator.h"
#include "foundation/uniquepointerqueue.h"
#include "routingcore/ratelimitedlog.h"
#include "tunnels/rulematchrecord.h"

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace corvalin
{

class TConnectedTunnelInterface;
class TCustomTunnel;
class TPacketFlowManager;
class TPacketMemoryCacheManagers;
class TReceivingFlowIDManager;
class TSendingFlowIDManager;
struct TPacketFlow;

// The tunnel's class collection as the configuration keeps it.
class TTrafficClassSource
{
public:
  virtual ~TTrafficClassSource() = default;
  // False when the configuration is busy; the synchronisation waits.
  virtual bool TryLockFirst() = 0;
  virtual void Unlock() = 0;
  virtual uint32_t ChangeCounter() const = 0;
  virtual int32_t Count() const = 0;
  virtual const TTrafficClassSettings& Item(int32_t Index) const = 0;
};

// Bulk bonding takes over eligible packets of its flows.
class TBulkBondingOffer
{
public:
  virtual ~TBulkBondingOffer() = default;
  virtual bool OfferPacket(TPacketFlow* Flow, TPacketBuffer* Packet, TTrafficClassStatistics* Statistics) = 0;
};

// Traffic accounting of the two ends of a flow.
class TTrafficCounter
{
public:
  virtual ~TTrafficCounter() = default;
  virtual void CountTraffic(int32_t Source, int32_t Destination, int64_t BytesWithOverhead, int64_t Bytes,
                            int64_t Packets) = 0;
};

// The WRED drop level (percent) of a packet of Size bytes at an averaged fill
// between the minimum threshold and 99: the fill's place in the threshold
// range, weighted by the flow's share. FlowBytes already include the packet;
// a flow alone (FlowCount <= 1) weighs 100, a flow with no other bytes beside
// it or a hundred times the others' average weighs 10000.
int32_t WREDDropLevel(int32_t Fill, int32_t MinThreshold, int32_t Range, uint64_t FlowBytes,
                      uint32_t FlowCount, uint32_t QueuedBytes, uint32_t Size);

// How long a flow's packets are admitted whatever the fill after one of them
// was refused: the time the queue takes to send what it holds, within
// bounds.
inline constexpr int64_t MinRefusalSpacingMs = 25;
inline constexpr int64_t MaxRefusalSpacingMs = 1000;
int64_t RefusalSpacingMs(const TDynamicWREDPacketQueue& Queue);

class TConnectedTunnelInterfaceGroup
{
public:
  static constexpr uint32_t MetaWREDMaxBytes = 32768000;
  static constexpr uint32_t ClassWREDMaxBytes = 131072000;

  // BandwidthLimit and ModelLimit in Mbit/s (a model limit of 0: none).
  // Random draws the WRED drops.
  TConnectedTunnelInterfaceGroup(TPacketMemoryCacheManagers* Pools, int32_t TunnelID, std::string TunnelName,
                                 int32_t BandwidthLimit, int32_t ModelLimit, TTrafficClassSource* Classes,
                                 const TRandomSource& Random = TRandomSource::Real());
  virtual ~TConnectedTunnelInterfaceGroup();
  TConnectedTunnelInterfaceGroup(const TConnectedTunnelInterfaceGroup&) = delete;
  TConnectedTunnelInterfaceGroup& operator=(const TConnectedTunnelInterfaceGroup&) = delete;

  virtual void UpdateChannelTotals();
  // True when the packet was queued or taken by bulk bonding; false leaves it
  // to the caller to free.
  virtual bool EnqueuePacket(TPacketFlow* Flow, TPacketBuffer* Packet);
  // Works only when the collection's change counter moved.
  virtual void SyncTrafficClasses();

  void SetBandwidthLimit(int32_t Mbit);
  void AddChannel(TConnectedTunnelInterface* Channel);
  // Out of the list and every class heap, marked dropped.
  void RemoveChannel(TConnectedTunnelInterface* Channel, uint32_t NowTick);

  // The head packet of the WRED queue, or else of the packet queue, fits
  // the class's credit.
  bool IsReady(TTrafficClassRecord& Class);
  TTrafficClassRecord* FindClass(int32_t ClassID) const;
  TTrafficClassStatistics* FindStatistics(int32_t ClassID) const;
  int32_t ClassCount() const { return static_cast<int32_t>(FClasses.size()); }
  TTrafficClassRecord* ClassAt(int32_t Index) const { return FClasses[static_cast<size_t>(Index)].get(); }
  const TChannelTotals& Totals() const { return FTotals; }
  const std::vector<TConnectedTunnelInterface*>& Channels() const { return FChannels; }
  TUniquePointerQueue& ReadyClasses() { return FReadyClasses; }
  const TUniquePointerQueue& ReadyClasses() const { return FReadyClasses; }
  TThreadPacketQueue& BulkPackets() { return *FBulkPackets; }
  // Shared with the tunnel's bulk bonding, whose socket threads may still
  // push into it for a while after the group is gone.
  const std::shared_ptr<TThreadPacketQueue>& SharedBulkPackets() const { return FBulkPackets; }
  // The initial meter rate of new queues: effective limit x 1000 / 10.
  int32_t InitialRate() const { return FEffectiveLimit * 100; }
  int32_t EffectiveLimit() const { return FEffectiveLimit; }
  int32_t TunnelID() const { return FTunnelID; }
  const std::string& TunnelName() const { return FTunnelName; }

  void SetBulkBonding(TBulkBondingOffer* Offer) { FBulkBonding = Offer; }
  void SetTrafficCounter(TTrafficCounter* Counter) { FTrafficCounter = Counter; }

  // Services of bulk bonding and the flow congestion manager. The group
  // enters the manager under its tunnel id here and leaves it when it goes.
  void AttachFlowCongestion(TFlowCongestionQueues* Queues);
  void SetBulkConnections(TBulkConnectionLookup* Connections) { FBulkConnections = Connections; }
  void SetFlowTable(TPacketFlowManager* Flows) { FFlows = Flows; }
  // The tunnel's flow identifiers, as the flow congestion reports name flows.
  void SetFlowIDManagers(TSendingFlowIDManager* Sending, TReceivingFlowIDManager* Receiving)
  {
    FSendingFlowIDs = Sending;
    FReceivingFlowIDs = Receiving;
  }
  TSendingFlowIDManager* SendingFlowIDs() const { return FSendingFlowIDs; }
  TReceivingFlowIDManager* ReceivingFlowIDs() const { return FReceivingFlowIDs; }
  // One entry for the group's own tunnel: a cleared pool entry with the whole
  // key record and the two values. False when the tunnel has no pending
  // queue, or the pool or the queue is at its bound (counted, logged).
  bool QueueFlowCongestion(const TFlowKeyRecord& KeyRecord, uint32_t Rate, uint16_t Delay);
  // Each entry's rate and delay go to the bulk connection its flow key
  // names, and only where one of them differs from what it has.
  void ApplyFlowCongestion(std::span<TFlowCongestionEntry* const> Entries);
  // Touches the flow of the key record (and its reverse flow; a key of a
  // VLAN segment also finds the flow of segment 0) and gives its destination
  // routing target and origin byte; false when there is no such flow or it
  // goes to no target (-1).
  bool LookupFlowInfo(TFlowKey& KeyRecord, int32_t& TargetID, uint8_t& Origin);

  // The tunnel's route flags (published with its interface state) copied
  // into the group; true when they changed.
  void SetTunnel(const TCustomTunnel* Tunnel) { FTunnel = Tunnel; }
  bool SyncTunnelSetting();
  uint8_t NotificationFlags() const { return FNotificationFlags; }

  // The sweep leaves a group alone while a sweep would change nothing in it
  // (bondingsweep.h: every class dormant and empty, every channel's credit
  // at its cap); the sweep clock when it went quiet tells the sweep how
  // long it skipped the group. Whatever can end that state wakes the group:
  // a packet for a class, a resend, a channel that joins or leaves, the
  // classes' synchronisation and the tick. The listener (the engine's list
  // of groups with work) hears of every wake.
  class TWakeListener
  {
  public:
    virtual void SweepWoken() = 0;

  protected:
    ~TWakeListener() = default;
  };
  void SetWakeListener(TWakeListener* Listener) { FWakeListener = Listener; }
  // The class queues' meters read this clock (null: their own time-stamp
  // counter), the classes there now and those made later.
  void SetMeterClock(const TClockSource* Clock);
  void WakeSweep()
  {
    SweepQuiet = false;
    if (FWakeListener != nullptr)
      FWakeListener->SweepWoken();
  }
  bool SweepQuiet = false;
  // The sweep clock (TBondingSweep::ClockMs) of the sweep that left the
  // group quiet; 0: not quiet since its last sweep.
  uint64_t QuietSinceMs = 0;

  uint32_t LeftoverCredit = 0;
  // The tunnel's compiled QoS rules (flow classification) and the change
  // counts of the rules and classes they were compiled from.
  TCompiledTrafficRules TrafficRules;
  uint64_t TrafficRulesSource = UINT64_MAX;
  // The protocol version the peer agreed in the handshake of the group's
  // first channel; bulk bonding needs 6.
  int32_t PeerProtocolVersion = 6;
  // Order of the pieces received and the resends sent, for the statistics
  // line.
  TReorderStatistics Statistics;

private:
  TTrafficClassRecord* AddClass(int32_t ClassID, int32_t MinThreshold, uint32_t MaxBytes, int32_t Capacity);
  void FreeClass(size_t Index);
  bool Admit(TTrafficClassRecord& Class, TPacketFlow* Flow, uint32_t Size);

  TPacketMemoryCacheManagers* FPools;
  const TRandomSource& FRandom;
  TWakeListener* FWakeListener = nullptr;
  const TClockSource* FMeterClock = nullptr;
  TUniquePointerQueue FReadyClasses{16, -1};
  std::vector<std::unique_ptr<TTrafficClassRecord>> FClasses;
  TIntegerDictionary FClassByID;
  std::vector<TConnectedTunnelInterface*> FChannels;
  int32_t FTunnelID;
  uint32_t FClassesChangeCounter = 0;
  bool FSynchronised = false;
  TChannelTotals FTotals;
  std::shared_ptr<TThreadPacketQueue> FBulkPackets = std::make_shared<TThreadPacketQueue>(1024, 100, 10);
  std::map<int32_t, std::unique_ptr<TTrafficClassStatistics>> FStatistics;
  TTrafficClassSource* FClassSource;
  std::string FTunnelName;
  int32_t FConfiguredLimit = 0;
  int32_t FModelLimit;
  int32_t FEffectiveLimit = 0;
  TBulkBondingOffer* FBulkBonding = nullptr;
  TTrafficCounter* FTrafficCounter = nullptr;
  TFlowCongestionQueues* FFlowCongestion = nullptr;
  TBulkConnectionLookup* FBulkConnections = nullptr;
  TPacketFlowManager* FFlows = nullptr;
  TSendingFlowIDManager* FSendingFlowIDs = nullptr;
  TReceivingFlowIDManager* FReceivingFlowIDs = nullptr;
  const TCustomTunnel* FTunnel = nullptr;
  uint8_t FNotificationFlags = 0;
  TRateLimitedLog FCongestionRefused{"Flow congestion entry dropped, no room", TClockSource::Real(), 1, 5000};
};

} // namespace corvalin
