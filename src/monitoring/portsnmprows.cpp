/*
 * Gathers the facts of one port through replaceable callbacks and pushes them into its SNMP rows.
 * The TPortFacts factories build the callbacks; TPortSNMPRows keeps them and runs them in Update,
 * once while it is being built and then from the interface row's callback. FPublishedAddress and
 * FHaveMAC carry state between updates: which address entry has to be withdrawn later, and whether
 * the MAC still has to be read.
 */
#include "monitoring/portsnmprows.h"

#include "appliance/customtrafficcounter.h"
#include "foundation/interfaceinfo.h"
#include "foundation/textfile.h"
#include "monitoring/corvalinsnmpserver.h"
#include "monitoring/privatemib.h"
#include "monitoring/snmpinterface.h"
#include "monitoring/snmpipaddrtable.h"

#include <charconv>

namespace corvalin
{

namespace
{

// A plain interface name only: it becomes part of a path.
bool IsPlainName(const std::string& Name)
{
  // Linux interface names have at most 15 characters. A slash or ".." would lead the path out of
  // the interface's own folder.
  return !Name.empty() && Name.size() <= 15 && Name.find('/') == std::string::npos && Name != "." &&
         Name != "..";
}

// The number must fill the whole text: "123\n" gives 123, while "12x" stops at the x and is
// refused.
bool ReadNumberFile(const std::string& Path, uint64_t& Value)
{
  std::string Text;
  try
  {
    Text = FileToString(Path);
  }
  catch (const std::exception&)
  {
    return false;
  }
  // The kernel ends the value with a line end, which would otherwise stop the parser short of End.
  while (!Text.empty() && (Text.back() == '\n' || Text.back() == ' '))
    Text.pop_back();
  const char* End = Text.data() + Text.size();
  return !Text.empty() && std::from_chars(Text.data(), End, Value).ptr == End;
}

} // namespace

TPortFacts TPortFacts::System(std::string SysClassNet)
{
  TPortFacts Facts;
  Facts.ReadCounters = [SysClassNet](const std::string& Name, TPortCounters& Counters)
  {
    if (!IsPlainName(Name))
      return false;
    const std::string Folder = SysClassNet + "/" + Name + "/statistics/";
    // The chain stops at the first unreadable file and may leave Counters half filled, so a caller
    // must not use them after false.
    return ReadNumberFile(Folder + "rx_bytes", Counters.InBytes) &&
           ReadNumberFile(Folder + "tx_bytes", Counters.OutBytes) &&
           ReadNumberFile(Folder + "rx_packets", Counters.InPackets) &&
           ReadNumberFile(Folder + "tx_packets", Counters.OutPackets) &&
           ReadNumberFile(Folder + "tx_dropped", Counters.OutDropped);
  };
  Facts.LinkUp = [SysClassNet](const std::string& Name)
  {
    if (!IsPlainName(Name))
      return false;
    // The text keeps its line end. The tests below compare only its start, so "up\n" counts as up
    // and "down\n" does not.
    std::string State;
    try
    {
      State = FileToString(SysClassNet + "/" + Name + "/operstate");
    }
    catch (const std::exception&)
    {
      return false;
    }
    // Devices without carrier detection (tun, veth before its peer) say "unknown" while up.
    return State.rfind("up", 0) == 0 || State.rfind("unknown", 0) == 0;
  };
  Facts.ReadAddress = [](const std::string& Name, uint32_t& Address, uint32_t& Mask)
  {
    Address = StrToIPv4Value(GetInterfaceIPv4Str(Name));
    Mask = StrToIPv4Value(GetInterfaceNetmaskStr(Name));
    // Zero stands for no address, as it does in FPublishedAddress.
    return Address != 0;
  };
  Facts.ReadMAC = [](const std::string& Name, TMACAddress& MAC) { return GetInterfaceMAC(MAC, Name); };
  return Facts;
}

TPortFacts TPortFacts::WithCounter(TPortFacts Facts, const TCustomTrafficCounter& Counter)
{
  // Counter is held by reference and must outlive these facts and their copies. The interface name
  // is ignored; the other callbacks stay as they were passed in.
  Facts.ReadCounters = [&Counter](const std::string&, TPortCounters& Counters)
  {
    Counters.InBytes = uint64_t(Counter.ReadValue(tvIncomingBytes));
    Counters.OutBytes = uint64_t(Counter.ReadValue(tvOutgoingBytes));
    Counters.InPackets = uint64_t(Counter.ReadValue(tvIncomingPackets));
    Counters.OutPackets = uint64_t(Counter.ReadValue(tvOutgoingPackets));
    Counters.OutDropped = uint64_t(Counter.ReadValue(tvOutgoingDroppedPackets));
    return true;
  };
  return Facts;
}

TPortSNMPRows::TPortSNMPRows(TCorvalinSNMPServer& Agent, int32_t IfIndex, std::string InterfaceName,
                             std::string Description, TPortFacts Facts, std::function<bool()> PortActive)
    : FAgent(Agent), FInterfaceName(std::move(InterfaceName)), FFacts(std::move(Facts)),
      FPortActive(std::move(PortActive)),
      FPrivateRow(std::make_unique<TvpnRouterInterfaceInformation>(Agent, IfIndex))
{
  FPrivateRow->SetStringColumn(2, Description);
  FPrivateRow->SetIntegerColumn(3, 1);
  // The row is made before it joins the agent's refreshes (the last step).
  auto Interface = std::make_unique<TCorvalinSNMPInterface>(Agent, IfIndex);
  Interface->SetIfDescr(Description);
  Interface->SetAdminStatus(1);
  // The callback holds this, so the object must stay in place; copying is deleted.
  Interface->SetOnUpdate([this] { Update(); });
  FInterface = std::move(Interface);
  // Update uses FInterface, so the member has to be assigned before this call.
  Update();
  FInterface->Publish();
  FInterface->JoinAgent();
}

TPortSNMPRows::~TPortSNMPRows()
{
  // The interface row goes first because its callback refers to this object. FPrivateRow withdraws
  // its own values when the members are destroyed.
  FInterface.reset();
  if (FPublishedAddress != 0)
    FAgent.IPAddrTable().RemoveAddress(FPublishedAddress);
}

void TPortSNMPRows::Update()
{
  // The MAC is tried on each update until one read succeeds, then never again.
  if (!FHaveMAC && FFacts.ReadMAC)
  {
    TMACAddress MAC{};
    if (FFacts.ReadMAC(FInterfaceName, MAC))
    {
      FInterface->SetIfPhysAddress(MACAddressToOctetString(MAC));
      FHaveMAC = true;
    }
  }
  const bool Up = FPortActive ? FPortActive() : (FFacts.LinkUp && FFacts.LinkUp(FInterfaceName));
  // ifOperStatus has 1 for up and 2 for down, while private column 4 below uses 1 and 0. Without
  // PortActive column 4 keeps its initial 0.
  FInterface->SetOperStatus(Up ? 1 : 2);
  if (FPortActive)
    FPrivateRow->SetIntegerColumn(4, Up ? 1 : 0);
  // When the counters cannot be read, the figures published earlier stay.
  TPortCounters Counters;
  if (FFacts.ReadCounters && FFacts.ReadCounters(FInterfaceName, Counters))
  {
    FInterface->SetInOctets(Counters.InBytes);
    FInterface->SetOutOctets(Counters.OutBytes);
    FInterface->SetInUcastPkts(Counters.InPackets);
    FInterface->SetOutUcastPkts(Counters.OutPackets);
    FInterface->SetOutDiscards(static_cast<uint32_t>(Counters.OutDropped));
    // These columns are Counter32, so only the low 32 bits are published: 4294967301 bytes show as
    // 5. Outgoing comes before incoming here.
    FPrivateRow->SetColumnValue(7, static_cast<uint32_t>(Counters.OutBytes));
    FPrivateRow->SetColumnValue(8, static_cast<uint32_t>(Counters.InBytes));
  }
  uint32_t Address = 0;
  uint32_t Mask = 0;
  // A WAN port that is down shows no address.
  const bool HasAddress =
      (!FPortActive || Up) && FFacts.ReadAddress && FFacts.ReadAddress(FInterfaceName, Address, Mask);
  // A failed ReadAddress may have written something into Address; from here on zero alone means
  // none.
  if (!HasAddress)
    Address = 0;
  // A changed or lost address is withdrawn before the new one is entered, or the old entry would
  // remain.
  if (FPublishedAddress != 0 && FPublishedAddress != Address)
    FAgent.IPAddrTable().RemoveAddress(FPublishedAddress);
  // Runs on every update, also with an unchanged address, so a new mask is passed on too.
  if (Address != 0)
    FAgent.IPAddrTable().SetAddress(Address, Mask, FInterface.get());
  FPublishedAddress = Address;
}

} // namespace corvalin
