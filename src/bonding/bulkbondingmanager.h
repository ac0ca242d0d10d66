// The bulk connections of one connected tunnel: recognises the packets that
// belong to them (from the tunnel by the from-tunnel key, from the LAN by
// the to-tunnel key), makes a connection for a new SYN while the local
// sockets directory has room, feeds each packet to its connection, expires
// idle connections and frees released ones. Packets of a flow closed within
// the last 60 s are freed instead of leaking into the tunnel unterminated.
// Routing core thread only; the socket threads reach connections through
// their own lists and references, never through the dictionaries.
#pragma once

#include "bonding/bulkbondinglocalsocketsdirectory.h"
#include "bonding/bulkconnection.h"
#include "bonding/bulkreadcounters.h"
#include "bonding/bulksocket.h"
#include "bonding/flowcongestionhooks.h"
#include "bonding/managedobject.h"
#include "bonding/threadpacketqueue.h"
#include "foundation/caches.h"
#include "foundation/hashdictionaries.h"
#include "foundation/monotonicclock.h"
#include "foundation/randomgenerator.h"
#include "routingcore/ratelimitedlog.h"

#include <cstdint>
#include <string>

namespace corvalin
{

class TPacketMemoryCacheManagers;
class TAbstractMeteredPacketSource;
struct TTrafficClassStatistics;

// What the manager reaches of the routing core and its tunnel group.
class TBulkBondingPaths
{
public:
  virtual ~TBulkBondingPaths() = default;
  // Writes an IPv4 datagram into tun1.
  virtual void WriteToTun(const uint8_t* L3, uint32_t Size) = 0;
  // Hands a packet to the routing core as if it came from this tunnel
  // (taken over).
  virtual void RoutePacket(TPacketBuffer* Packet) = 0;
  // The flow's origin byte; false when the flow is unknown or has no
  // routing target.
  virtual bool LookupFlow(const TFlowKey& Key, uint8_t& Origin) = 0;
  // False when the report could not be queued (it is tried again later).
  virtual bool QueueFlowCongestion(const TFlowKeyRecord& Key, uint32_t Rate, uint16_t Delay) = 0;
};

// The socket reader and writer a tunnel was given.
class TBulkSocketThreads
{
public:
  virtual ~TBulkSocketThreads() = default;
  virtual void AddToReader(TCustomBulkConnection& Connection) = 0;
  virtual void AddToWriter(TCustomBulkConnection& Connection) = 0;
  virtual void WakeWriter() = 0;
};

// Why the manager dropped what it dropped.
struct TBulkBondingCounters
{
  uint64_t RecentlyClosed = 0;  // packets of a flow closed within 60 s
  uint64_t UnknownFlow = 0;     // packets of a flow without connection, not a SYN
  uint64_t OverLimit = 0;       // SYNs refused at the directory's limit or the tunnel's share
  uint64_t CreateFailed = 0;    // connections that got no socket or ports
  uint64_t NotTCP = 0;          // tunnel packets that are no whole IPv4 TCP packet
  uint64_t Reopened = 0;        // SYNs that opened a closed or ending flow again
  uint64_t StreamDuplicate = 0; // stream packets of the peer carrying bytes already taken
  uint64_t StreamGap = 0;       // connections reset for a hole in the peer's stream
  bool operator==(const TBulkBondingCounters&) const = default;
  // The counts since Before that changed, for one log line: "dropped 3 of
  // unknown flows, 1 not TCP; 2 stream duplicates"; empty when none did.
  std::string Describe(const TBulkBondingCounters& Before) const;
};

// The statistics line's interval, as the tunnel group's own line.
inline constexpr int32_t BulkStatisticsTicks = 50; // 5 s

inline constexpr int64_t BulkRecentlyClosedTicks = 600; // 60 s
inline constexpr int64_t BulkIdleRemovalTicks = 100;    // 10 s
// The recently closed flows are bounded like the directory: twice its limit
// of connections, two keys each.
inline constexpr int32_t BulkRecentlyClosedLimit = 4 * int32_t(BulkBondingKeyLimit);

class TBulkBondingManager final : public TManagedObjectsManager, public TBulkConnectionLookup
{
public:
  struct TSetup
  {
    TPacketMemoryCacheManagers* Pools = nullptr;
    TBulkBondingLocalSocketsDirectory* Directory = nullptr;
    TThreadPacketQueue* ToTunnel = nullptr;
    TBulkBondingPaths* Paths = nullptr;
    TBulkSocketThreads* Threads = nullptr;
    TBulkSocketFactory* Sockets = nullptr;
    const TClockSource* Clock = nullptr;
    const TRandomSource* Random = nullptr;
    uint32_t TunAddressA = 0; // network order
    uint32_t TunAddressB = 0;
    uint32_t RateCeiling = 1000; // Mbit/s
    std::string TunnelName;
  };

