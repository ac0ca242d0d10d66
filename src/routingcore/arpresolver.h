// The ARP side of next-hop resolution. The kernel's ARP table is the
// authority: TARPResolver reads it, keeps it fresh by sending ARP requests of
// its own through one raw ARP socket per interface (a refresh aimed at the
// known MAC, or a plain request when the kernel knows nothing), and
// announces the appliance's own addresses with gratuitous ARP.
//
// A VLAN device eth0.N the kernel cannot make (no 802.1Q devices) has
// neither a handle nor a kernel table. When the router has an IPv4 address
// in that VLAN, its requests go out on eth0 instead, tagged with N, from
// eth0's MAC and that address; the answers the routing core sees (the LAN
// port's filter takes ARP to the router's MAC) are kept in a bounded table
// of the resolver's own. Like the kernel it only takes answers for
// addresses it asked for, and an answer not confirmed for 60 s is no
// longer given.
// TMinimalARPCache is the per-interface cache in front of it that the route
// resolver asks under its own lock.
//
// Ticks are the appliance's 100 ms ticks. Everything that touches the
// machine goes through TARPSystem, so tests record instead.
#pragma once

#include "foundation/caches.h"
#include "foundation/fixedcriticalsection.h"
#include "foundation/ipaddress.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace corvalin
{

inline constexpr uint32_t ARPFrameLength = 42;
inline constexpr uint16_t ARPRequest = 1;
inline constexpr uint16_t ARPReply = 2;

// Addresses are network-order IPv4 values.
void BuildARPFrame(uint8_t (&Frame)[ARPFrameLength], const TMACAddress& EthernetDestination,
                   const TMACAddress& SenderMAC, uint32_t SenderIPv4, uint16_t Operation,
                   const TMACAddress& TargetMAC, uint32_t TargetIPv4);

struct TRawARPHandle
{
  int Descriptor = -1;
  int32_t InterfaceIndex = 0;
  TMACAddress MAC{};
  uint32_t IPv4 = 0;
  bool Open = false;
  // Non-zero: the frames go out on the parent device tagged with this VLAN.
  uint16_t VLAN = 0;
};

class TARPSystem
{
public:
  virtual ~TARPSystem() = default;
  // Fails for an interface without IPv4 address or when the bind fails.
  virtual bool OpenRawARPHandle(const std::string& Name, TRawARPHandle& Handle);
  // A failed send closes the handle.
  virtual bool SendRawARPFrame(TRawARPHandle& Handle, const uint8_t* Frame, uint32_t Length);
  virtual void CloseRawARPHandle(TRawARPHandle& Handle);
  // Complete entries only.
  virtual bool GetKernelARPEntry(const std::string& Name, uint32_t Address, TMACAddress& MAC);
  virtual bool SetKernelARPEntry(const std::string& Name, uint32_t Address, const TMACAddress& MAC);
  virtual bool InterfaceExists(const std::string& Name);

  static TARPSystem& Real();
};

// A tagged ARP frame padded to the shortest tagged Ethernet frame.
inline constexpr uint32_t TaggedARPFrameLength = 64;

class TARPResolver
{
public:
  // Answers kept per VLAN without its device.
  static constexpr size_t MaxTaggedAnswers = 1024;
  // Ticks an answer in such a VLAN is given after its last confirmation.
  static constexpr uint32_t TaggedAnswerTicks = 600;
  // Addresses asked for on an interface with its device, whose answers the
  // kernel's table takes for AskedAnswerTicks after the request.
  static constexpr size_t MaxAskedAddresses = 1024;
  static constexpr uint32_t AskedAnswerTicks = 50;

  // Tick: 100 ms ticks (the appliance's by default).
  explicit TARPResolver(TARPSystem& System = TARPSystem::Real(), const std::atomic<uint32_t>* Tick = nullptr);
  ~TARPResolver();
  TARPResolver(const TARPResolver&) = delete;
  TARPResolver& operator=(const TARPResolver&) = delete;

  // OwnAddress: the router's IPv4 address on Name (network order, 0 for
  // none), the sender of tagged requests where Name is a missing VLAN device.
  void AddInterface(const std::string& Name, uint32_t OwnAddress = 0);
  void RemoveInterface(const std::string& Name);
  bool HasInterface(const std::string& Name);
  // Answers from the kernel's table and sends a request either way; false
  // when the kernel does not know the address (yet).
  bool Resolve(const std::string& Name, uint32_t Address, TMACAddress& MAC);
  // A plain request for Address; false when no frame went out (no handle
  // for Name, e.g. a VLAN device the kernel cannot make).
  bool SendRequest(const std::string& Name, uint32_t Address);
  void SendGratuitousARP(const std::string& Name, uint32_t Address);
  // In a VLAN without its device: the resolver's own table, else the
  // kernel's; either way only for an address the resolver asked for (the
  // kernel's table lately), so an answer nobody asked for poisons nothing.
  // False when nothing was written.
  bool SetKernelEntry(const std::string& Name, uint32_t Address, const TMACAddress& MAC);
  // An ARP answer seen on Name: kept when Name is a VLAN without its device
  // and the address was asked for; false otherwise (nothing done). Cheap
  // while no such VLAN exists: the routing core calls it for every answer.
  bool LearnTaggedAnswer(const std::string& Name, uint32_t Address, const TMACAddress& MAC);
  // The VLAN a name's frames are tagged with (0: its own device or none).
  uint16_t TaggedVLAN(const std::string& Name);

private:
  struct TTaggedAnswer
  {
    uint32_t Address;
    TMACAddress MAC;
    uint32_t Confirmed;
    uint32_t Asked;
    bool Valid;
  };
  struct TARPInterface
  {
    std::string Name;
    uint32_t OwnAddress = 0;
    TRawARPHandle Handle;
    std::vector<TTaggedAnswer> Answers; // only while Handle.VLAN != 0
    // Untagged: address and tick of the requests the kernel did not know.
    std::vector<std::pair<uint32_t, uint32_t>> Asked;
  };
  void RememberAsked(TARPInterface& Interface, uint32_t Address);
  bool AskedLately(const TARPInterface& Interface, uint32_t Address) const;
  TTaggedAnswer* FindAnswer(TARPInterface& Interface, uint32_t Address);
  bool KeepAnswer(TARPInterface& Interface, uint32_t Address, const TMACAddress& MAC);
  bool LookupAnswer(TARPInterface& Interface, uint32_t Address, TMACAddress& MAC);
  uint32_t Now() const { return FTick->load(std::memory_order_relaxed); }
  TARPInterface* Find(const std::string& Name);
  void OpenHandle(TARPInterface& Interface);
  // Sends; a failed send reopens the handle and sends once more.
  bool Send(TARPInterface& Interface, const uint8_t (&Frame)[ARPFrameLength]);

  TFixedCriticalSection FLock;
  TARPSystem& FSystem;
  const std::atomic<uint32_t>* FTick;
  std::vector<std::unique_ptr<TARPInterface>> FInterfaces; // in the order added
  std::atomic<int32_t> FTaggedInterfaces{0};
};

// Not locked: used only under the route resolver's lock.
class TMinimalARPCache
{
public:
  static constexpr uint32_t ForgetAfterTicks = 1200;
  static constexpr uint32_t FreshTicks = 20;
  // At most this many answers; the least recently used goes first.
  static constexpr int32_t MaxEntries = 4096;

  TMinimalARPCache(std::string InterfaceName, TARPResolver& Resolver, const std::atomic<uint32_t>& Tick);
  ~TMinimalARPCache();
  TMinimalARPCache(const TMinimalARPCache&) = delete;
  TMinimalARPCache& operator=(const TMinimalARPCache&) = delete;

  bool Lookup(uint32_t Address, TMACAddress& MAC);
  int32_t Count() const { return FCache.Count(); }

private:
  struct TEntry
  {
    uint32_t Address;
    TMACAddress MAC;
    uint32_t LastUse;
    uint32_t LastResolve;
    uint32_t Stored;
    bool Valid;
  };

  TIntegerCache FCache;
  TARPResolver& FResolver;
  std::string FInterfaceName;
  const std::atomic<uint32_t>& FTick;
};

} // namespace corvalin
