/*
 * Finds the MAC address for an IPv4 address on a LAN interface and sends the ARP frames for it.
 * TMinimalARPCache answers from its own entries while they are fresh and otherwise asks
 * TARPResolver, which looks in the kernel's table and broadcasts a request in the same call. Where
 * a VLAN has no device of its own, the resolver sends tagged frames on the parent device and keeps
 * the answers itself. Answers come back through SetKernelEntry and LearnTaggedAnswer, which take
 * them just for addresses that were asked for. The resolver's interfaces are guarded by FLock, the
 * cache takes no lock of its own, and addresses stay in network byte order throughout.
 */
#include "routingcore/arpresolver.h"

#include "appliance/tickcount.h"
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

// Network byte order whatever the host's: 0x0806 is written as 08 06.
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
  // Copies at most one byte less than the field holds; the zeroed record supplies the terminator.
  std::strncpy(request.arp_dev, Name.c_str(), sizeof(request.arp_dev) - 1);
  return request;
}

// "eth0.5" -> "eth0" and 5; false for a name that is no VLAN device's.
bool SplitVLANDevice(const std::string& Name, std::string& Parent, uint16_t& VLAN)
{
  const size_t dot = Name.rfind('.');
  // The dot and the digits may take five characters at most, so ".4094" passes and ".12345" does
  // not, which also keeps id far from overflowing. The last dot counts: "eth0.7.5" splits into
  // "eth0.7" and 5.
  if (dot == std::string::npos || dot == 0 || dot + 1 == Name.size() || Name.size() - dot > 5)
    return false;
  uint32_t id = 0;
  for (size_t i = dot + 1; i < Name.size(); ++i)
  {
    if (Name[i] < '0' || Name[i] > '9')
      return false;
    id = id * 10 + uint32_t(Name[i] - '0');
  }
  // 802.1Q reserves 0 and 4095, so neither names a VLAN.
  if (id < 1 || id > 4094)
    return false;
  Parent = Name.substr(0, dot);
  VLAN = uint16_t(id);
  return true;
}

// The ioctl needs some IPv4 socket as its way into the kernel; nothing is sent through this one.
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

// Fills the 14-byte Ethernet header and the 28-byte ARP body, 42 bytes in all. The IPv4 addresses
// are copied as they lie in memory, so they must arrive in network byte order.
void BuildARPFrame(uint8_t (&Frame)[ARPFrameLength], const TMACAddress& EthernetDestination,
                   const TMACAddress& SenderMAC, uint32_t SenderIPv4, uint16_t Operation,
                   const TMACAddress& TargetMAC, uint32_t TargetIPv4)
{
  std::memcpy(Frame, EthernetDestination.Bytes, 6);
  std::memcpy(Frame + 6, SenderMAC.Bytes, 6);
  Put16(Frame + 12, 0x0806);
  // Hardware type 1 is Ethernet and protocol type 0x0800 is IPv4; the 6 and 4 below are the
  // lengths of their addresses.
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
  // A device without an IPv4 address has no sender address to put into a request, so it counts as
  // not openable.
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
  // Binding ties the socket to this one device; if it fails, the descriptor is closed again below
  // so that none leaks.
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
  // The frame starts with its Ethernet destination, which the link address repeats.
  std::memcpy(link.sll_addr, Frame, 6);
  if (sendto(Handle.Descriptor, Frame, Length, 0, reinterpret_cast<sockaddr*>(&link), sizeof(link)) ==
      ssize_t(Length))
    return true;
  // Closing marks the handle as not open, so the next attempt has to go through OpenHandle again.
  CloseRawARPHandle(Handle);
  return false;
}

void TARPSystem::CloseRawARPHandle(TRawARPHandle& Handle)
{
  if (Handle.Descriptor >= 0)
    close(Handle.Descriptor);
  // Setting -1 makes a second close harmless. The VLAN is left as it is, because OpenHandle still
  // reads it to notice a change between tagged and untagged.
  Handle.Descriptor = -1;
  Handle.Open = false;
}

