// The address pool of a VPN client list: an IPv4 network whose first host
// address is the appliance's own and whose other host addresses are handed
// to connecting clients, one each, until they go. The pool's range changes
// only while no client holds an address from it.
//
// Handshake threads take addresses, the supervision gives them back and the
// configuration side changes the range: every call takes the pool's lock.
#pragma once

#include "foundation/cidr.h"
#include "foundation/fixedcriticalsection.h"

#include <cstdint>
#include <string>

namespace corvalin
{

enum TClientPoolChange : uint8_t
{
  pcChanged,
  pcUnchanged, // the same network again
  pcInvalid,   // not an IPv4 network of at least four addresses
  pcInUse,     // clients hold addresses of the current network
};

class TClientAddressPool
{
public:
  // Starts without a network (0.0.0.0/0): nothing to hand out.
  TClientAddressPool();

  // A network in CIDR notation without host bits, prefix at most 30, not
  // 0.0.0.0; its first host address is reserved for the appliance. Empty
  // text clears the pool.
  TClientPoolChange SetRange(const std::string& Text);
  std::string RangeText() const;
  // The network is set (non-zero network address).
  bool HasNetwork() const;
  int32_t PrefixLength() const;
  // Network order; 0 without a network.
  uint32_t NetworkAddress() const;
  uint32_t OwnAddress() const;
  bool Contains(uint32_t Address) const;

  // Network order; false when every address is taken.
  bool Allocate(uint32_t& Address);
  // An address of the pool back; the appliance's own and addresses outside
  // the pool are ignored.
  void Release(uint32_t Address);
  // Addresses still to hand out, and those handed out.
  int32_t Available() const;
  int32_t InUse() const;

private:
  mutable TFixedCriticalSection FLock;
  // Handed-out addresses are the map's used count (the appliance's own is
  // only marked); the capacity is what the clients may get of the network.
  TCIDRMap FMap;
  int32_t FCapacity = 0;
};

// Network-order IPv4 value of the address's last four bytes.
uint32_t AddressToIPv4(const TIPv4orV6Address& Address);

} // namespace corvalin
