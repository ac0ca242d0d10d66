#include "routingcore/tundevices.h"

#include "foundation/interfaceinfo.h"
#include "foundation/ipaddress.h"
#include "foundation/log.h"
#include "foundation/monotonicclock.h"
#include "foundation/policyrule.h"
#include "foundation/rtnetlink.h"
#include "foundation/systemcommands.h"
#include "foundation/uniquedescriptor.h"

#include <linux/ethtool.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvalin
{

namespace
{

constexpr uint32_t TunOpenFailurePauseMs = 5000;

struct TTunTexts
{
  std::string L4, P4, L6, P6;
};

TTunTexts Texts(const TTunDevIPManager& Addresses)
{
  return {IPv4ToStr(Addresses.LocalIPv4), IPv4ToStr(Addresses.PeerIPv4), IPv6PtrToStr(Addresses.LocalIPv6),
          IPv6PtrToStr(Addresses.PeerIPv6)};
}

// The initial receive and congestion windows of tun1's route to its peer.
constexpr uint32_t BulkPeerInitialWindow = 20;

// Each piece goes to the kernel directly; its command runs only where that
// was refused, so the result is the same either way.
void ConfigureLink(TTunDeviceSystem& System, const std::string& Device, const TTunDevIPManager& A,
                   const TTunTexts& T)
{
  if (!System.SetPointToPoint(Device, A.LocalIPv4, A.PeerIPv4, TunMTU, TunTransmitQueueLength))
    RunIfconfigArgv({Device, T.L4, "pointopoint", T.P4, "mtu", std::to_string(TunMTU), "txqueuelen",
                     std::to_string(TunTransmitQueueLength)});
}

void AddIPv6PeerAddress(TTunDeviceSystem& System, const std::string& Device, const TTunDevIPManager& A,
                        const TTunTexts& T)
{
  if (!System.AddIPv6PeerAddress(Device, A.LocalIPv6, A.PeerIPv6))
    RunIpArgv({"-6", "addr", "add", T.L6, "peer", T.P6, "dev", Device});
}

// The kernel gives every copy of a policy rule a priority of its own
// instead of refusing it, so both roads look for the rule first: the
// request in its rtnetlink listing, the command in "ip rule show", and the
// same decision (policyrule.h) says whether it is there.
void AddSourceRule(TTunDeviceSystem& System, const TIPv4orV6Address& From, const std::string& Device,
                   const std::vector<std::string>& Command)
{
  if (!System.AddSourceRule(From, TunRoutingTableID) && !ListsSourceRule(From, TunRoutingTableID, Device))
    RunIpArgv(Command);
}

void SwitchOffOffloads(TTunDeviceSystem& System, const std::string& Device)
{
  if (!System.SwitchOffOffloads(Device))
    RunProgram({"/sbin/ethtool", "-K", Device, "lro", "off", "tso", "off", "gro", "off", "gso", "off"});
}

// The one route netlink socket of the real device system, opened at its
// first use; the creations run on the start-up and handshake threads.
class TSharedRtNetlink
{
public:
  // 0 when the kernel took the request, else its errno.
  int Request(TNetlinkMessage& Message)
  {
    std::lock_guard Guard(FMutex);
    return Socket().Request(Message);
  }

  // 0 when the listing was whole, else its errno.
  template <typename F>
  int Dump(TNetlinkMessage& Message, F&& Each)
  {
    std::lock_guard Guard(FMutex);
    return Socket().Dump(Message, std::forward<F>(Each));
  }

private:
  // Opened at the first use, whichever it is; the caller holds FMutex.
  TRtNetlink& Socket()
  {
    if (!FSocket)
    {
      FSocket = std::make_unique<TRtNetlink>();
      if (!FSocket->Valid())
        LogFmt(lsWarning, "No rtnetlink socket (", std::strerror(FSocket->OpenError()),
               "): the tun devices are set up with the ip, ifconfig and ethtool programs");
    }
    return *FSocket;
  }

  std::mutex FMutex;
  std::unique_ptr<TRtNetlink> FSocket;
};

TSharedRtNetlink& SharedRtNetlink()
{
  static TSharedRtNetlink Socket;
  return Socket;
}

// An add the kernel already has is what was asked for. (A policy rule without
// a priority is never refused so: the kernel gives each copy its own, as it
// did for the ip tool. Rules are therefore looked up before they are added.)
bool Taken(int Error)
{
  return Error == 0 || Error == EEXIST;
}

// Whether the namespace has the rule already (a daemon started again in it,
// or the device made again): false too when the rules could not be read.
bool HasSourceRule(int Family, const void* From, uint32_t Table)
{
  TNetlinkMessage Message;
  BuildRuleDump(Message, Family);
  bool Found = false;
  const int Error = SharedRtNetlink().Dump(Message, [&](const nlmsghdr* Header)
                                           { Found = Found || IsSourceRule(Header, Family, From, Table); });
  return Error == 0 && Found;
}

} // namespace

bool TTunDeviceSystem::SetPointToPoint(const std::string& Device, uint32_t LocalIPv4, uint32_t PeerIPv4,
                                       uint32_t MTU, uint32_t TransmitQueueLength)
{
  const int32_t Index = GetInterfaceIndex(Device);
  if (Index <= 0 || LocalIPv4 == 0 || PeerIPv4 == 0)
    return false;
  TNetlinkMessage Message;
  BuildLinkSettings(Message, static_cast<uint32_t>(Index), MTU, TransmitQueueLength);
  if (SharedRtNetlink().Request(Message) != 0)
    return false;
  BuildPeerAddress(Message, static_cast<uint32_t>(Index), AF_INET, &LocalIPv4, &PeerIPv4);
  return Taken(SharedRtNetlink().Request(Message));
}

bool TTunDeviceSystem::AddIPv6PeerAddress(const std::string& Device, const TIPv4orV6Address& Local,
                                          const TIPv4orV6Address& Peer)
{
  const int32_t Index = GetInterfaceIndex(Device);
  if (Index <= 0 || IsZeroAddressPtr(Local) || IsZeroAddressPtr(Peer))
    return false;
  TNetlinkMessage Message;
  BuildPeerAddress(Message, static_cast<uint32_t>(Index), AF_INET6, Local.Bytes, Peer.Bytes);
  return Taken(SharedRtNetlink().Request(Message));
}

bool TTunDeviceSystem::AddSourceRule(const TIPv4orV6Address& From, int32_t Table)
{
  if (IsZeroAddressPtr(From) || Table <= 0)
    return false;
  const bool IPv4 = IsIPv4Address(From);
  const int Family = IPv4 ? AF_INET : AF_INET6;
  const void* Address = IPv4 ? From.Bytes + 12 : From.Bytes;
  if (HasSourceRule(Family, Address, static_cast<uint32_t>(Table)))
    return true;
  TNetlinkMessage Message;
  BuildSourceRule(Message, Family, Address, static_cast<uint32_t>(Table));
  return Taken(SharedRtNetlink().Request(Message));
}

bool TTunDeviceSystem::AddDefaultRoute(const TIPv4orV6Address& Gateway, const std::string& Device,
                                       int32_t Table)
{
  const int32_t Index = GetInterfaceIndex(Device);
  if (Index <= 0 || IsZeroAddressPtr(Gateway) || Table <= 0)
    return false;
  const bool IPv4 = IsIPv4Address(Gateway);
  // The kernel installs the IPv6 peer's host route a moment after the
  // address is added (its address work runs on its own), and until then a
  // route via the peer is refused as unreachable. The ip tool's start-up hid
  // that gap; asked directly, the request waits it out, for half a second at
  // most, before the caller falls back to the command.
  int Error = 0;
  for (int Attempt = 0; Attempt < 50; ++Attempt)
  {
    TNetlinkMessage Message;
    BuildDefaultRoute(Message, IPv4 ? AF_INET : AF_INET6, IPv4 ? Gateway.Bytes + 12 : Gateway.Bytes,
                      static_cast<uint32_t>(Index), static_cast<uint32_t>(Table));
    Error = SharedRtNetlink().Request(Message);
    if (IPv4 || (Error != EHOSTUNREACH && Error != ENETUNREACH))
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return Taken(Error);
}

bool TTunDeviceSystem::ChangePeerRoute(const std::string& Device, uint32_t PeerIPv4, uint32_t LocalIPv4,
                                       uint32_t InitialWindow)
{
  const int32_t Index = GetInterfaceIndex(Device);
  if (Index <= 0 || PeerIPv4 == 0 || LocalIPv4 == 0)
    return false;
  TNetlinkMessage Message;
  BuildHostRouteChange(Message, &PeerIPv4, &LocalIPv4, static_cast<uint32_t>(Index), InitialWindow);
  return SharedRtNetlink().Request(Message) == 0;
}

bool TTunDeviceSystem::SwitchOffOffloads(const std::string& Device)
{
  TUniqueDescriptor control(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!control.Valid())
    return false;
  auto request = [&](void* Data) { return EthtoolRequest(control.Get(), Device, Data); };
  // The answers of the switches do not matter; what counts is that each is
  // off afterwards (a device may have one fixed off).
  SwitchOffReceiveOffloads(Device);
  for (uint32_t Command : {ETHTOOL_STSO, ETHTOOL_SGSO})
  {
    ethtool_value Off{};
    Off.cmd = Command;
    request(&Off);
  }
  for (uint32_t Command : {ETHTOOL_GTSO, ETHTOOL_GGSO, ETHTOOL_GGRO})
  {
    ethtool_value State{};
    State.cmd = Command;
    if (!request(&State) || State.data != 0)
      return false;
  }
  ethtool_value Flags{};
  Flags.cmd = ETHTOOL_GFLAGS;
  return request(&Flags) && (Flags.data & ETH_FLAG_LRO) == 0;
}

void TTunDeviceSystem::Sleep(uint32_t Ms)
{
  SleepMilliseconds(Ms);
}

bool TTunDeviceSystem::GetInterfaceMAC(const std::string& Name, TMACAddress& MAC)
{
  return corvalin::GetInterfaceMAC(MAC, Name);
}

bool TTunDeviceSystem::InterfaceExists(const std::string& Name)
{
  return GetInterfaceIndex(Name) > 0;
}

bool TTunDeviceSystem::DeclareRoutingTable(const std::string& Name, int32_t ID)
{
  std::error_code error;
  const std::filesystem::path folder = "/etc/iproute2/rt_tables.d";
  std::filesystem::create_directories(folder, error);
  std::ofstream file(folder / ("corvalin-" + Name + ".conf"), std::ios::trunc);
  file << ID << " " << Name << "\n";
  return bool(file.flush());
}

bool TTunDeviceSystem::SwitchOffReceiveOffloads(const std::string& Device)
{
  TUniqueDescriptor control(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!control.Valid())
    return false;
  auto request = [&](void* Data) { return EthtoolRequest(control.Get(), Device, Data); };
  ethtool_value gro{};
  gro.cmd = ETHTOOL_SGRO;
  gro.data = 0;
  bool done = request(&gro);
  ethtool_value flags{};
  flags.cmd = ETHTOOL_GFLAGS;
  if (!request(&flags))
    return false;
  if ((flags.data & ETH_FLAG_LRO) != 0)
  {
    flags.cmd = ETHTOOL_SFLAGS;
    flags.data &= ~uint32_t(ETH_FLAG_LRO);
    done = request(&flags) && done;
  }
  return done;
}

bool TTunDeviceSystem::IPv6Available(const std::string& Device)
{
  std::ifstream file("/proc/sys/net/ipv6/conf/" + Device + "/disable_ipv6");
  int Disabled = 1;
  return bool(file >> Disabled) && Disabled == 0;
}

TTunDeviceSystem& TTunDeviceSystem::Real()
{
  static TTunDeviceSystem System;
  return System;
}

bool OpenPacketInterfaces(TTunDeviceSystem& System, const std::string& Device, uint32_t FrameSize,
                          TRawPacketInterface* Receive, TRawPacketInterface* Transmit, uint32_t RingBytes,
                          bool Cooked, bool ExcludeOwnMAC, const std::string& Filter)
{
  TRawPacketOpenOptions options;
  options.InterfaceName = Device;
  options.FrameDataSize = FrameSize;
  options.RingBytes = RingBytes;
  options.Cooked = Cooked;
  if (Receive != nullptr)
  {
    options.Mode = RingModeReceive;
    options.ExcludeOwnMAC = ExcludeOwnMAC;
    options.BlockTimeoutMs = 3;
    options.FilterExpression = Filter;
    if (!System.OpenInterface(*Receive, options))
      return false;
  }
  if (Transmit != nullptr)
  {
    options.Mode = RingModeTransmit;
    options.ExcludeOwnMAC = false;
    options.BlockTimeoutMs = 10;
    options.FilterExpression.clear();
    if (!System.OpenInterface(*Transmit, options))
      return false;
  }
  return true;
}

TTunDevices::TTunDevices(TTunDeviceSystem& System) : FSystem(System) {}

TTunDevices::~TTunDevices()
{
  CloseTunDevice();
  CloseBulkBondingTunDevice();
}

void TTunDevices::CreateTunDevice(const std::string& IPv4Network, const std::string& IPv6Network)
{
  if (FDataPlaneReady.load(std::memory_order_acquire))
    return;
  FDataPlaneReady.store(true, std::memory_order_release);
  try
  {
    if (!CreateTunSteps(IPv4Network, IPv6Network))
      FDataPlaneReady.store(false, std::memory_order_release);
  }
  catch (const std::exception& E)
  {
    LogFmt(lsCritical, "Exception while creating tunnel device: ", E.what());
    FDataPlaneReady.store(false, std::memory_order_release);
  }
}

bool TTunDevices::IPv6On(const std::string& Device)
{
  if (FSystem.IPv6Available(Device))
    return true;
  // Each IPv6 command would fail; the reason is told once.
  if (!FIPv6OffLogged)
    LogFmt(lsNotice, "IPv6 is switched off in the kernel for ", Device,
           ": the tunnel devices get no IPv6 addresses or routes");
  FIPv6OffLogged = true;
  return false;
}

bool TTunDevices::CreateTunSteps(const std::string& IPv4Network, const std::string& IPv6Network)
{
  FServicesAddresses.SetNetworks(IPv4Network, IPv6Network);
  const TTunTexts t = Texts(FServicesAddresses);
  FTunPeerIPv4Text = t.P4;
  FTunPeerIPv6Text = t.P6;
  FTunName = "tun0";
  FTunDescriptor = FSystem.OpenTun(FTunName);
  if (FTunDescriptor < 0)
  {
    LogFmt(lsEmergency, "Failed to create tunnel device! ", errno);
    return false;
  }
  const std::string& dev = FTunName;
  if (!FSystem.DeclareRoutingTable(dev, TunRoutingTableID))
    LogFmt(lsError, "Could not declare the routing table ", dev);
  const TTunDevIPManager& a = FServicesAddresses;
  ConfigureLink(FSystem, dev, a, t);
  const bool IPv6 = IPv6On(dev);
  if (IPv6)
    AddIPv6PeerAddress(FSystem, dev, a, t);
  AddSourceRule(FSystem, IPv4ToAddress(a.LocalIPv4), dev, {"rule", "add", "from", t.L4, "table", dev});
  if (IPv6)
    AddSourceRule(FSystem, a.LocalIPv6, dev, {"-6", "rule", "add", "from", t.L6, "table", dev});
  if (!FSystem.AddDefaultRoute(IPv4ToAddress(a.PeerIPv4), dev, TunRoutingTableID))
    RunIpArgv({"route", "add", "default", "via", t.P4, "dev", dev, "table", dev});
  if (IPv6 && !FSystem.AddDefaultRoute(a.PeerIPv6, dev, TunRoutingTableID))
    RunIpArgv({"-6", "route", "add", "default", "via", t.P6, "dev", dev, "table", dev});
  FTunIPv6Ready.store(IPv6, std::memory_order_release);
  SwitchOffOffloads(FSystem, dev);
  Log(lsInformational, "Added routes");
  const std::string filter = "(ip and src host " + t.L4 + " and not dst host " + t.L4 +
                             ") or (ip6 and src host " + t.L6 + " and not dst host " + t.L6 + ")";
  if (!OpenPacketInterfaces(FSystem, dev, TunMTU, &FServicesRing, nullptr, PacketRingSize(TunMTU), true,
                            false, filter))
  {
    LogFmt(lsEmergency, "Failed to create tunnel packet interface ", errno);
    // Kept open, the device could neither be closed later (the flag is
    // clear) nor be opened again by the next attempt (busy).
    FSystem.CloseTun(FTunDescriptor, FTunName);
    FTunDescriptor = -1;
    return false;
  }
  return true;
}

void TTunDevices::CreateBulkBondingTunDevice(const std::string& IPv4Network, const std::string& IPv6Network)
{
  if (FBulkBondingReady.load(std::memory_order_acquire))
    return;
  try
  {
    FBulkBondingReady.store(CreateBulkSteps(IPv4Network, IPv6Network), std::memory_order_release);
  }
  catch (const std::exception& E)
  {
    LogFmt(lsCritical, "Exception while creating BulkBonding tunnel device: ", E.what());
    FBulkBondingReady.store(false, std::memory_order_release);
  }
}

bool TTunDevices::CreateBulkSteps(const std::string& IPv4Network, const std::string& IPv6Network)
{
  FBulkAddresses.SetNetworks(IPv4Network, IPv6Network);
  const TTunTexts t = Texts(FBulkAddresses);
  FBulkName = "tun1";
  FBulkDescriptor = FSystem.OpenTun(FBulkName);
  if (FBulkDescriptor < 0)
  {
    LogFmt(lsEmergency, "Failed to create BulkBonding tunnel device! ", errno);
    FSystem.Sleep(TunOpenFailurePauseMs);
    return false;
  }
  const std::string& dev = FBulkName;
  const TTunDevIPManager& a = FBulkAddresses;
  ConfigureLink(FSystem, dev, a, t);
  const std::string window = std::to_string(BulkPeerInitialWindow);
  if (!FSystem.ChangePeerRoute(dev, a.PeerIPv4, a.LocalIPv4, BulkPeerInitialWindow))
    RunIpArgv({"route", "change", t.P4, "via", t.L4, "dev", dev, "initrwnd", window, "initcwnd", window});
  if (IPv6On(dev))
    AddIPv6PeerAddress(FSystem, dev, a, t);
  SwitchOffOffloads(FSystem, dev);
  // Set before the ring opens, as the ring's failure clears it again.
  FBulkBondingReady.store(true, std::memory_order_release);
  const std::string filter = "(ip and src host " + t.L4 + " and dst host " + t.P4 +
                             ") or (ip6 and src host " + t.L6 + " and dst host " + t.P6 + ")";
  if (!OpenPacketInterfaces(FSystem, dev, TunMTU, &FBulkRing, nullptr, PacketRingSize(TunMTU), true, false,
                            filter))
  {
    LogFmt(lsEmergency, "Failed to create tunnel packet interface ", errno);
    FSystem.CloseTun(FBulkDescriptor, FBulkName);
    FBulkDescriptor = -1;
    return false;
  }
  return true;
}

void TTunDevices::CloseTunDevice()
{
  if (!FDataPlaneReady.exchange(false, std::memory_order_acq_rel))
    return;
  LogFmt(lsInformational, "Closing tunnel device ", FTunName);
  FSystem.CloseTun(FTunDescriptor, FTunName);
  FTunDescriptor = -1;
  LogFmt(lsInformational, "Closed tunnel device ", FTunName);
}

void TTunDevices::CloseBulkBondingTunDevice()
{
  if (!FBulkBondingReady.exchange(false, std::memory_order_acq_rel))
    return;
  LogFmt(lsInformational, "Closing BulkBonding tunnel device ", FBulkName);
  FSystem.CloseTun(FBulkDescriptor, FBulkName);
  FBulkDescriptor = -1;
  LogFmt(lsInformational, "Closed BulkBonding tunnel device ", FBulkName);
}

} // namespace corvalin