bool TARPSystem::GetKernelARPEntry(const std::string& Name, uint32_t Address, TMACAddress& MAC)
{
  arpreq record = MakeARPRequest(Name, Address);
  // Without ATF_COM the kernel is still waiting for an answer and the record holds no usable MAC.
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
  // ATF_PERM is not set, so the kernel may age the entry like one it learned itself.
  record.arp_flags = ATF_COM;
  return ARPTableIoctl(SIOCSARP, record);
}

bool TARPSystem::InterfaceExists(const std::string& Name)
{
  return if_nametoindex(Name.c_str()) != 0;
}

TARPSystem& TARPSystem::Real()
{
  static TARPSystem System;
  return System;
}

TARPResolver::TARPResolver(TARPSystem& System, const std::atomic<uint32_t>* Tick)
    : FLock(this), FSystem(System), FTick(Tick != nullptr ? Tick : &TickCount100ms)
{
}

TARPResolver::~TARPResolver()
{
  TLockGuard guard(FLock);
  while (!FInterfaces.empty())
  {
    FSystem.CloseRawARPHandle(FInterfaces.back()->Handle);
    FInterfaces.pop_back();
  }
}

// The caller must hold FLock. The pointer survives additions to the list, as each interface is
// allocated on its own, but not the removal of its interface.
TARPResolver::TARPInterface* TARPResolver::Find(const std::string& Name)
{
  for (auto& i : FInterfaces)
    if (i->Name == Name)
      return i.get();
  return nullptr;
}

void TARPResolver::AddInterface(const std::string& Name, uint32_t OwnAddress)
{
  TLockGuard guard(FLock);
  if (Find(Name) != nullptr)
    return;
  auto created = std::make_unique<TARPInterface>();
  created->Name = Name;
  created->OwnAddress = OwnAddress;
  // A failure is no reason to leave the interface out: it is listed with a closed handle, and a
  // later send tries to open it again.
  OpenHandle(*created);
  FInterfaces.push_back(std::move(created));
}

void TARPResolver::RemoveInterface(const std::string& Name)
{
  TLockGuard guard(FLock);
  auto it = std::find_if(FInterfaces.begin(), FInterfaces.end(), [&](auto& i) { return i->Name == Name; });
  if (it == FInterfaces.end())
    return;
  if ((*it)->Handle.VLAN != 0)
    FTaggedInterfaces.fetch_sub(1, std::memory_order_relaxed);
  FSystem.CloseRawARPHandle((*it)->Handle);
  FInterfaces.erase(it);
}

bool TARPResolver::HasInterface(const std::string& Name)
{
  TLockGuard guard(FLock);
  return Find(Name) != nullptr;
}

// Opens the interface's own device or, failing that, its parent with VLAN tagging.
// FTaggedInterfaces has to follow each change of mode, since LearnTaggedAnswer relies on it to
// skip the lock.
void TARPResolver::OpenHandle(TARPInterface& Interface)
{
  const uint16_t wasTagged = Interface.Handle.VLAN;
  FSystem.CloseRawARPHandle(Interface.Handle);
  Interface.Handle.VLAN = 0;
  std::string parent;
  uint16_t vlan = 0;
  // The parent is tried when the name has the form "eth0.5", its own address is known and no such
  // device exists. A device that exists but cannot be opened is not bypassed.
  if (!FSystem.OpenRawARPHandle(Interface.Name, Interface.Handle) && Interface.OwnAddress != 0 &&
      SplitVLANDevice(Interface.Name, parent, vlan) && !FSystem.InterfaceExists(Interface.Name) &&
      FSystem.OpenRawARPHandle(parent, Interface.Handle))
  {
    // Replaces the parent's address, so that requests into the VLAN carry the router's address
    // there; the MAC stays the parent's.
    Interface.Handle.IPv4 = Interface.OwnAddress;
    Interface.Handle.VLAN = vlan;
    if (wasTagged == 0)
    {
      Interface.Answers.reserve(MaxTaggedAnswers);
      LogFmt(lsInformational, "No device ", Interface.Name, ": ARP requests into VLAN ", vlan,
             " go out tagged on ", parent);
    }
  }
  if (wasTagged == 0 && Interface.Handle.VLAN != 0)
    FTaggedInterfaces.fetch_add(1, std::memory_order_relaxed);
  else if (wasTagged != 0 && Interface.Handle.VLAN == 0)
  {
    FTaggedInterfaces.fetch_sub(1, std::memory_order_relaxed);
    // With a device of its own the interface is served by the kernel's table again, so the private
    // answers are dropped.
    Interface.Answers.clear();
  }
}

