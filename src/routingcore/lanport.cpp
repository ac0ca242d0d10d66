#include "routingcore/lanport.h"

#include "foundation/log.h"

#include <cstdio>
#include <utility>

namespace corvalin
{

namespace
{

// " and ( dst host A or dst host B)" style clauses; empty without entries.
std::string HostClause(const char* Lead, const std::vector<std::string>& Hosts)
{
  if (Hosts.empty())
    return {};
  std::string out = Lead;
  for (size_t i = 0; i < Hosts.size(); ++i)
    out += (i == 0 ? " dst host " : " or dst host ") + Hosts[i];
  return out + ")";
}

// " or (arp and ether dst FF:FF:FF:FF:FF:FF and (arp[24:4] = 0x0A450001 or
// ...))": requests for the listed targets; empty without entries.
std::string ARPRequestClause(const std::vector<TVLANARPAddress>& Targets)
{
  if (Targets.empty())
    return {};
  std::string out = " or (arp and ether dst FF:FF:FF:FF:FF:FF and (";
  for (size_t i = 0; i < Targets.size(); ++i)
  {
    const auto* b = reinterpret_cast<const uint8_t*>(&Targets[i].Address);
    char target[11];
    std::snprintf(target, sizeof(target), "0x%02X%02X%02X%02X", b[0], b[1], b[2], b[3]);
    out += (i == 0 ? "arp[24:4] = " : " or arp[24:4] = ") + std::string(target);
  }
  return out + "))";
}

} // namespace

std::string BuildLANFilter(const TMACAddress& RouterMAC, const std::vector<TLANNetworkAddress>& Networks,
                           const std::vector<TVLANARPAddress>& ARPRequestsFor)
{
  std::vector<std::string> own, broadcasts;
  for (const auto& n : Networks)
  {
    own.push_back(AddressToStr(n.Address));
    if (n.Kind == 0 || n.Kind == 2 || n.Kind == 3)
      broadcasts.push_back(AddressToStr(n.Broadcast));
  }
  // The ARP replies to the router's own requests come in as well: the
  // resolver asks from a raw socket, so the kernel, which sent no request,
  // does not take the answer, and the MAC is learnt from the ring instead.
  return "((ip or ip6) and not proto ospf and ((ether dst " + MACToStr(RouterMAC) + " and not ((dst port " +
         std::to_string(RouterRemoteServicePort) + " or tcp port 179) " + HostClause(" and (", own) +
         ")) or (ether dst FF:FF:FF:FF:FF:FF and (dst host 255.255.255.255" +
         HostClause(" or (", broadcasts) +
         ") and (udp dst port 5000 or udp dst port 13000)) or (ip6 and ether[0:2] = 0x3333))) or (arp and "
         "ether dst " +
         MACToStr(RouterMAC) + ")" + ARPRequestClause(ARPRequestsFor);
}

TLANPort::TLANPort(TLANNetworkSource& Networks, TTunDeviceSystem& System, const TClockSource& Clock,
                   std::string Device)
    : FNetworks(Networks), FSystem(System), FClock(Clock), FDevice(std::move(Device))
{
}

bool TLANPort::ReopenLAN()
{
  if (FObserver != nullptr && FReceive.IsOpen())
    FObserver->BeforeLANClose();
  FReceive.Close();
  FTransmit.Close();
  if (!FSystem.GetInterfaceMAC(FDevice, FRouterMAC))
    FRouterMAC = TMACAddress{};
  // A port that hands the ring merged segments (as most network cards do by
  // default) loses every such run of a TCP stream: the ring takes frames of
  // the wire's size only, and the sender recovers by time-outs alone.
  if (!FSystem.SwitchOffReceiveOffloads(FDevice) && !FOffloadsWarned)
  {
    FOffloadsWarned = true;
    LogFmt(lsWarning, "Could not switch off receive offloads (GRO, LRO) on ", FDevice);
  }
  FOversizedReported = 0;
  const std::vector<TLANNetworkAddress> networks = FNetworks.LANNetworks();
  FARPAnswers.Rebuild(networks, FDevice,
                      [&](const std::string& Name) { return FSystem.InterfaceExists(Name); });
  const std::string filter = BuildLANFilter(FRouterMAC, networks, FARPAnswers.Answered());
  if (!OpenPacketInterfaces(FSystem, FDevice, 1500, &FReceive, &FTransmit, PacketRingSize(1500), false, true,
                            filter))
  {
    Log(lsError, "Re-opening LAN interface for packet access has failed");
    return false;
  }
  FNetworksChanged = false;
  if (FObserver != nullptr)
    FObserver->AfterLANOpen();
  return true;
}

bool TLANPort::AnswerARPRequest(uint16_t VLAN, const uint8_t* ARP, uint32_t Size)
{
  uint8_t frame[VLANARPReplyLength];
  const uint32_t length = FARPAnswers.BuildReply(VLAN, ARP, Size, FRouterMAC, frame);
  return length != 0 && FTransmit.IsOpen() && FTransmit.SendFrame(frame, length);
}

void TLANPort::ReportOversizedFrames()
{
  const uint64_t oversized = FReceive.OversizedFrames();
  if (oversized == FOversizedReported)
    return;
  const int64_t now = FClock.Milliseconds();
  if (now < FNextOversizedReport)
    return;
  LogFmt(lsWarning, "Dropped ", oversized - FOversizedReported, " frame(s) longer than ", LANPortFrameLimit,
         " bytes received on ", FDevice);
  FOversizedReported = oversized;
  FNextOversizedReport = now + OversizedReportMs;
}

bool TLANPort::Supervise()
{
  if (FReceive.IsOpen())
    ReportOversizedFrames();
  const bool requested = FReopenRequested.exchange(false, std::memory_order_acq_rel);
  if (!requested && !FNetworksChanged && FReceive.IsOpen() && FTransmit.IsOpen())
    return false;
  const int64_t now = FClock.Milliseconds();
  if (FBackoffMs != 0 && now < FNextAttempt)
  {
    if (requested)
      FReopenRequested.store(true, std::memory_order_release); // kept for when the wait is over
    return false;
  }
  if (ReopenLAN())
    FBackoffMs = 0;
  else
  {
    FBackoffMs = FBackoffMs == 0 ? LANReopenFirstDelayMs : std::min(FBackoffMs * 2, LANReopenMaxDelayMs);
    FNextAttempt = now + FBackoffMs;
  }
  return true;
}

} // namespace corvalin
