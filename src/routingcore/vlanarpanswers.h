// The ARP answers a kernel without 802.1Q devices cannot give. On the
// appliance each VLAN of the LAN port is a device eth0.N that carries the
// router's alias addresses of that VLAN, and the kernel answers ARP there.
// Where eth0.N is missing (a kernel built without VLAN devices), no host in
// the VLAN could learn the router's MAC, although the routing core takes
// and sends the VLAN's tagged frames on eth0 itself. For such VLANs the
// routing core answers the requests for the router's own addresses,
// tagged, from the port's MAC; VLANs with their device stay the kernel's.
//
// Rebuilt whenever the LAN port reopens (every change of the LAN networks);
// read per frame on the routing core thread without locks or allocation.
#pragma once

#include "foundation/ipaddress.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace corvalin
{

struct TLANNetworkAddress; // lanport.h

// A tagged ARP reply padded to the shortest tagged frame.
inline constexpr uint32_t VLANARPReplyLength = 64;

struct TVLANARPAddress
{
  uint16_t VLAN;
  uint32_t Address; // network order
  bool operator==(const TVLANARPAddress&) const = default;
};

class TVLANARPAnswers
{
public:
  using TDeviceExists = std::function<bool(const std::string& Name)>;

  // The IPv4 aliases of VLANs whose device (Device + "." + id) does not
  // exist. A VLAN that comes into this set is logged once, until it leaves.
  void Rebuild(const std::vector<TLANNetworkAddress>& Networks, const std::string& Device,
               const TDeviceExists& Exists);
  const std::vector<TVLANARPAddress>& Answered() const { return FAnswered; }

  // The reply to an ARP request (Size bytes from the ARP header) that came
  // in VLAN, into Frame; its length, or 0 when it is no Ethernet/IPv4
  // request for an address answered in that VLAN.
  uint32_t BuildReply(uint16_t VLAN, const uint8_t* ARP, uint32_t Size, const TMACAddress& OwnMAC,
                      uint8_t (&Frame)[VLANARPReplyLength]) const;

private:
  std::vector<TVLANARPAddress> FAnswered;
};

} // namespace corvalin