bool TARPResolver::Send(TARPInterface& Interface, const uint8_t (&Frame)[ARPFrameLength])
{
  // Reads the mode at each attempt, because the reopening between the two may have switched
  // between tagged and untagged.
  auto sendOnce = [&]
  {
    if (Interface.Handle.VLAN == 0)
      return FSystem.SendRawARPFrame(Interface.Handle, Frame, ARPFrameLength);
    // The 802.1Q tag after the two addresses; the rest as it was, padded.
    uint8_t tagged[TaggedARPFrameLength] = {};
    std::memcpy(tagged, Frame, 12);
    Put16(tagged + 12, 0x8100);
    // Priority bits stay 0, so VLAN 5 puts 81 00 00 05 between the addresses and the EtherType.
    Put16(tagged + 14, Interface.Handle.VLAN);
    std::memcpy(tagged + 16, Frame + 12, ARPFrameLength - 12);
    return FSystem.SendRawARPFrame(Interface.Handle, tagged, TaggedARPFrameLength);
  };
  if (sendOnce())
    return true;
  OpenHandle(Interface);
  return sendOnce();
}

TARPResolver::TTaggedAnswer* TARPResolver::FindAnswer(TARPInterface& Interface, uint32_t Address)
{
  for (TTaggedAnswer& answer : Interface.Answers)
    if (answer.Address == Address)
      return &answer;
  return nullptr;
}

bool TARPResolver::KeepAnswer(TARPInterface& Interface, uint32_t Address, const TMACAddress& MAC)
{
  TTaggedAnswer* answer = FindAnswer(Interface, Address);
  // An answer nobody asked for has no slot and is dropped, so traffic on the LAN cannot fill the
  // table.
  if (answer == nullptr)
    return false;
  answer->MAC = MAC;
  answer->Confirmed = Now();
  answer->Valid = true;
  return true;
}

bool TARPResolver::LookupAnswer(TARPInterface& Interface, uint32_t Address, TMACAddress& MAC)
{
  const uint32_t now = Now();
  if (TTaggedAnswer* answer = FindAnswer(Interface, Address))
  {
    // Noted even when no valid answer is there, so an address still in demand is not the first to
    // lose its slot.
    answer->Asked = now;
    // Unsigned subtraction stays right when the tick counter wraps: confirmed at 0xFFFFFFFE and
    // now 3 gives an age of 5.
    if (!answer->Valid || now - answer->Confirmed >= TaggedAnswerTicks)
      return false;
    MAC = answer->MAC;
    return true;
  }
  // Asked for now: its answer will be kept. Full, the entry used longest
  // ago makes room (bounded whatever the LAN makes the router ask for).
  if (Interface.Answers.size() < MaxTaggedAnswers)
  {
    Interface.Answers.push_back(TTaggedAnswer{Address, {}, 0, now, false});
    return false;
  }
  // The age of the latest event: asked 50 ticks ago and confirmed 20 ago counts as 20. Without a
  // valid answer the time of asking decides alone.
  auto lastUse = [now](const TTaggedAnswer& A)
  { return std::min(now - A.Asked, A.Valid ? now - A.Confirmed : UINT32_MAX); };
  TTaggedAnswer& oldest = *std::max_element(Interface.Answers.begin(), Interface.Answers.end(),
                                            [&](const TTaggedAnswer& A, const TTaggedAnswer& B)
                                            { return lastUse(A) < lastUse(B); });
  oldest = TTaggedAnswer{Address, {}, 0, now, false};
  return false;
}

