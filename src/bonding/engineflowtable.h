// The bonding engine's flow table as the routing decision sees it: the
// decision's lookups, new records and idle-list moves go straight to the
// pooled two-level table, and the table's release of an idle flow asks the
// routing core (TRoutedFlowRelease) first. Every record it hands out is a
// TPacketFlow, so the bonding engine reaches the same record the decision
// filled without a second table. Routing core thread only.
#pragma once

#include "bonding/packetflowmanager.h"
#include "routingcore/tunnelengine.h"

#include <atomic>
#include <cstdint>

namespace corvalin
{

class TEngineFlowTable : public TRoutingFlowTable, private TFlowReleaseHandler
{
public:
  explicit TEngineFlowTable(const std::atomic<uint32_t>* Tick = nullptr,
                            uint32_t MaxFlows = TPacketFlowManager::DefaultMaxFlows,
                            const TRandomSource* Random = nullptr,
                            const TClockSource& Clock = TClockSource::Real());

  TRoutedFlow* GetFlow(const TFlowKey& Key) override;
  // A cleared record (routing part and the engine's own words) or null at
  // the table's limit.
  TRoutedFlow* AllocFlowRecord() override;
  void AddFlow(TRoutedFlow* Flow) override;
  TRoutedFlow* TouchFlow(const TFlowKey& Key) override;
  void MoveFlowToList(TRoutedFlow* Flow, uint8_t List) override;

  void SetRelease(TRoutedFlowRelease* Release) { FRelease = Release; }
  TPacketFlowManager& Flows() { return FFlows; }
  // Every record of the table is a TPacketFlow.
  static TPacketFlow& Of(TRoutedFlow& Flow) { return static_cast<TPacketFlow&>(Flow); }

private:
  bool CanRelease(TPacketFlow* Flow) override;
  void Release(TPacketFlow* Flow) override;

  TPacketFlowManager FFlows;
  TRoutedFlowRelease* FRelease = nullptr;
};

} // namespace corvalin
