// The tunnel group's services to bulk bonding and the flow congestion
// manager, and the tunnel setting it passes on in interface notifications.
#include "bonding/connectedtunnelinterfacegroup.h"
#include "bonding/packetflowmanager.h"
#include "tunnels/customtunnel.h"

#include <cstring>

namespace corvalin
{

// Moves the group to another manager, or to none when Queues is null. It leaves the old one before
// joining the new, and an unchanged pointer keeps the registration as it is.
void TConnectedTunnelInterfaceGroup::AttachFlowCongestion(TFlowCongestionQueues* Queues)
{
  if (FFlowCongestion == Queues)
    return;
  if (FFlowCongestion != nullptr)
    FFlowCongestion->UnregisterTunnel(FTunnelID);
  FFlowCongestion = Queues;
  if (FFlowCongestion != nullptr)
    FFlowCongestion->RegisterTunnel(FTunnelID, this);
}

// Hands one flow's rate and delay to the tunnel's pending queue. Without a manager or a queue for
// this tunnel it fails uncounted; a missing entry or a refused push is counted.
bool TConnectedTunnelInterfaceGroup::QueueFlowCongestion(const TFlowKeyRecord& KeyRecord, uint32_t Rate,
                                                         uint16_t Delay)
{
  if (FFlowCongestion == nullptr)
    return false;
  TPointerQueue* pending = FFlowCongestion->FindPendingQueue(FTunnelID);
  if (pending == nullptr)
    return false;
  TFlowCongestionEntry* entry = FFlowCongestion->AllocEntry();
  if (entry == nullptr)
  {
    FCongestionRefused.Count();
    return false;
  }
  std::memcpy(&entry->KeyRecord, &KeyRecord, sizeof KeyRecord);
  entry->Rate = Rate;
  entry->Delay = Delay;
  if (!pending->Push(entry))
  {
    // After a refused push the entry is still held here and must go back to the manager.
    FFlowCongestion->ReleaseEntry(entry);
    FCongestionRefused.Count();
    return false;
  }
  return true;
}

// Entries are only read, so releasing them stays with the caller. Flows without a bulk connection
// are passed over.
void TConnectedTunnelInterfaceGroup::ApplyFlowCongestion(std::span<TFlowCongestionEntry* const> Entries)
{
  if (FBulkConnections == nullptr)
    return;
  for (const TFlowCongestionEntry* entry : Entries)
  {
    if (entry == nullptr)
      continue;
    TBulkConnectionPacing* connection = FBulkConnections->FindByToTunnelKey(entry->KeyRecord.Key);
    // An unchanged value is not written: the connection's reader reads it
    // on another thread.
    if (connection != nullptr &&
        (connection->PacedRate() != entry->Rate || connection->PeerDelay() != entry->Delay))
      connection->SetPacing(entry->Rate, entry->Delay);
  }
}

// Without a flow both outputs stay untouched; with a target of -1 they are written, yet the result
// is false.
bool TConnectedTunnelInterfaceGroup::LookupFlowInfo(TFlowKey& KeyRecord, int32_t& TargetID, uint8_t& Origin)
{
  if (FFlows == nullptr)
    return false;
  const TPacketFlow* flow = FFlows->TouchFlow(KeyRecord, true);
  if (flow == nullptr)
    return false;
  TargetID = flow->Target;
  Origin = flow->Direction;
  return TargetID != -1;
}

// True once per change: the new flags are stored at once, so the next call compares against them.
bool TConnectedTunnelInterfaceGroup::SyncTunnelSetting()
{
  if (FTunnel == nullptr)
    return false;
  const uint8_t flags = FTunnel->GetRouteFlags();
  if (flags == FNotificationFlags)
    return false;
  FNotificationFlags = flags;
  return true;
}

} // namespace corvalin
