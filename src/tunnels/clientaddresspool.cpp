/*
 * Hands out the host addresses of one IPv4 network, with a CIDR map recording which are taken.
 * Setting a range fixes the map, the appliance's reserved address and the capacity together;
 * allocating and releasing then change only the map. A zero network address stands for no range,
 * and then nothing is allocated or released. Methods call each other with the lock held, so the
 * lock must admit the thread that already owns it.
 */
#include "tunnels/clientaddresspool.h"

#include <algorithm>
#include <cstring>

namespace corvalin
{

uint32_t AddressToIPv4(const TIPv4orV6Address& Address)
{
  // Copying the bytes keeps network order on any host, so the result suits comparison but not
  // address arithmetic.
  uint32_t Value;
  std::memcpy(&Value, Address.Bytes + 12, sizeof Value);
  return Value;
}

TClientAddressPool::TClientAddressPool()
{
  FMap.SetCIDRString("0.0.0.0/0");
}

TClientPoolChange TClientAddressPool::SetRange(const std::string& Text)
{
  TLockGuard Guard(FLock);
  if (Text.empty())
  {
    if (InUse() > 0)
      return pcInUse;
    if (!HasNetwork())
      return pcUnchanged;
    FMap.SetCIDRString("0.0.0.0/0");
    FCapacity = 0;
    return pcChanged;
  }
  TCIDR Parsed(false);
  Parsed.EmptyMeansAny = false;
  Parsed.SetCIDRString(Text);
  if (Parsed.CIDRString().empty() || Parsed.IsIPv6 || Parsed.HostBits < 2 ||
      AddressToIPv4(Parsed.Network) == 0)
    return pcInvalid;
  // Tested before the in-use check, so setting the same network again while clients hold addresses
  // reports pcUnchanged, not pcInUse.
  if (Parsed.CIDRString() == FMap.CIDRString())
    return pcUnchanged;
  if (InUse() > 0)
    return pcInUse;
  FMap.SetCIDRString(Parsed.CIDRString());
  // Neither the network address nor the last one; the first host address
  // is the appliance's.
  const int64_t Size = int64_t(1) << std::min(Parsed.HostBits, 31);
  // A /24 has 8 host bits and 256 addresses: 254 are usable, and 253 remain for clients after the
  // appliance's own. A /30 leaves 1. A smaller map lowers the figure.
  const int64_t Usable = std::min<int64_t>(Size - 2, int64_t(FMap.Map().size()) - 1);
  FMap.MarkUsed(AddressAddOffset(FMap.Network, 1));
  FCapacity = static_cast<int32_t>(std::max<int64_t>(Usable - 1, 0));
  return pcChanged;
}

std::string TClientAddressPool::RangeText() const
{
  TLockGuard Guard(FLock);
  return HasNetwork() ? FMap.CIDRString() : std::string();
}

bool TClientAddressPool::HasNetwork() const
{
  TLockGuard Guard(FLock);
  return AddressToIPv4(FMap.Network) != 0 && FMap.HostBits >= 2;
}

int32_t TClientAddressPool::PrefixLength() const
{
  TLockGuard Guard(FLock);
  return FMap.PrefixLength;
}

uint32_t TClientAddressPool::NetworkAddress() const
{
  TLockGuard Guard(FLock);
  return AddressToIPv4(FMap.Network);
}

uint32_t TClientAddressPool::OwnAddress() const
{
  TLockGuard Guard(FLock);
  return HasNetwork() ? AddressToIPv4(AddressAddOffset(FMap.Network, 1)) : 0;
}

bool TClientAddressPool::Contains(uint32_t Address) const
{
  TLockGuard Guard(FLock);
  return HasNetwork() && FMap.ContainsAddress(IPv4ToAddress(Address));
}

bool TClientAddressPool::Allocate(uint32_t& Address)
{
  TLockGuard Guard(FLock);
  TIPv4orV6Address Taken{};
  if (!HasNetwork() || !FMap.AllocateAddress(Taken))
    return false;
  Address = AddressToIPv4(Taken);
  return true;
}

void TClientAddressPool::Release(uint32_t Address)
{
  TLockGuard Guard(FLock);
  // Releasing the appliance's own address would clear its mark and let a client be given it.
  if (!HasNetwork() || Address == 0 || Address == AddressToIPv4(AddressAddOffset(FMap.Network, 1)))
    return;
  FMap.ReleaseAddress(IPv4ToAddress(Address));
}

int32_t TClientAddressPool::Available() const
{
  TLockGuard Guard(FLock);
  return FCapacity - FMap.UsedCount();
}

int32_t TClientAddressPool::InUse() const
{
  TLockGuard Guard(FLock);
  return FMap.UsedCount();
}

} // namespace corvalin
