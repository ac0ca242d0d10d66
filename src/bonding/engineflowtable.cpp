#include "bonding/engineflowtable.h"

#include "foundation/invariant.h"

namespace corvalin
{

TEngineFlowTable::TEngineFlowTable(const std::atomic<uint32_t>* Tick, uint32_t MaxFlows,
                                   const TRandomSource* Random, const TClockSource& Clock)
    : FFlows(this, Tick, MaxFlows, Random, Clock)
{
}

TRoutedFlow* TEngineFlowTable::GetFlow(const TFlowKey& Key)
{
  // The table writes its lookup hint into the key record it is given; the
  // decision's keys are its own, so the hint lands in a copy.
  TFlowKey lookup = Key;
  return FFlows.GetFlow(lookup, false);
}

TRoutedFlow* TEngineFlowTable::TouchFlow(const TFlowKey& Key)
{
  TFlowKey lookup = Key;
  return FFlows.TouchFlow(lookup, false);
}

TRoutedFlow* TEngineFlowTable::AllocFlowRecord()
{
  TPacketFlow* flow = FFlows.AllocFlowRecord();
  if (flow == nullptr)
    return nullptr;
  // The table's own words stay as the table set them.
  static_cast<TRoutedFlow&>(*flow) = TRoutedFlow{};
  flow->RoutingCoreByte = 0;
  flow->Group = nullptr;
  flow->Cleared0 = nullptr;
  flow->Cleared1 = nullptr;
  flow->CreationTick = FFlows.Now();
  flow->AccountingSource = 0;
  flow->AccountingDestination = 0;
  flow->AdmittedUntilMs = 0;
  return flow;
}

void TEngineFlowTable::AddFlow(TRoutedFlow* Flow)
{
  if (Flow == nullptr)
    return;
  // The decision adds a record only after its key was looked up in vain.
  const bool known = FFlows.AddFlow(&Of(*Flow));
  CORVALIN_ASSERT(!known);
}

void TEngineFlowTable::MoveFlowToList(TRoutedFlow* Flow, uint8_t List)
{
  if (Flow != nullptr)
    FFlows.MoveFlowToList(&Of(*Flow), List);
}

bool TEngineFlowTable::CanRelease(TPacketFlow* Flow)
{
  return FRelease == nullptr || FRelease->MayFlowExpire(*Flow);
}

void TEngineFlowTable::Release(TPacketFlow* Flow)
{
  if (FRelease != nullptr)
    FRelease->OnFlowFreed(*Flow);
}

} // namespace corvalin