void TARPResolver::RememberAsked(TARPInterface& Interface, uint32_t Address)
{
  const uint32_t now = Now();
  for (auto& asked : Interface.Asked)
    if (asked.first == Address)
    {
      asked.second = now;
      return;
    }
  if (Interface.Asked.size() < MaxAskedAddresses)
  {
    Interface.Asked.emplace_back(Address, now);
    return;
  }
  // Full: the oldest request makes room, whatever the LAN makes the router
  // ask for.
  *std::max_element(Interface.Asked.begin(), Interface.Asked.end(),
                    [now](const auto& A, const auto& B)
                    { return now - A.second < now - B.second; }) = {Address, now};
}

// Tells whether an answer for this address is still expected; SetKernelEntry writes nothing into
// the kernel's table without it.
bool TARPResolver::AskedLately(const TARPInterface& Interface, uint32_t Address) const
{
  const uint32_t now = Now();
  return std::any_of(Interface.Asked.begin(), Interface.Asked.end(),
                     [&](const auto& A) { return A.first == Address && now - A.second < AskedAnswerTicks; });
}

bool TARPResolver::Resolve(const std::string& Name, uint32_t Address, TMACAddress& MAC)
{
  TLockGuard guard(FLock);
  TARPInterface* interface = Find(Name);
  if (interface == nullptr)
    return false;
  TMACAddress known{};
  const bool found = interface->Handle.VLAN != 0 ? LookupAnswer(*interface, Address, known)
                                                 : FSystem.GetKernelARPEntry(Name, Address, known);
  uint8_t frame[ARPFrameLength];
  // Sent even when the address is known, so that the entry gets confirmed again; the known MAC
  // then fills the target field, while the frame itself is still broadcast.
  BuildARPFrame(frame, BroadcastMAC, interface->Handle.MAC, interface->Handle.IPv4, ARPRequest,
                found ? known : ZeroMAC, Address);
  // A tagged interface is left out because LookupAnswer has already made a slot for the address.
  if (Send(*interface, frame) && !found && interface->Handle.VLAN == 0)
    RememberAsked(*interface, Address);
  // On a miss the caller's MAC stays untouched; the answer to the request just sent can serve a
  // later call.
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
  // Opened before the frame is built, because the sender's MAC and IPv4 address are taken from the
  // handle.
  if (!interface->Handle.Open)
    OpenHandle(*interface);
  if (!interface->Handle.Open)
    return false;
  uint8_t frame[ARPFrameLength];
  BuildARPFrame(frame, BroadcastMAC, interface->Handle.MAC, interface->Handle.IPv4, ARPRequest, ZeroMAC,
                Address);
  if (!Send(*interface, frame))
    return false;
  if (interface->Handle.VLAN == 0)
    RememberAsked(*interface, Address);
  return true;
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
  // Announces the address as request and as reply, each with a broadcast and a zero peer. The peer
  // serves as both Ethernet destination and target MAC, and Address is sender and target alike.
  const std::pair<uint16_t, const TMACAddress*> frames[] = {
      {ARPRequest, &BroadcastMAC}, {ARPRequest, &ZeroMAC}, {ARPReply, &BroadcastMAC}, {ARPReply, &ZeroMAC}};
  for (const auto& [operation, peer] : frames)
  {
    uint8_t frame[ARPFrameLength];
    BuildARPFrame(frame, *peer, own, Address, operation, *peer, Address);
    // The result is ignored so that one failed frame does not hold back the rest. If Send reopens
    // the handle, own refers to the MAC read anew.
    Send(*interface, frame);
  }
}

