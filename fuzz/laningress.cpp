// Packets from the LAN are untrusted: the second LAN stage (own addresses,
// routing decision with rules and route-back, TTL, ICMP errors, delivery to
// the LAN with fragmentation) must stay inside the packet whatever its
// headers say, and every buffer must end up freed or handed on exactly once.
//
// The packet goes through the routing core's wired LAN path: LAN NAT,
// decision over the engine's flow table, host records, delivery to the LAN,
// tun0 (services NAT) or the tunnel group.
//
// Input: one option byte (bits 0-1 the VLAN: 0, 12, 13, 77; bit 2 the
// tunnel connected; bit 3 route-back allowed; bit 4 all VLANs may talk to
// segment 0; bit 5 the packet is sent twice; bit 6 the packet comes back
// from the tunnel as well; bit 7 it comes from tun0 instead of the LAN),
// then the IP packet as the first stage hands it on.
#include "foundation/ipprotocols.h"
#include "routingcore/flowkey.h"
#include "routingcore/hoststatistics.h"
#include "routingcore/ipchecks.h"
#include "routingcore/lanpath.h"
#include "routingcore/packetparsing.h"
#include "routingcore/packetpools.h"
#include "routingcore/routingcorenat.h"

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace
{

using namespace corvalin;

// Stands in for the kernel's ARP so that a fuzz run opens no socket and sends nothing: opening and
// sending simply report success.
class TQuietARP : public TARPSystem
{
public:
  bool OpenRawARPHandle(const std::string&, TRawARPHandle& Handle) override
  {
    Handle.Open = true;
    return true;
  }
  bool SendRawARPFrame(TRawARPHandle&, const uint8_t*, uint32_t) override { return true; }
  void CloseRawARPHandle(TRawARPHandle& Handle) override { Handle.Open = false; }
  bool GetKernelARPEntry(const std::string&, uint32_t Address, TMACAddress& MAC) override
  {
    std::memcpy(MAC.Bytes + 2, &Address, 4);
    return (Address & 0x01000000) != 0; // odd last octet known
  }
  bool SetKernelARPEntry(const std::string&, uint32_t, const TMACAddress&) override { return true; }
};

class TQuietNAT : public TServicesNATRules
{
public:
  void AddSourceRule(uint32_t, uint32_t) override {}
  void RemoveSourceRule(uint32_t, uint32_t) override {}
  void AddForwardingRule(const TServicesForwardingRule&, uint32_t) override {}
  void RemoveForwardingRule(const TServicesForwardingRule&, uint32_t) override {}
};

// The map holds plain pointers while FRecords owns the records. Each record is allocated on its
// own, so its address survives the vector growing, and none is freed before the table goes.
class TMapFlowTable : public TRoutingFlowTable
{
public:
  static std::string Bytes(const TFlowKey& Key)
  {
    // Two keys mean one flow when their first FlowKeyBytes bytes are identical, so whoever fills a
    // key must leave no stray values in that range.
    return std::string(reinterpret_cast<const char*>(&Key), FlowKeyBytes);
  }
  TRoutedFlow* GetFlow(const TFlowKey& Key) override
  {
    auto it = FTable.find(Bytes(Key));
    return it != FTable.end() ? it->second : nullptr;
  }
  TRoutedFlow* AllocFlowRecord() override
  {
    return FRecords.emplace_back(std::make_unique<TRoutedFlow>()).get();
  }
  // A second flow with the same key replaces the map entry, but the older record stays in
  // FRecords, so pointers to it remain valid.
  void AddFlow(TRoutedFlow* Flow) override { FTable[Bytes(Flow->Key)] = Flow; }
  TRoutedFlow* TouchFlow(const TFlowKey& Key) override { return GetFlow(Key); }
  void MoveFlowToList(TRoutedFlow*, uint8_t) override {}

private:
  std::map<std::string, TRoutedFlow*> FTable;
  std::vector<std::unique_ptr<TRoutedFlow>> FRecords;
};

uint32_t Touch(const uint8_t* Bytes, uint32_t Count)
{
  uint32_t sum = 0;
  for (uint32_t i = 0; i < Count; ++i)
    sum += Bytes[i];
  return sum;
}

// Allows VLAN 12 alone, so of the four VLANs an input can choose, 0, 13 and 77 are refused by the
// group.
class TGroup : public TRoutingTargetGroup
{
public:
  int32_t TargetID() const override { return 9; }
  uint16_t DefaultVLANID() const override { return 12; }
  bool AllowsVLAN(uint16_t VLAN) const override { return VLAN == 12; }
  const std::string& TunnelName() const override { return FName; }

private:
  std::string FName = "fuzz";
};

class TEngine : public TTunnelEngine
{
public:
  explicit TEngine(TPacketMemoryCacheManagers& Pools) : FPools(Pools) {}
  TRoutingFlowTable& FlowTable() override { return Flows; }
  void SetFlowRelease(TRoutedFlowRelease*) override {}
  void SetPacketSink(TTunnelPacketSink*) override {}
  // With Connected off, target 9 gives null just like an unknown ID, although the default target
  // and the rule still name it.
  TRoutingTargetGroup* FindGroup(int32_t ID) override { return ID == 9 && Connected ? &Group : nullptr; }
  void ClassifyFlow(TRoutedFlow& Flow, TPacketBuffer&) override
  {
    // Only a flow that has a group and no class yet gets class 2; a class set earlier is kept.
    if (Flow.TargetGroup != nullptr && Flow.TrafficClassID < 0)
      Flow.TrafficClassID = 2;
  }
  bool EnqueueToGroup(TRoutingTargetGroup&, TRoutedFlow&, TOwnedPacket& Packet) override
  {
    // The packet must be read before it is freed. The move then empties the caller's handle, so
    // true means the buffer is gone and must not be used again.
    Touch(Packet->L3, Packet->Size);
    FPools.FreePacket(std::move(Packet), 0);
    return true;
  }
  void SendPending() override {}
  void Tick(uint32_t) override {}
  void SweepTunnelGroups(int64_t) override {}

  TMapFlowTable Flows;
  TGroup Group;
  bool Connected = true;

private:
  TPacketMemoryCacheManagers& FPools;
};

class TTun : public TTunWriter
{
public:
  void WriteTun(const uint8_t* Data, uint32_t Length) override { Touch(Data, Length); }
};

class TTransmit : public TRawPacketInterface
{
public:
  bool Open(const TRawPacketOpenOptions&) override { return true; }
  bool SendFrame(const uint8_t* Frame, uint32_t Length) override
  {
    // Adding to Sum gives the reads a lasting use; the unsigned sum may wrap.
    Sum += Touch(Frame, Length);
    return true;
  }
  void Flush() override {}
  uint32_t Sum = 0;
};

TLANNetworkEntry Record(uint8_t Kind, const char* Address, const char* Network, const char* Broadcast,
                        uint16_t VLAN)
{
  TLANNetworkEntry e;
  e.Kind = Kind;
  StrToAddress(Address, e.Address);
  StrToAddress(Network, e.Network);
  StrToAddress("255.255.255.0", e.Mask);
  StrToAddress(Broadcast, e.Broadcast);
  e.VLANID = VLAN;
  return e;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
  if (Size < 1 || Size > 4000)
    return 0;
  InitKnownIPProtocols();
  const uint8_t options = Data[0];
  static const uint16_t VLANs[4] = {0, 12, 13, 77};
  const uint16_t vlan = VLANs[options & 3];

  // The whole world is built anew for each input, so no flow or host record carries over and a
  // finding can be repeated from its input alone. The pools come first because the engine and the
  // path refer to them and must be destroyed before them.
  TPacketMemoryCacheManagers pools(0, 0);
  TQuietARP arpSystem;
  TARPResolver arp(arpSystem);
  std::atomic<uint32_t> tick{1000};
  TRouteResolverThread resolver(arp, &tick);
  for (const char* name : {"eth0", "eth0.12", "eth0.13"})
  {
    arp.AddInterface(name);
    resolver.AddInterface(name);
  }
  resolver.AddRoute("eth0", StrToIPv4Value("10.0.0.0"), StrToIPv4Value("255.255.255.0"), 0);
  resolver.AddRoute("eth0", StrToIPv4Value("0.0.0.0"), StrToIPv4Value("0.0.0.0"), StrToIPv4Value("10.0.0.9"));
  resolver.AddRoute("eth0.12", StrToIPv4Value("10.12.0.0"), StrToIPv4Value("255.255.255.0"), 0);
  resolver.AddRoute("eth0.13", StrToIPv4Value("10.13.0.0"), StrToIPv4Value("255.255.255.0"), 0);
  TQuietNAT servicesRules;
  TLANNetworks networks(1, 3, resolver, servicesRules);
  networks.OnLANNetworkAdded(Record(lkMainIPv4, "10.0.0.1", "10.0.0.0", "10.0.0.255", 0));
  networks.OnLANNetworkAdded(Record(lkIPv4Alias, "10.12.0.1", "10.12.0.0", "10.12.0.255", 12));
  networks.OnLANNetworkAdded(Record(lkIPv4Alias, "10.13.0.1", "10.13.0.0", "10.13.0.255", 13));
  networks.OnInterfaceState(LANInterfaceAttribute,
                            ((options & 8) != 0 ? LANFlagAllowRouteBack : 0) |
                                ((options & 16) != 0 ? LANFlagAllVLANsMayTalkToSeg0Tunnels : 0) |
                                LANFlagLogRouteBackDrops);
  TEngine engine(pools);
  engine.Connected = (options & 4) != 0;
  TRoutingCoreNAT nat(nullptr, TClockSource::Real());
  nat.SourceNAT().AddRule(
      {StrToIPv4Value("10.0.0.0"), StrToIPv4Value("255.255.255.0"), StrToIPv4Value("10.0.0.1"), 0});
  TPortForwardingRule forward{};
  forward.DestinationAddress = StrToIPv4Value("10.0.0.1");
  forward.NewAddress = StrToIPv4Value("10.0.0.7");
  nat.PortForwarder().AddRule(forward);
  // The full mask limits this rule to the single address 100.64.0.1.
  nat.TunSourceNAT().AddRule({StrToIPv4Value("100.64.0.1"), 0xFFFFFFFFu, StrToIPv4Value("10.0.0.1"), 0});
  forward.DestinationAddress = StrToIPv4Value("10.0.0.1");
  forward.NewAddress = StrToIPv4Value("100.64.0.1");
  nat.TunPortForwarder().AddRule(forward);
  THostStatistics hosts(4096, 1000);
  TTransmit transmit;
  TTun tun;
  TLANPath path(pools, networks, nat, hosts, &engine, transmit, tun, 1, 3, &tick);
  path.SetDefaultTarget(9);
  TRoutingRuleMatch rule;
  rule.Target = 9;
  rule.AddressKind = rulekind::AddressSourceOrDestination;
  rule.PortKind = rulekind::PortDestination;
  rule.PortLow = 1;
  rule.PortHigh = 1024;
  StrToAddress("10.1.0.0", rule.Network);
  StrToAddress("255.255.0.0", rule.Mask);
  path.Router().SetRoutingRules({rule});

  const uint32_t length = uint32_t(Size - 1);
  // Bits 5 and 6 together give three rounds, two sent and one returned. Later rounds meet the
  // flows that earlier ones left in the engine's table.
  const int rounds = ((options & 32) != 0 ? 2 : 1) + ((options & 64) != 0 ? 1 : 0);
  for (int round = 0; round < rounds; ++round)
  {
    // Each round needs a fresh buffer, since the previous one was handed on and may have been
    // rewritten or freed.
    TPacketBuffer* p = pools.AllocPacket(length + 64, 2);
    if (p == nullptr)
      return 0;
    p->L3 = p->Data() + 28;
    // Both link headers start inside the 28 bytes kept before L3: the plain one of 14 bytes at
    // offset 14, the tagged one of 18 bytes at offset 10.
    p->Ethernet = p->L3 - 14;
    p->VLANEthernetHeader = p->L3 - 18;
    if (length > 0)
      std::memcpy(p->L3, Data + 1, length);
    p->Size = length;
    // What the first stage lets through.
    uint32_t checked = length;
    // The order matters: fewer than 20 bytes cannot hold an IPv4 header, and the headers are
    // parsed only after the check has passed.
    if (length < 20 || CheckIPPacket(p->L3, checked) != 0 || !ParsePacketHeaders(p, false, 0))
    {
      // Nothing owns the buffer yet, so it is freed by hand here.
      pools.FreePacket(p, 0);
      return 0;
    }
    // The key needs L4, which this loop does not set itself, so it can only be built after
    // ParsePacketHeaders.
    BuildFlowKey(p->L3, p->L4, p->Hash, vlan, p->Size);
    // From here the handle owns the buffer, and calling FreePacket on p as well would free it
    // twice.
    TOwnedPacket owned = TOwnedPacket::Adopt(p);
    // The return from the tunnel is the last round and takes precedence over bit 7. A tun0 packet
    // is routed only if its translation succeeds; otherwise it stays with the handle, which ends
    // with the round.
    if ((options & 64) != 0 && round == rounds - 1)
      path.RouteTunnelPacket(9, std::move(owned));
    else if ((options & 128) == 0)
      path.ProcessLANPacket(std::move(owned));
    else if (path.TranslateTunPacket(*owned))
      path.RouteTunPacket(owned);
  }
  return 0;
}
