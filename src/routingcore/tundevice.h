// The routing core's tun devices: the point-to-point addresses a device gets
// from its IPv4 and IPv6 transfer networks, and opening, closing and writing
// the device through /dev/net/tun. Reading goes through a cooked receive
// ring (packetreceivering.h), not through the descriptor.
#pragma once

#include "foundation/cidr.h"
#include "foundation/ipaddress.h"

#include <cstdint>
#include <memory>
#include <string>

namespace corvalin
{

class TTunDevIPManager
{
public:
  TTunDevIPManager() { Clear(); }

  // All four addresses zero, both pools empty.
  void Clear();
  // The first two addresses of each network (CIDR texts): local, then peer.
  // A network too small for two hosts leaves its addresses zero.
  void SetNetworks(const std::string& IPv4Network, const std::string& IPv6Network);

  uint32_t LocalIPv4 = 0; // network order
  uint32_t PeerIPv4 = 0;
  TIPv4orV6Address LocalIPv6{};
  TIPv4orV6Address PeerIPv6{};

private:
  std::unique_ptr<TCIDRMap> FIPv4Pool;
  std::unique_ptr<TCIDRMap> FIPv6Pool;
};

// A layer-3 tun device without packet information prefix; Name asks for a
// name (at most 15 characters, empty lets the kernel choose) and receives
// the one the kernel gave. -1 on failure (errno kept). The descriptor only
// writes: every packet the kernel sends into the device is dropped before
// the device's queue (and counted as a transmit drop), for its packet ring
// has already seen it.
int OpenTunDevice(std::string& Name);
int CloseTunDescriptor(int Descriptor, const std::string& Name);
// One write of one IP packet; the bytes written or -1.
int64_t WriteTunDevice(int Descriptor, const uint8_t* Data, uint32_t Length);

} // namespace corvalin
