#include "monitoring/snmpmibgroup.h"

#include "foundation/classname.h"
#include "foundation/log.h"
#include "monitoring/corvalinsnmpserver.h"

namespace corvalin
{

namespace
{

uint8_t TagOfKind(TSNMPNodeKind Kind)
{
  switch (Kind)
  {
  case nkInteger:
    return stInteger;
  case nkOctetString:
    return stOctetString;
  case nkObjectIdentifier:
    return stObjectIdentifier;
  case nkCounter32:
    return stCounter32;
  case nkGauge32:
    return stGauge32;
  case nkTimeTicks:
    return stTimeTicks;
  case nkCounter64:
    return stCounter64;
  case nkGroup:
    break;
  }
  return 0;
}

int64_t NumberOfKind(TSNMPNodeKind Kind, uint64_t Stored)
{
  if (Kind == nkInteger)
    return static_cast<int32_t>(static_cast<uint32_t>(Stored));
  if (Kind == nkCounter64)
    return static_cast<int64_t>(Stored);
  return static_cast<uint32_t>(Stored);
}

} // namespace

TCorvalinSNMPMIBGroup::TCorvalinSNMPMIBGroup(TCorvalinSNMPServer& Agent, TSNMPOID BaseOID, uint32_t Instance)
    : FAgent(Agent), FBaseOID(std::move(BaseOID)), FInstance(Instance)
{
}

TCorvalinSNMPMIBGroup::TNode* TCorvalinSNMPMIBGroup::FindNode(uint32_t SubId)
{
  for (TNode& Node : FNodes)
    if (Node.SubId == SubId)
      return &Node;
  return nullptr;
}

const TCorvalinSNMPMIBGroup::TNode* TCorvalinSNMPMIBGroup::FindNode(uint32_t SubId) const
{
  for (const TNode& Node : FNodes)
    if (Node.SubId == SubId)
      return &Node;
  return nullptr;
}

TCorvalinSNMPMIBGroup::TNode& TCorvalinSNMPMIBGroup::Append(uint32_t SubId, TSNMPNodeKind Kind, bool& Added)
{
  Added = false;
  if (TNode* Existing = FindNode(SubId))
    return *Existing;
  TNode& Node = FNodes.emplace_back();
  Node.SubId = SubId;
  Node.Kind = Kind;
  Added = true;
  return Node;
}

void TCorvalinSNMPMIBGroup::AddNode(uint32_t SubId, TSNMPNodeKind Kind, uint64_t Initial)
{
  TLockGuard Guard(FAgent.AgentLock());
  bool Added;
  TNode& Node = Append(SubId, Kind, Added);
  if (Added)
    Node.Number.store(Initial, std::memory_order_relaxed);
}

void TCorvalinSNMPMIBGroup::AddTextNode(uint32_t SubId, const std::string& Initial)
{
  TLockGuard Guard(FAgent.AgentLock());
  bool Added;
  TNode& Node = Append(SubId, nkOctetString, Added);
  if (Added)
    Node.Text = Initial;
}

void TCorvalinSNMPMIBGroup::AddOIDNode(uint32_t SubId, const TSNMPOID& Initial)
{
  TLockGuard Guard(FAgent.AgentLock());
  bool Added;
  TNode& Node = Append(SubId, nkObjectIdentifier, Added);
  if (Added)
    Node.OID = Initial;
}

void TCorvalinSNMPMIBGroup::AddGroupNode(uint32_t SubId, TCorvalinSNMPMIBGroup& Nested)
{
  TLockGuard Guard(FAgent.AgentLock());
  bool Added;
  TNode& Node = Append(SubId, nkGroup, Added);
  if (Added)
    Node.Nested = &Nested;
}

bool TCorvalinSNMPMIBGroup::SetNodeValue(uint32_t SubId, uint64_t Value)
{
  TNode* Node = FindNode(SubId);
  if (!Node)
    return false;
  if (Node->Kind == nkOctetString || Node->Kind == nkObjectIdentifier || Node->Kind == nkGroup)
    return true;
  if (Node->Kind != nkCounter64)
    Value = static_cast<uint32_t>(Value);
  // Unchanged values cost the refresh nothing.
  if (Node->Number.exchange(Value, std::memory_order_acq_rel) != Value)
    Node->Changed.store(true, std::memory_order_release);
  return true;
}

bool TCorvalinSNMPMIBGroup::SetNodeText(uint32_t SubId, const std::string& Value)
{
  TLockGuard Guard(FAgent.AgentLock());
  TNode* Node = FindNode(SubId);
  if (!Node || Node->Kind != nkOctetString)
    return Node != nullptr;
  if (Node->Text != Value)
  {
    Node->Text = Value;
    Node->Changed.store(true, std::memory_order_release);
  }
  return true;
}

bool TCorvalinSNMPMIBGroup::SetNodeOID(uint32_t SubId, const TSNMPOID& Value)
{
  TLockGuard Guard(FAgent.AgentLock());
  TNode* Node = FindNode(SubId);
  if (!Node || Node->Kind != nkObjectIdentifier)
    return Node != nullptr;
  Node->OID = Value;
  Node->Changed.store(true, std::memory_order_release);
  return true;
}

uint64_t TCorvalinSNMPMIBGroup::GetNodeValue(uint32_t SubId) const
{
  const TNode* Node = FindNode(SubId);
  return Node ? Node->Number.load(std::memory_order_acquire) : 0;
}

bool TCorvalinSNMPMIBGroup::PublishNode(TNode& Node)
{
  const TSNMPOID Name = ExtendSNMPOID(FBaseOID, {Node.SubId, FInstance});
  switch (Node.Kind)
  {
  case nkGroup:
    return Node.Nested && Node.Nested->Publish();
  case nkOctetString:
    return FAgent.SetTextAt(Name, Node.Text);
  case nkObjectIdentifier:
    return FAgent.SetOIDAt(Name, Node.OID.SubIds.empty() ? MakeSNMPOID({0, 0}) : Node.OID);
  default:
    break;
  }
  const uint8_t Tag = TagOfKind(Node.Kind);
  return Tag != 0 &&
         FAgent.SetNumberAt(Name, Tag, NumberOfKind(Node.Kind, Node.Number.load(std::memory_order_acquire)));
}

bool TCorvalinSNMPMIBGroup::Publish()
{
  TLockGuard Guard(FAgent.AgentLock());
  for (TNode& Node : FNodes)
  {
    if (Node.Kind != nkGroup && !Node.Changed.exchange(false, std::memory_order_acq_rel))
      continue;
    if (!PublishNode(Node))
    {
      Node.Changed.store(true, std::memory_order_release);
      return false;
    }
  }
  return true;
}

void TCorvalinSNMPMIBGroup::MarkAllChanged()
{
  for (TNode& Node : FNodes)
    Node.Changed.store(true, std::memory_order_release);
}

void TCorvalinSNMPMIBGroup::Update()
{
  if (!FOnUpdate)
    return;
  try
  {
    FOnUpdate();
  }
  catch (const std::exception&)
  {
    LogFmt(lsError, "Error Updating SNMP object ", ClassNameOfObject(*this));
  }
}

TCorvalinSNMPGroup::TCorvalinSNMPGroup(TCorvalinSNMPServer& Agent, TSNMPOID BaseOID, uint32_t Instance)
    : TCorvalinSNMPMIBGroup(Agent, std::move(BaseOID), Instance)
{
}

TCorvalinSNMPGroup::~TCorvalinSNMPGroup()
{
  Leave();
}

void TCorvalinSNMPGroup::Join()
{
  if (FJoined)
    return;
  FJoined = Agent().AddGroup(*this) >= 0;
}

void TCorvalinSNMPGroup::Leave()
{
  if (!FJoined)
    return;
  Agent().RemoveGroup(*this);
  FJoined = false;
}

} // namespace corvalin