bool TARPResolver::SetKernelEntry(const std::string& Name, uint32_t Address, const TMACAddress& MAC)
{
  TLockGuard guard(FLock);
  TARPInterface* interface = Find(Name);
  if (interface == nullptr)
    return false;
  // A tagged interface has no kernel device to hold an entry, so the answer goes into the
  // resolver's own table.
  if (interface->Handle.VLAN != 0)
    return KeepAnswer(*interface, Address, MAC);
  return AskedLately(*interface, Address) && FSystem.SetKernelARPEntry(Name, Address, MAC);
}

bool TARPResolver::LearnTaggedAnswer(const std::string& Name, uint32_t Address, const TMACAddress& MAC)
{
  // Spares callers the lock while no interface is tagged. The count is merely a hint; the
  // interface's mode is checked again under the lock.
  if (FTaggedInterfaces.load(std::memory_order_relaxed) == 0)
    return false;
  TLockGuard guard(FLock);
  TARPInterface* interface = Find(Name);
  return interface != nullptr && interface->Handle.VLAN != 0 && KeepAnswer(*interface, Address, MAC);
}

// Returns 0 for an unknown interface as well as for an untagged one.
uint16_t TARPResolver::TaggedVLAN(const std::string& Name)
{
  TLockGuard guard(FLock);
  TARPInterface* interface = Find(Name);
  return interface != nullptr ? interface->Handle.VLAN : 0;
}

TMinimalARPCache::TMinimalARPCache(std::string InterfaceName, TARPResolver& Resolver,
                                   const std::atomic<uint32_t>& Tick)
    : FResolver(Resolver), FInterfaceName(std::move(InterfaceName)), FTick(Tick)
{
  FCache.SetName("MinimalARPCache");
}

TMinimalARPCache::~TMinimalARPCache()
{
  // The cache stores untyped pointers, so the entries must be deleted here.
  while (void* value = FCache.RemoveOldest())
    delete static_cast<TEntry*>(value);
}

bool TMinimalARPCache::Lookup(uint32_t Address, TMACAddress& MAC)
{
  const uint32_t now = FTick.load(std::memory_order_relaxed);
  // Drops at most one forgotten entry per call, which spreads the cleaning over the lookups. It
  // has to come before the search, or the entry found could be the one deleted.
  if (auto* oldest = static_cast<TEntry*>(FCache.GetOldestValue());
      oldest != nullptr && now - oldest->LastUse >= ForgetAfterTicks)
    delete static_cast<TEntry*>(FCache.RemoveOldest());
  void* value = nullptr;
  if (FCache.TryGetValue(int32_t(Address), value))
  {
    auto* entry = static_cast<TEntry*>(value);
    // A fresh entry is answered without the resolver, so neither its lock nor an ARP frame is
    // needed.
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
    // The entry stays but no longer answers, so the next lookup asks the resolver again instead of
    // handing out the old MAC.
    entry->Valid = false;
    return false;
  }
  TMACAddress resolved{};
  // Failures are not stored: until the address resolves, each lookup goes to the resolver again.
  if (!FResolver.Resolve(FInterfaceName, Address, resolved))
    return false;
  // Full: the least recently used answer makes room.
  auto* entry = FCache.Count() >= MaxEntries ? static_cast<TEntry*>(FCache.RemoveOldest()) : nullptr;
  // Below the limit nothing was evicted, so a new entry is allocated; otherwise the evicted one is
  // overwritten and filed under the new address.
  if (entry == nullptr)
    entry = new TEntry{};
  *entry = TEntry{Address, resolved, now, now, now, true};
  FCache.Add(int32_t(Address), entry);
  MAC = resolved;
  return true;
}

} // namespace corvalin