  explicit TBulkBondingManager(const TSetup& Setup);
  // Retires what is left and waits for the socket threads (only where a
  // wait does no harm: the process's end, tests).
  ~TBulkBondingManager() override;

  // The tunnel went: every connection is closed and handed back; the socket
  // threads let go of theirs on their next wake. Never waits.
  void Retire();
  // After Retire, once per tick: frees what the threads let go; true once
  // nothing is left and the manager takes no new connection.
  bool TryFinish();

  bool ProcessPacketFromTunnel(TPacketBuffer* Packet);
  // The head packet of Queue; true when it was popped and taken over.
  bool ProcessPacketToTunnel(TAbstractMeteredPacketSource& Queue, TTrafficClassStatistics* Statistics);
  // One LAN packet (the caller holds it); true when taken over.
  bool ProcessEndpointPacket(TPacketBuffer* Packet, TTrafficClassStatistics* Statistics);
  // Only pure acknowledgements.
  bool OfferEnqueuedPacket(TPacketBuffer* Packet, TTrafficClassStatistics* Statistics);
  // A packet the kernel wrote into tun1, by its ports (network order); true
  // when a connection took it.
  bool ProcessKernelPacket(TPacketBuffer* Packet, uint16_t SourcePort, uint16_t DestinationPort);
  // Once per tick: idle connections removed, congestion reports repeated,
  // released objects freed, old closed entries forgotten.
  void Maintain();
  // Nothing for Maintain to do: no connection, no object (so none released
  // either: objects are made on this thread only) and no closed entry. A hub
  // holds a manager per tunnel, and most of them are idle.
  bool Idle() const { return FConnectionCount == 0 && FRecentlyClosed.Count() == 0 && ObjectCount() == 0; }
  void UpdateReceiverFlowKey(const TFlowKey& ToTunnelKey, const TFlowKeyRecord& NewKey);
  void UpdateSenderFlowKey(const TFlowKey& FromTunnelKey, const TFlowKeyRecord& NewKey);
  bool OwnsFlow(const TFlowKey& Key);
  bool ReleaseFlow(const TFlowKey& Key);
  void RemoveConnection(TCustomBulkConnection* Connection);
  TBulkConnectionPacing* FindByToTunnelKey(const TFlowKey& Key) override;

  TCustomBulkConnection* FindFromTunnel(const TFlowKey& Key) const;
  TCustomBulkConnection* FindToTunnel(const TFlowKey& Key) const;
  int32_t ConnectionCount() const { return FConnectionCount; }
  int32_t RecentlyClosedCount() const { return FRecentlyClosed.Count(); }
  const TBulkBondingCounters& Counters() const { return FCounters; }
  // Counted by the socket reader for this tunnel's connections.
  TBulkReadCounters& ReadCounters() { return FReadCounters; }
  // Every BulkStatisticsTicks: a debug line with what the reader did and
  // what was dropped since the last line, when anything changed.
  void LogStatistics();
  const std::string& LogTag() const { return FLogTag; }

