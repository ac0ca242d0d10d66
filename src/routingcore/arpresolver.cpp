#include "routingcore/arpresolver.h"

#include "foundation/interfaceinfo.h"
#include "foundation/log.h"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace corvalin
{

namespace
{

constexpr TMACAddress BroadcastMAC{{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}};
constexpr TMACAddress ZeroMAC{};

void Put16(uint8_t* To, uint16_t Value)
{
  To[0] = uint8_t(Value >> 8);
  To[1] = uint8_t(Value);
}

// The ioctl record of the kernel's ARP table for one address on one device.
arpreq MakeARPRequest(const std::string& Name, uint32_t Address)
{
  arpreq request{};
  auto* protocol = reinterpret_cast<sockaddr_in*>(&request.arp_pa);
  protocol->sin_family = AF_INET;
  protocol->sin_addr.s_addr = Address;
  std::strncpy(request.arp_dev, Name.c_str(), sizeof(request.arp_dev) - 1);
  return request;
}

bool ARPTableIoctl(unsigned long Request, arpreq& Record)
{
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0)
    return false;
  const bool ok = ioctl(s, Request, &Record) == 0;
  close(s);
  return ok;
}

} // namespace

void BuildARPFrame(uint8_t (&Frame)[ARPFrameLength], const TMACAddress& EthernetDestination,
                   const TMACAddress& SenderMAC, uint32_t SenderIPv4, uint16_t Operation,
                   const TMACAddress& TargetMAC, uint32_t TargetIPv4)
{
  std::memcpy(Frame, EthernetDestination.Bytes, 6);
  std::memcpy(Frame + 6, SenderMAC.Bytes, 6);
  Put16(Frame + 12, 0x0806);
  Put16(Frame + 14, 1);
  Put16(Frame + 16, 0x0800);
  Frame[18] = 6;
  Frame[19] = 4;
  Put16(Frame + 20, Operation);
  std::memcpy(Frame + 22, SenderMAC.Bytes, 6);
  std::memcpy(Frame + 28, &SenderIPv4, 4);
  std::memcpy(Frame + 32, TargetMAC.Bytes, 6);
  std::memcpy(Frame + 38, &TargetIPv4, 4);
}

bool TARPSystem::OpenRawARPHandle(const std::string& Name, TRawARPHandle& Handle)
{
  CloseRawARPHandle(Handle);
  const std::string text = GetInterfaceIPv4Str(Name);
  uint32_t address = 0;
  if (text.empty() || text == "0.0.0.0" || !StrToIPv4(text, address))
    return false;
  Handle.Descriptor = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ARP));
  if (Handle.Descriptor < 0)
    return false;
  Handle.InterfaceIndex = GetInterfaceIndex(Name);
  GetInterfaceMAC(Handle.MAC, Name);
  Handle.IPv4 = address;
  sockaddr_ll link{};
  link.sll_family = AF_PACKET;
  link.sll_protocol = htons(ETH_P_ARP);
  link.sll_ifindex = Handle.InterfaceIndex;
  link.sll_halen = 6;
  if (Handle.InterfaceIndex > 0 &&
      bind(Handle.Descriptor, reinterpret_cast<sockaddr*>(&link), sizeof(link)) == 0)
  {
    Handle.Open = true;
    return true;
  }
  CloseRawARPHandle(Handle);
  return false;
}

bool TARPSystem::SendRawARPFrame(TRawARPHandle& Handle, const uint8_t* Frame, uint32_t Length)
{
  if (!Handle.Open)
    return false;
  sockaddr_ll link{};
  link.sll_family = AF_PACKET;
  link.sll_protocol = htons(ETH_P_ARP);
  link.sll_ifindex = Handle.InterfaceIndex;
  link.sll_halen = 6;
  std::memcpy(link.sll_addr, Frame, 6);
  if (sendto(Handle.Descriptor, Frame, Length, 0, reinterpret_cast<sockaddr*>(&link), sizeof(link)) ==
      ssize_t(Length))
    return true;
  CloseRawARPHandle(Handle);
  return false;
}

