/*
 * Decides which of the router's IPv4 addresses need an ARP answer from the routing core and builds
 * those answers. Rebuild replaces the list FAnswered from the configured networks, and BuildReply
 * looks each request's VLAN and target up in it.
 */
#include "routingcore/vlanarpanswers.h"

#include "foundation/log.h"
#include "foundation/vlaninterfacename.h"
#include "routingcore/lanport.h"

#include <algorithm>
#include <cstring>

namespace corvalin
{

namespace
{

constexpr uint32_t ARPBytes = 28;
constexpr int32_t IPv4AliasKind = 3;
// Hardware type 1 (Ethernet), protocol 0x0800, lengths 6 and 4.
constexpr uint8_t EthernetIPv4ARP[6] = {0x00, 0x01, 0x08, 0x00, 0x06, 0x04};

bool HasVLAN(const std::vector<TVLANARPAddress>& Addresses, uint16_t VLAN)
{
  return std::any_of(Addresses.begin(), Addresses.end(),
                     [&](const TVLANARPAddress& A) { return A.VLAN == VLAN; });
}

} // namespace

void TVLANARPAnswers::Rebuild(const std::vector<TLANNetworkAddress>& Networks, const std::string& Device,
                              const TDeviceExists& Exists)
{
  // Built aside because the old list is still needed to tell which VLANs are new and get logged.
  std::vector<TVLANARPAddress> answered;
  for (const auto& n : Networks)
  {
    if (n.Kind != IPv4AliasKind || n.VLANID == 0 || n.VLANID > 4094 || !IsIPv4Address(n.Address))
      continue;
    uint32_t address;
    // The IPv4 address sits in the last four of the 16 bytes and is copied unconverted, so
    // BuildReply can compare it with the packet's bytes.
    std::memcpy(&address, n.Address.Bytes + 12, 4);
    const TVLANARPAddress entry{n.VLANID, address};
    if (std::find(answered.begin(), answered.end(), entry) != answered.end())
      continue;
    // Once a VLAN has an entry its device is known to be missing and is not looked up again.
    if (!HasVLAN(answered, n.VLANID) && Exists(VLANInterfaceName(Device, n.VLANID)))
      continue;
    answered.push_back(entry);
    if (!HasVLAN(FAnswered, n.VLANID) &&
        std::count_if(answered.begin(), answered.end(),
                      [&](const TVLANARPAddress& A) { return A.VLAN == n.VLANID; }) == 1)
      LogFmt(lsWarning, "No device ", Device, ".", n.VLANID,
             " (this kernel has no 802.1Q VLAN devices): the routing core answers ARP for the router's "
             "addresses in VLAN ",
             n.VLANID);
  }
  FAnswered = std::move(answered);
}

uint32_t TVLANARPAnswers::BuildReply(uint16_t VLAN, const uint8_t* ARP, uint32_t Size,
                                     const TMACAddress& OwnMAC, uint8_t (&Frame)[VLANARPReplyLength]) const
{
  if (Size < ARPBytes || std::memcmp(ARP, EthernetIPv4ARP, sizeof(EthernetIPv4ARP)) != 0 || ARP[6] != 0 ||
      ARP[7] != 1)
    return 0;
  uint32_t target;
  std::memcpy(&target, ARP + 24, 4);
  if (std::find(FAnswered.begin(), FAnswered.end(), TVLANARPAddress{VLAN, target}) == FAnswered.end())
    return 0;
  // Also supplies the padding: 18 header bytes and 28 of ARP leave 18 zero bytes up to 64.
  std::memset(Frame, 0, sizeof(Frame));
  const uint8_t* asker = ARP + 8;
  std::memcpy(Frame, asker, 6);
  std::memcpy(Frame + 6, OwnMAC.Bytes, 6);
  Frame[12] = 0x81;
  Frame[13] = 0x00;
  // VLAN 300 (0x012C) becomes 01 2C, with the tag's priority bits zero.
  Frame[14] = uint8_t(VLAN >> 8);
  Frame[15] = uint8_t(VLAN);
  Frame[16] = 0x08;
  Frame[17] = 0x06;
  uint8_t* reply = Frame + 18;
  std::memcpy(reply, EthernetIPv4ARP, sizeof(EthernetIPv4ARP));
  // Turns the operation into a reply; its high byte is zero already.
  reply[7] = 2;
  std::memcpy(reply + 8, OwnMAC.Bytes, 6);
  std::memcpy(reply + 14, &target, 4);
  std::memcpy(reply + 18, asker, 10); // the asker's MAC and address
  return VLANARPReplyLength;
}

} // namespace corvalin