  // What connections use.
  TPacketMemoryCacheManagers& Pools() { return *FSetup.Pools; }
  TBulkBondingLocalSocketsDirectory& Directory() { return *FSetup.Directory; }
  // This tunnel's keys in the directory.
  TBulkBondingLocalSocketsDirectory::TTunnelShare& Share() { return FShare; }
  TBulkBondingPaths& Paths() { return *FSetup.Paths; }
  TBulkSocketThreads& Threads() { return *FSetup.Threads; }
  TBulkSocketFactory& Sockets() { return *FSetup.Sockets; }
  const TClockSource& Clock() const { return *FSetup.Clock; }
  const TRandomSource& Random() const { return *FSetup.Random; }
  uint32_t TunAddressA() const { return FSetup.TunAddressA; }
  uint32_t TunAddressB() const { return FSetup.TunAddressB; }
  uint32_t RateCeiling() const { return FSetup.RateCeiling; }
  int64_t NowTick() const { return Clock().Milliseconds() / 100; }
  void PushToTunnel(TPacketBuffer* Packet);
  // The tunnel's queueing delay in ms as the reader's pacing weighs it.
  uint32_t ToTunnelDelay() const;
  // What the readers have read and the far end has not yet taken, as far as
  // this side sees it: the tunnel's queue from the readers, and with the
  // class's statistics its bulk backlog and the channels' unacknowledged
  // bytes, as the sweep last published them.
  int64_t ReadAhead(const TTrafficClassStatistics* Statistics) const;
  // Tunnel signals a connection's state does not expect: the peer decides
  // how often they come, so their line is rate-limited.
  void LogUnexpectedSignals(const TCustomBulkConnection& Connection);
  // A connection dropped a stream packet of the peer (Sequence is the
  // packet's, Length its payload).
  void NoteStreamDuplicate(const TCustomBulkConnection& Connection, uint32_t Sequence, uint32_t Length);
  void NoteStreamGap(const TCustomBulkConnection& Connection, uint32_t Sequence, uint32_t Length);

private:
  bool IsRecentlyClosed(const TFlowKey& Key);
  // True (and the flow forgotten) for an opening SYN of a recently closed flow.
  bool ReopensRecentlyClosed(TPacketBuffer& Packet);
  // Takes both directions of the flow off the recently closed list.
  void ForgetClosed(const TFlowKey& Key);
  // True (and the connection gone) for an opening SYN on a flow whose
  // connection is over or ending.
  bool ReplacedByNewSyn(TCustomBulkConnection* Connection, TPacketBuffer& Packet);
  void EnterRecentlyClosed(const TFlowKey& Key);
  void File(TCustomBulkConnection* Connection);
  void Unfile(TCustomBulkConnection* Connection);
  void Refresh(TCustomBulkConnection* Connection);
  void ListAddFront(TCustomBulkConnection* Connection);
  void ListRemove(TCustomBulkConnection* Connection);
  TCustomBulkConnection* Admit(TCustomBulkConnection* Connection);
  // Null, logged or counted, when the directory is full or the connection
  // got no socket or ports.
  TCustomBulkConnection* CreateConnection(TPacketBuffer& Packet, bool Receiver);
  // A packet of a recently closed flow (freed) or a known connection.
  bool TakeKnownEndpointPacket(TPacketBuffer* Packet, TTrafficClassStatistics* Statistics,
                               int32_t ClosedReason);
  void FreePacket(TPacketBuffer* Packet, int32_t Reason);

  TSetup FSetup;
  std::string FLogTag;
  T320BitDictionary FByToTunnel;
  T320BitDictionary FByFromTunnel;
  T320BitCache FRecentlyClosed;
  TCustomBulkConnection* FNewest = nullptr;
  TCustomBulkConnection* FOldest = nullptr;
  int32_t FConnectionCount = 0;
  TBulkBondingCounters FCounters;
  TBulkReadCounters FReadCounters;
  TBulkBondingCounters FLoggedCounters;
  TBulkReadTotals FLoggedReads;
  TBulkBondingLocalSocketsDirectory::TTunnelShare FShare;
  TRateLimitedLog FUnexpectedSignals;
  TRateLimitedLog FStalledHandshakes;
  TRateLimitedLog FStreamFaults;
};

} // namespace corvalin
