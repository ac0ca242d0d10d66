// Flow congestion signalling between peers: per flow, how fast the data of a
// bulk-bonded connection may come and how much delay it already meets. Bulk
// connections queue entries through their tunnel group; on about one pass in
// ten of the routing core loop the manager reads the reports that arrived
// (tunnel message protocol 10) and sends what is pending, one report per
// tunnel. Each report goes out on two message flows (see
// flowcongestioncopies.h) and the second copy to arrive is not applied. A
// received entry is acted on by the origin of its flow here:
//   origin 3 (ends at a local bulk connection) -> the connection's pacing;
//   origin 2 (passes from one tunnel into another) -> the entry, with the
//     local delay added and the rate lowered where the class is late, is
//     queued for the tunnel the flow leaves by and reported there.
//
// Routing core thread only; only the two protocol queues are shared with the
// message registry. Entries come from a bounded pool and wait in bounded
// queues, so no peer makes anything grow without limit.
#pragma once

#include "bonding/flowcongestioncopies.h"
#include "bonding/flowcongestionhooks.h"
#include "bonding/flowcongestionreport.h"
#include "foundation/memorycachemanager.h"
#include "foundation/randomgenerator.h"
#include "routingcore/ratelimitedlog.h"

#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace corvalin
{

class TManagedWaitableThreadPointerQueue;
class TPacketFlowManager;
class TPacketMemoryCacheManagers;
class TTunnelMessageProtocolManager;
class TWaitableThreadPointerQueue;
struct TPacketBuffer;

class TFlowCongestionManager final : public TFlowCongestionQueues
{
public:
  static constexpr int32_t MaxEntries = 65536;
  static constexpr int32_t MaxPendingPerTunnel = 8192;
  // The two message flows of a tunnel's reports differ in this byte of
  // their key (where a flow's IP protocol lies; a message key has none).
  static constexpr uint8_t ReportFlows = 2;

  // Registers message protocol 10 (class flag set); a refusal is logged and
  // the manager then neither receives nor sends. Random decides which passes
  // do the work.
  TFlowCongestionManager(TTunnelMessageProtocolManager& Messages, TPacketMemoryCacheManagers& Pools,
                         TPacketFlowManager& Flows, const TRandomSource& Random = TRandomSource::Real(),
                         const TClockSource& Clock = TClockSource::Real());
  ~TFlowCongestionManager() override;
  TFlowCongestionManager(const TFlowCongestionManager&) = delete;
  TFlowCongestionManager& operator=(const TFlowCongestionManager&) = delete;

  void RegisterTunnel(int32_t TargetID, TConnectedTunnelInterfaceGroup* Group) override;
  void UnregisterTunnel(int32_t TargetID) override;
  TPointerQueue* FindPendingQueue(int32_t TargetID) override;
  TFlowCongestionEntry* AllocEntry() override;
  void ReleaseEntry(TFlowCongestionEntry* Entry) override;

  // Every pass of the routing core loop; works on about one in ten.
  void ProcessPending();
  // The work of one pass, whatever the draw.
  void ProcessNow();
  // No report received or pending: ProcessNow would do nothing.
  bool Idle();

  bool Registered() const { return FOutgoing != nullptr; }
  int32_t EntriesInUse() const { return FInUse; }
  // Reports received and applied, and copies of them left unapplied.
  uint64_t ReportsApplied() const { return FApplied; }
  uint64_t CopiesSkipped() const { return FCopies; }

private:
  void ProcessReport(TPacketBuffer* Packet);
  void ProcessEntry(TConnectedTunnelInterfaceGroup& Group, const TFlowCongestionReportEntry& Received);
  void SendReport(int32_t TargetID, TConnectedTunnelInterfaceGroup& Group);

  TTunnelMessageProtocolManager& FMessages;
  TPacketMemoryCacheManagers& FPools;
  TPacketFlowManager& FFlows;
  const TRandomSource& FRandom;
  const TClockSource& FClock;
  std::map<int32_t, TConnectedTunnelInterfaceGroup*> FGroups;
  std::map<int32_t, std::unique_ptr<TFlowCongestionReportCopies>> FCopiesOf;
  std::map<int32_t, std::unique_ptr<TPointerQueue>> FPending;
  TMemoryCacheManager FPool;
  int32_t FInUse = 0;
  TManagedWaitableThreadPointerQueue* FOutgoing = nullptr;
  TWaitableThreadPointerQueue* FIncoming = nullptr;
  // One tunnel's entries while its report is built, with their flow ids.
  std::vector<TFlowCongestionEntry*> FScratch;
  std::vector<std::pair<uint32_t, uint32_t>> FOrder;
  std::vector<TFlowCongestionEntry*> FLocal;
  uint64_t FApplied = 0;
  uint64_t FCopies = 0;
  TRateLimitedLog FNoRoom;
  TRateLimitedLog FNoPacket;
};

} // namespace corvalin
