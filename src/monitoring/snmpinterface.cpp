/*
 * Keeps one network interface as two rows of SNMP values, the ifTable row and its ifXTable
 * companion, which the first one owns. The constructors add a node for each column with its
 * starting value, and the setters then change node values, writing both rows where a figure
 * appears in both. Publish hands the two rows on together, companion first. On destruction each
 * row removes its own values from the agent, so the agent must outlive the interface.
 */
#include "monitoring/snmpinterface.h"

#include "monitoring/corvalinsnmpserver.h"

namespace corvalin
{

namespace
{

TSNMPOID IfTableEntry()
{
  return MakeSNMPOID({1, 3, 6, 1, 2, 1, 2, 2, 1});
}

TSNMPOID IfXTableEntry()
{
  return MakeSNMPOID({1, 3, 6, 1, 2, 1, 31, 1, 1, 1});
}

// The row's values: every column of the entry with this instance.
TSNMPOID RowPattern(const TSNMPOID& Entry, uint32_t Instance)
{
  // The wildcard stands in the column's place, so one pattern covers the whole row and a new
  // column needs no change in the destructors.
  return ExtendSNMPOID(Entry, {SNMPOIDWildcard, Instance});
}

} // namespace

std::string SNMPInterfaceName(int32_t IfIndex)
{
  // The ranges are tested in rising order: 2 gives eth1, 10 gives mod0, 100 stays 100 and 1000
  // gives tun0.
  if (IfIndex <= 9)
    return "eth" + std::to_string(IfIndex - 1);
  if (IfIndex <= 99)
    return "mod" + std::to_string(IfIndex - 10);
  if (IfIndex <= 999)
    return std::to_string(IfIndex);
  return "tun" + std::to_string(IfIndex - 1000);
}

std::string MACAddressToOctetString(const TMACAddress& MAC)
{
  // The explicit size keeps zero bytes, which would end a plain C string.
  return std::string(reinterpret_cast<const char*>(MAC.Bytes), sizeof(MAC.Bytes));
}

TCorvalinSNMPXInterface::TCorvalinSNMPXInterface(TCorvalinSNMPServer& Agent, int32_t IfIndex)
    : TCorvalinSNMPMIBGroup(Agent, IfXTableEntry(), static_cast<uint32_t>(IfIndex))
{
  AddTextNode(1, SNMPInterfaceName(IfIndex));
  for (uint32_t Column = 2; Column <= 5; ++Column)
    AddNode(Column, nkCounter32);
  for (uint32_t Column = 6; Column <= 13; ++Column)
    AddNode(Column, nkCounter64);
  AddNode(14, nkInteger, 2); // ifLinkUpDownTrapEnable: no traps
  AddNode(15, nkGauge32);
  // Columns 16 and 17 are truth values, 1 for true and 2 for false. Index 1 and the tunnels are
  // shown as promiscuous, and only indexes below 1000 as having a physical connector.
  AddNode(16, nkInteger, IfIndex == 1 || IfIndex >= 1000 ? 1 : 2);
  AddNode(17, nkInteger, IfIndex < 1000 ? 1 : 2);
  AddTextNode(18, "");
  AddNode(19, nkTimeTicks);
}

TCorvalinSNMPXInterface::~TCorvalinSNMPXInterface()
{
  Agent().RemoveValues(RowPattern(BaseOID(), Instance()));
}

TCorvalinSNMPInterface::TCorvalinSNMPInterface(TCorvalinSNMPServer& Agent, int32_t IfIndex)
    : TCorvalinSNMPGroup(Agent, IfTableEntry(), static_cast<uint32_t>(IfIndex)),
      FXInterface(std::make_unique<TCorvalinSNMPXInterface>(Agent, IfIndex))
{
  AddNode(1, nkInteger, static_cast<uint64_t>(IfIndex));
  AddTextNode(2, "");
  AddNode(3, nkInteger, 1);
  AddNode(4, nkInteger, 1500);
  AddNode(5, nkGauge32);
  AddTextNode(6, "");
  // Both states start as 2, down, until the owner sets them.
  AddNode(7, nkInteger, 2);
  AddNode(8, nkInteger, 2);
  AddNode(9, nkTimeTicks);
  for (uint32_t Column = 10; Column <= 20; ++Column)
    AddNode(Column, nkCounter32);
  AddNode(21, nkGauge32);
  AddOIDNode(22, MakeSNMPOID({0, 0}));
  Agent.ChangeInterfaceCount(1);
  Publish();
}

TCorvalinSNMPInterface::~TCorvalinSNMPInterface()
{
  // Publish uses FXInterface, so the row leaves the agent before the companion is destroyed.
  Leave();
  FXInterface.reset();
  Agent().RemoveValues(RowPattern(BaseOID(), Instance()));
  Agent().ChangeInterfaceCount(-1);
}

void TCorvalinSNMPInterface::SetIfDescr(const std::string& Text)
{
  SetNodeText(2, Text);
}

void TCorvalinSNMPInterface::SetIfPhysAddress(const std::string& Bytes)
{
  SetNodeText(6, Bytes);
}

void TCorvalinSNMPInterface::SetAdminStatus(int32_t Status)
{
  SetNodeValue(7, static_cast<uint32_t>(Status));
}

void TCorvalinSNMPInterface::SetOperStatus(int32_t Status)
{
  // Without this test, an owner that repeats the same status would move the last change time on
  // each call.
  if (GetNodeValue(8) == static_cast<uint32_t>(Status))
    return;
  SetNodeValue(8, static_cast<uint32_t>(Status));
  SetLastChange(Agent().UptimeTicks());
}

void TCorvalinSNMPInterface::SetOperStatus(int32_t Status, uint32_t LastChangeTicks)
{
  SetNodeValue(8, static_cast<uint32_t>(Status));
  SetLastChange(LastChangeTicks);
}

void TCorvalinSNMPInterface::SetLastChange(uint32_t Ticks)
{
  SetNodeValue(9, Ticks);
  FXInterface->SetNodeValue(19, Ticks);
}

void TCorvalinSNMPInterface::SetInOctets(uint64_t Value)
{
  // The whole 64-bit value goes to both nodes; nothing is narrowed here for the Counter32 column.
  SetNodeValue(10, Value);
  FXInterface->SetNodeValue(6, Value);
}

void TCorvalinSNMPInterface::SetInUcastPkts(uint64_t Value)
{
  SetNodeValue(11, Value);
  FXInterface->SetNodeValue(7, Value);
}

void TCorvalinSNMPInterface::SetOutOctets(uint64_t Value)
{
  SetNodeValue(16, Value);
  FXInterface->SetNodeValue(10, Value);
}

void TCorvalinSNMPInterface::SetOutUcastPkts(uint64_t Value)
{
  SetNodeValue(17, Value);
  FXInterface->SetNodeValue(11, Value);
}

void TCorvalinSNMPInterface::SetOutDiscards(uint32_t Value)
{
  SetNodeValue(19, Value);
}

bool TCorvalinSNMPInterface::Publish()
{
  // When the companion's Publish returns false, the ifTable row is not published in this call.
  return FXInterface->Publish() && TCorvalinSNMPGroup::Publish();
}

} // namespace corvalin