void TARPSystem::CloseRawARPHandle(TRawARPHandle& Handle)
{
  if (Handle.Descriptor >= 0)
    close(Handle.Descriptor);
  Handle.Descriptor = -1;
  Handle.Open = false;
}

bool TARPSystem::GetKernelARPEntry(const std::string& Name, uint32_t Address, TMACAddress& MAC)
{
  arpreq record = MakeARPRequest(Name, Address);
  if (!ARPTableIoctl(SIOCGARP, record) || (record.arp_flags & ATF_COM) == 0)
    return false;
  std::memcpy(MAC.Bytes, record.arp_ha.sa_data, 6);
  return true;
}

bool TARPSystem::SetKernelARPEntry(const std::string& Name, uint32_t Address, const TMACAddress& MAC)
{
  arpreq record = MakeARPRequest(Name, Address);
  record.arp_ha.sa_family = ARPHRD_ETHER;
  std::memcpy(record.arp_ha.sa_data, MAC.Bytes, 6);
  record.arp_flags = ATF_COM;
  return ARPTableIoctl(SIOCSARP, record);
}

TARPSystem& TARPSystem::Real()
{
  static TARPSystem System;
  return System;
}

TARPResolver::TARPResolver(TARPSystem& System) : FLock(this), FSystem(System) {}

TARPResolver::~TARPResolver()
{
  TLockGuard guard(FLock);
  while (!FInterfaces.empty())
  {
    FSystem.CloseRawARPHandle(FInterfaces.back()->Handle);
    FInterfaces.pop_back();
  }
}

TARPResolver::TARPInterface* TARPResolver::Find(const std::string& Name)
{
  for (auto& i : FInterfaces)
    if (i->Name == Name)
      return i.get();
  return nullptr;
}

void TARPResolver::AddInterface(const std::string& Name)
{
  TLockGuard guard(FLock);
  if (Find(Name) != nullptr)
    return;
  auto created = std::make_unique<TARPInterface>();
  created->Name = Name;
  OpenHandle(*created);
  FInterfaces.push_back(std::move(created));
}

void TARPResolver::RemoveInterface(const std::string& Name)
{
  TLockGuard guard(FLock);
  auto it = std::find_if(FInterfaces.begin(), FInterfaces.end(), [&](auto& i) { return i->Name == Name; });
  if (it == FInterfaces.end())
    return;
  FSystem.CloseRawARPHandle((*it)->Handle);
  FInterfaces.erase(it);
}

bool TARPResolver::HasInterface(const std::string& Name)
{
  TLockGuard guard(FLock);
  return Find(Name) != nullptr;
}

void TARPResolver::OpenHandle(TARPInterface& Interface)
{
  FSystem.CloseRawARPHandle(Interface.Handle);
  FSystem.OpenRawARPHandle(Interface.Name, Interface.Handle);
}

bool TARPResolver::Send(TARPInterface& Interface, const uint8_t (&Frame)[ARPFrameLength])
{
  if (FSystem.SendRawARPFrame(Interface.Handle, Frame, ARPFrameLength))
    return true;
  OpenHandle(Interface);
  return FSystem.SendRawARPFrame(Interface.Handle, Frame, ARPFrameLength);
}

bool TARPResolver::Resolve(const std::string& Name, uint32_t Address, TMACAddress& MAC)
{
  TLockGuard guard(FLock);
  TARPInterface* interface = Find(Name);
  if (interface == nullptr)
    return false;
  TMACAddress known{};
  const bool found = FSystem.GetKernelARPEntry(Name, Address, known);
  uint8_t frame[ARPFrameLength];
  BuildARPFrame(frame, BroadcastMAC, interface->Handle.MAC, interface->Handle.IPv4, ARPRequest,
                found ? known : ZeroMAC, Address);
  Send(*interface, frame);
  if (found)
    MAC = known;
  return found;
}

