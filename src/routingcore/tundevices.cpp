#include "routingcore/tundevices.h"

#include "foundation/interfaceinfo.h"
#include "foundation/log.h"
#include "foundation/monotonicclock.h"
#include "foundation/systemcommands.h"
#include "foundation/uniquedescriptor.h"

#include <linux/ethtool.h>
#include <sys/socket.h>

#include <cerrno>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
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

void ConfigureLink(const std::string& Device, const TTunTexts& T)
{
  RunIfconfigArgv({Device, T.L4, "pointopoint", T.P4, "mtu", std::to_string(TunMTU), "txqueuelen",
                   std::to_string(TunTransmitQueueLength)});
}

void SwitchOffOffloads(const std::string& Device)
{
  RunProgram({"/sbin/ethtool", "-K", Device, "lro", "off", "tso", "off", "gro", "off", "gso", "off"});
}

} // namespace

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
  ConfigureLink(dev, t);
  const bool IPv6 = IPv6On(dev);
  if (IPv6)
    RunIpArgv({"-6", "addr", "add", t.L6, "peer", t.P6, "dev", dev});
  RunIpArgv({"rule", "add", "from", t.L4, "table", dev});
  if (IPv6)
    RunIpArgv({"-6", "rule", "add", "from", t.L6, "table", dev});
  RunIpArgv({"route", "add", "default", "via", t.P4, "dev", dev, "table", dev});
  if (IPv6)
    RunIpArgv({"-6", "route", "add", "default", "via", t.P6, "dev", dev, "table", dev});
  FTunIPv6Ready.store(IPv6, std::memory_order_release);
  SwitchOffOffloads(dev);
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
  ConfigureLink(dev, t);
  RunIpArgv({"route", "change", t.P4, "via", t.L4, "dev", dev, "initrwnd", "20", "initcwnd", "20"});
  if (IPv6On(dev))
    RunIpArgv({"-6", "addr", "add", t.L6, "peer", t.P6, "dev", dev});
  SwitchOffOffloads(dev);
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
