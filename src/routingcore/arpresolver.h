// The ARP side of next-hop resolution. The kernel's ARP table is the
// authority: TARPResolver reads it, keeps it fresh by sending ARP requests of
// its own through one raw ARP socket per interface (a refresh aimed at the
// known MAC, or a plain request when the kernel knows nothing), and
// announces the appliance's own addresses with gratuitous ARP.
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

  static TARPSystem& Real();
};

class TARPResolver
{
public:
  explicit TARPResolver(TARPSystem& System = TARPSystem::Real());
  ~TARPResolver();
  TARPResolver(const TARPResolver&) = delete;
  TARPResolver& operator=(const TARPResolver&) = delete;

  void AddInterface(const std::string& Name);
  void RemoveInterface(const std::string& Name);
  bool HasInterface(const std::string& Name);
  // Answers from the kernel's table and sends a request either way; false
  // when the kernel does not know the address (yet).
  bool Resolve(const std::string& Name, uint32_t Address, TMACAddress& MAC);
  // A plain request for Address; false when no frame went out (no handle
  // for Name, e.g. a VLAN device the kernel cannot make).
  bool SendRequest(const std::string& Name, uint32_t Address);
  void SendGratuitousARP(const std::string& Name, uint32_t Address);
  bool SetKernelEntry(const std::string& Name, uint32_t Address, const TMACAddress& MAC);

private:
  struct TARPInterface
  {
    std::string Name;
    TRawARPHandle Handle;
  };
  TARPInterface* Find(const std::string& Name);
  void OpenHandle(TARPInterface& Interface);
  // Sends; a failed send reopens the handle and sends once more.
  bool Send(TARPInterface& Interface, const uint8_t (&Frame)[ARPFrameLength]);

  TFixedCriticalSection FLock;
  TARPSystem& FSystem;
  std::vector<std::unique_ptr<TARPInterface>> FInterfaces; // in the order added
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