bool TARPResolver::SendRequest(const std::string& Name, uint32_t Address)
{
  TLockGuard guard(FLock);
  TARPInterface* interface = Find(Name);
  if (interface == nullptr)
    return false;
  if (!interface->Handle.Open)
    OpenHandle(*interface);
  if (!interface->Handle.Open)
    return false;
  uint8_t frame[ARPFrameLength];
  BuildARPFrame(frame, BroadcastMAC, interface->Handle.MAC, interface->Handle.IPv4, ARPRequest, ZeroMAC,
                Address);
  return Send(*interface, frame);
}

void TARPResolver::SendGratuitousARP(const std::string& Name, uint32_t Address)
{
  TLockGuard guard(FLock);
  TARPInterface* interface = Find(Name);
  if (interface == nullptr)
  {
    Log(lsError, "Raw ARP Handle does not exist for interface: " + Name);
    return;
  }
  if (!interface->Handle.Open)
    OpenHandle(*interface);
  if (!interface->Handle.Open)
    return;
  const TMACAddress& own = interface->Handle.MAC;
  const std::pair<uint16_t, const TMACAddress*> frames[] = {
      {ARPRequest, &BroadcastMAC}, {ARPRequest, &ZeroMAC}, {ARPReply, &BroadcastMAC}, {ARPReply, &ZeroMAC}};
  for (const auto& [operation, peer] : frames)
  {
    uint8_t frame[ARPFrameLength];
    BuildARPFrame(frame, *peer, own, Address, operation, *peer, Address);
    Send(*interface, frame);
  }
}

bool TARPResolver::SetKernelEntry(const std::string& Name, uint32_t Address, const TMACAddress& MAC)
{
  TLockGuard guard(FLock);
  return FSystem.SetKernelARPEntry(Name, Address, MAC);
}

TMinimalARPCache::TMinimalARPCache(std::string InterfaceName, TARPResolver& Resolver,
                                   const std::atomic<uint32_t>& Tick)
    : FResolver(Resolver), FInterfaceName(std::move(InterfaceName)), FTick(Tick)
{
  FCache.SetName("MinimalARPCache");
}

TMinimalARPCache::~TMinimalARPCache()
{
  while (void* value = FCache.RemoveOldest())
    delete static_cast<TEntry*>(value);
}

bool TMinimalARPCache::Lookup(uint32_t Address, TMACAddress& MAC)
{
  const uint32_t now = FTick.load(std::memory_order_relaxed);
  if (auto* oldest = static_cast<TEntry*>(FCache.GetOldestValue());
      oldest != nullptr && now - oldest->LastUse >= ForgetAfterTicks)
    delete static_cast<TEntry*>(FCache.RemoveOldest());
  void* value = nullptr;
  if (FCache.TryGetValue(int32_t(Address), value))
  {
    auto* entry = static_cast<TEntry*>(value);
    if (entry->Valid && now - entry->LastResolve < FreshTicks)
    {
      entry->LastUse = now;
      MAC = entry->MAC;
      return true;
    }
    TMACAddress resolved{};
    entry->LastUse = now;
    if (FResolver.Resolve(FInterfaceName, Address, resolved))
    {
      entry->MAC = resolved;
      entry->LastResolve = entry->Stored = now;
      entry->Valid = true;
      MAC = resolved;
      return true;
    }
    entry->Valid = false;
    return false;
  }
  TMACAddress resolved{};
  if (!FResolver.Resolve(FInterfaceName, Address, resolved))
    return false;
  // Full: the least recently used answer makes room.
  auto* entry = FCache.Count() >= MaxEntries ? static_cast<TEntry*>(FCache.RemoveOldest()) : nullptr;
  if (entry == nullptr)
    entry = new TEntry{};
  *entry = TEntry{Address, resolved, now, now, now, true};
  FCache.Add(int32_t(Address), entry);
  MAC = resolved;
  return true;
}

} // namespace corvalin
