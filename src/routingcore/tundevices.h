// tun0 (the router's own services) and tun1 (bulk bonding): created with
// their point-to-point addresses, tun0's policy rule and default route in a
// table named after the device, offloads switched off, and a cooked receive
// ring whose filter passes only what the kernel sends out of the device.
//
//   absent --Create--> configured (flag set) --Close--> absent
//
// tun0's flag (the data plane is ready) is set before the device is opened
// and cleared on every failure; tun1's only once its commands ran. A create
// while configured and a close while absent do nothing; nothing retries a
// failed creation by itself. The commands run without a shell through the
// replaceable runners; opening devices and rings goes through
// TTunDeviceSystem so that tests run none of it.
#pragma once

#include "routingcore/packetreceivering.h"
#include "routingcore/tundevice.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace corvalin
{

class TTunDeviceSystem
{
public:
  virtual ~TTunDeviceSystem() = default;
  virtual int OpenTun(std::string& Name) { return OpenTunDevice(Name); }
  virtual int CloseTun(int Descriptor, const std::string& Name)
  {
    return CloseTunDescriptor(Descriptor, Name);
  }
  virtual bool OpenInterface(TRawPacketInterface& Interface, const TRawPacketOpenOptions& Options)
  {
    return Interface.Open(Options);
  }
  virtual void Sleep(uint32_t Ms);
  virtual bool GetInterfaceMAC(const std::string& Name, TMACAddress& MAC);
  virtual bool InterfaceExists(const std::string& Name);
  // Makes a routing table name known to the ip tool (a file in
  // /etc/iproute2/rt_tables.d); false when it could not be written.
  virtual bool DeclareRoutingTable(const std::string& Name, int32_t ID);
  // The kernel takes IPv6 on the device (its disable_ipv6 is 0); false
  // where IPv6 is switched off or missing.
  virtual bool IPv6Available(const std::string& Device);
  // Asks the kernel to stop merging received segments on the device (GRO,
  // LRO): a packet ring then sees the frames as they came off the wire.
  // False when a request failed (a driver without them, a missing device).
  virtual bool SwitchOffReceiveOffloads(const std::string& Device);

  // The kernel side of a tun device's set-up, each piece the same change as
  // its command (in brackets) makes, without starting a program. False sends
  // that piece to its command: no rtnetlink socket, a request the kernel
  // refused, or a zero address (whose command means something else).
  // [ifconfig DEV LOCAL pointopoint PEER mtu MTU txqueuelen LENGTH]
  virtual bool SetPointToPoint(const std::string& Device, uint32_t LocalIPv4, uint32_t PeerIPv4, uint32_t MTU,
                               uint32_t TransmitQueueLength);
  // [ip -6 addr add LOCAL peer PEER dev DEV]
  virtual bool AddIPv6PeerAddress(const std::string& Device, const TIPv4orV6Address& Local,
                                  const TIPv4orV6Address& Peer);
  // [ip [-6] rule add from ADDRESS table TABLE]; the address is IPv4 when it
  // is one.
  virtual bool AddSourceRule(const TIPv4orV6Address& From, int32_t Table);
  // [ip [-6] route add default via GATEWAY dev DEV table TABLE]
  virtual bool AddDefaultRoute(const TIPv4orV6Address& Gateway, const std::string& Device, int32_t Table);
  // [ip route change PEER via LOCAL dev DEV initrwnd WINDOW initcwnd WINDOW]
  virtual bool ChangePeerRoute(const std::string& Device, uint32_t PeerIPv4, uint32_t LocalIPv4,
                               uint32_t InitialWindow);
  // [ethtool -K DEV lro off tso off gro off gso off]: true when all four are
  // off afterwards.
  virtual bool SwitchOffOffloads(const std::string& Device);

  static TTunDeviceSystem& Real();
};

inline constexpr uint32_t TunMTU = 1500;
inline constexpr uint32_t TunTransmitQueueLength = 10000;
// The policy table named after tun0.
inline constexpr int32_t TunRoutingTableID = 200;

// Opens the receive interface (mode receive, block time-out 3 ms, Filter) and
// then the transmit interface (no filter), each when given. An interface
// opened first stays open when the second fails.
bool OpenPacketInterfaces(TTunDeviceSystem& System, const std::string& Device, uint32_t FrameSize,
                          TRawPacketInterface* Receive, TRawPacketInterface* Transmit, uint32_t RingBytes,
                          bool Cooked, bool ExcludeOwnMAC, const std::string& Filter);

class TTunDevices
{
public:
  explicit TTunDevices(TTunDeviceSystem& System = TTunDeviceSystem::Real());
  ~TTunDevices();
  TTunDevices(const TTunDevices&) = delete;
  TTunDevices& operator=(const TTunDevices&) = delete;

  // Network texts in CIDR notation (the lower halves of the transfer
  // networks for tun0, the upper ones for tun1).
  void CreateTunDevice(const std::string& IPv4Network, const std::string& IPv6Network);
  void CreateBulkBondingTunDevice(const std::string& IPv4Network, const std::string& IPv6Network);
  // The descriptors only; the rings stay until the owner goes.
  void CloseTunDevice();
  void CloseBulkBondingTunDevice();

  bool DataPlaneReady() const { return FDataPlaneReady.load(std::memory_order_acquire); }
  bool BulkBondingTunReady() const { return FBulkBondingReady.load(std::memory_order_acquire); }
  int TunDescriptor() const { return FTunDescriptor; }
  int BulkBondingDescriptor() const { return FBulkDescriptor; }
  const std::string& TunName() const { return FTunName; }
  const std::string& BulkBondingTunName() const { return FBulkName; }
  const std::string& TunPeerIPv4Text() const { return FTunPeerIPv4Text; }
  const std::string& TunPeerIPv6Text() const { return FTunPeerIPv6Text; }
  // tun0 got its IPv6 address and routes (the kernel takes IPv6 on it).
  bool TunIPv6Ready() const { return FTunIPv6Ready.load(std::memory_order_acquire); }
  const TTunDevIPManager& ServicesAddresses() const { return FServicesAddresses; }
  const TTunDevIPManager& BulkBondingAddresses() const { return FBulkAddresses; }
  TPacketMMAP3RawPacketInterface& ServicesRing() { return FServicesRing; }
  TPacketMMAP3RawPacketInterface& BulkBondingRing() { return FBulkRing; }

private:
  bool CreateTunSteps(const std::string& IPv4Network, const std::string& IPv6Network);
  bool CreateBulkSteps(const std::string& IPv4Network, const std::string& IPv6Network);
  // The system's answer for the device; a Notice the first time it is no.
  bool IPv6On(const std::string& Device);

  TTunDeviceSystem& FSystem;
  TTunDevIPManager FServicesAddresses;
  TTunDevIPManager FBulkAddresses;
  std::string FTunName = "tun0";
  std::string FBulkName = "tun1";
  int FTunDescriptor = -1;
  int FBulkDescriptor = -1;
  std::string FTunPeerIPv4Text;
  std::string FTunPeerIPv6Text;
  std::atomic<bool> FTunIPv6Ready{false};
  bool FIPv6OffLogged = false;
  std::atomic<bool> FDataPlaneReady{false};
  std::atomic<bool> FBulkBondingReady{false};
  TPacketMMAP3RawPacketInterface FServicesRing;
  TPacketMMAP3RawPacketInterface FBulkRing;
};

} // namespace corvalin
