// A tun device system that touches nothing on the host: devices are /dev/null
// descriptors, rings open or not as told, the routing table declaration and
// pauses are recorded. Every test that hands the data plane a device system
// uses this one, so that no test reaches /dev/net/tun or /etc/iproute2.
#pragma once

#include "routingcore/tundevices.h"

#include <cerrno>
#include <fcntl.h>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

namespace corvalin::test
{

class TFakeTunSystem : public TTunDeviceSystem
{
public:
  int OpenTun(std::string& Name) override
  {
    Opened.push_back(Name);
    if (!TunWorks)
    {
      errno = ENOENT;
      return -1;
    }
    return open("/dev/null", O_RDWR | O_CLOEXEC);
  }
  int CloseTun(int Descriptor, const std::string& Name) override
  {
    Closed.push_back(Name);
    return close(Descriptor);
  }
  bool OpenInterface(TRawPacketInterface&, const TRawPacketOpenOptions& Options) override
  {
    Rings.push_back(Options);
    return RingWorks;
  }
  bool GetInterfaceMAC(const std::string& Name, TMACAddress& MAC) override
  {
    MACNames.push_back(Name);
    MAC = {{0x00, 0x11, 0x22, 0xAA, 0xBB, 0xCC}};
    return true;
  }
  void Sleep(uint32_t Ms) override { Slept += Ms; }
  bool DeclareRoutingTable(const std::string& Name, int32_t ID) override
  {
    Tables.push_back(Name + " " + std::to_string(ID));
    return true;
  }
  bool IPv6Available(const std::string&) override { return IPv6Works; }
  bool SwitchOffReceiveOffloads(const std::string& Device) override
  {
    OffloadsSwitchedOff.push_back(Device);
    return OffloadsWork;
  }

  // The kernel pieces of the set-up, recorded as "what DEV arguments";
  // taken when NetlinkWorks (else their commands run), except the one named
  // in RefusedPiece.
  bool SetPointToPoint(const std::string& Device, uint32_t LocalIPv4, uint32_t PeerIPv4, uint32_t MTU,
                       uint32_t TransmitQueueLength) override
  {
    return Piece("link " + Device + " " + IPv4ToStr(LocalIPv4) + " peer " + IPv4ToStr(PeerIPv4) + " mtu " +
                 std::to_string(MTU) + " qlen " + std::to_string(TransmitQueueLength));
  }
  bool AddIPv6PeerAddress(const std::string& Device, const TIPv4orV6Address& Local,
                          const TIPv4orV6Address& Peer) override
  {
    return Piece("addr6 " + Device + " " + IPv6PtrToStr(Local) + " peer " + IPv6PtrToStr(Peer));
  }
  bool AddSourceRule(const TIPv4orV6Address& From, int32_t Table) override
  {
    return Piece("rule " + AddressToStr(From) + " table " + std::to_string(Table));
  }
  bool AddDefaultRoute(const TIPv4orV6Address& Gateway, const std::string& Device, int32_t Table) override
  {
    return Piece("default " + Device + " via " + AddressToStr(Gateway) + " table " + std::to_string(Table));
  }
  bool ChangePeerRoute(const std::string& Device, uint32_t PeerIPv4, uint32_t LocalIPv4,
                       uint32_t InitialWindow) override
  {
    return Piece("peerroute " + Device + " " + IPv4ToStr(PeerIPv4) + " via " + IPv4ToStr(LocalIPv4) +
                 " window " + std::to_string(InitialWindow));
  }
  bool SwitchOffOffloads(const std::string& Device) override { return Piece("offloads " + Device); }

  bool Piece(const std::string& What)
  {
    Pieces.push_back(What);
    return NetlinkWorks && (RefusedPiece.empty() || What.rfind(RefusedPiece, 0) != 0);
  }

  bool NetlinkWorks = false;
  // A prefix of the piece the kernel refuses ("rule 172" refuses that rule
  // only); empty refuses none.
  std::string RefusedPiece;
  std::vector<std::string> Pieces;
  bool TunWorks = true;
  bool IPv6Works = true;
  bool RingWorks = true;
  bool OffloadsWork = true;
  uint32_t Slept = 0;
  std::vector<std::string> Opened;
  std::vector<std::string> Closed;
  // Devices in the order their receive offloads were switched off.
  std::vector<std::string> OffloadsSwitchedOff;
  std::vector<std::string> Tables;
  std::vector<std::string> MACNames;
  std::vector<TRawPacketOpenOptions> Rings;
  // Network devices that exist (none by default, whatever the host has).
  std::set<std::string> Devices;

  bool InterfaceExists(const std::string& Name) override { return Devices.contains(Name); }
};

} // namespace corvalin::test
