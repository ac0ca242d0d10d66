// One IPv4 or IPv6 network in CIDR notation with the values derived from it,
// and an address pool over such a network. Invalid text never changes them.
#pragma once

#include "foundation/ipaddress.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvalin
{

class TCIDR
{
public:
  // Starts as 0.0.0.0/0.
  explicit TCIDR(bool AllowHostAddress = false);
  virtual ~TCIDR() = default;

  // The property setter: keeps everything when the text is refused. Empty text
  // with EmptyMeansAny gives the fields of 0.0.0.0/0 and an empty text.
  virtual void SetCIDRString(const std::string& Text);
  const std::string& CIDRString() const { return FCIDRString; }

  // Fills the address fields, PrefixLength and HostBits on success only.
  bool Parse(std::string_view Text);
  // Address AND Mask equals Network. An IPv4 network holds IPv4 addresses
  // only: an IPv6 address whose last four bytes happen to match is outside.
  bool ContainsAddress(const TIPv4orV6Address& Addr) const;

  TIPv4orV6Address Mask{};
  TIPv4orV6Address HostMask{};
  TIPv4orV6Address Network{};
  // As written when host addresses are allowed; otherwise zero for IPv4 and
  // the network for IPv6.
  TIPv4orV6Address Address{};
  TIPv4orV6Address LastAddress{};
  int32_t PrefixLength = 0;
  int32_t HostBits = 0;
  // Set by SetCIDRString from the family of the accepted text, so ::/0 is an
  // IPv6 network although its network address reads as 0.0.0.0.
  bool IsIPv6 = false;
  bool AllowHostAddress = false;
  bool EmptyMeansAny = true;

protected:
  // SetCIDRString with the answer whether the text was taken.
  bool ApplyCIDRString(const std::string& Text);
  // Parsed as 32-bit; unlike IsIPv6 this follows Parse as well.
  bool IsIPv4Network() const { return PrefixLength + HostBits == 32; }

  std::string FCIDRString;
};

// A pool of single addresses and aligned sub-networks over a network. Only
// the first 65536 addresses from the network on are managed.
class TCIDRMap : public TCIDR
{
public:
  TCIDRMap();

  // Takes effect only while nothing is handed out, and only for networks of
  // at least 4 addresses; a host address in the text is never handed out.
  void SetCIDRString(const std::string& Text) override;
  // The first free address between the network and the last address.
  bool AllocateAddress(TIPv4orV6Address& Result);
  // The first aligned free block of that prefix length, written into Target.
  bool AllocateSubnet(int32_t SubnetPrefixLength, TCIDR& Target);
  // Reserves an address without counting it as handed out.
  void MarkUsed(const TIPv4orV6Address& Addr);
  // Returns an address that was handed out; reservations stay.
  void ReleaseAddress(const TIPv4orV6Address& Addr);
  bool IsEmpty() const { return FUsedCount == 0; }

  static constexpr uint8_t HandedOut = 1;
  static constexpr uint8_t Reserved = 2;
  // One byte per managed address from the network on: 0 free, else
  // HandedOut or Reserved.
  const std::vector<uint8_t>& Map() const { return FMap; }
  int32_t UsedCount() const { return FUsedCount; }
  int32_t FreeCount() const { return FFreeCount; }

private:
  // The map index of an address of the network, false outside the map.
  bool MapOffset(const TIPv4orV6Address& Addr, uint32_t& Offset) const;

  std::vector<uint8_t> FMap;
  int32_t FUsedCount = 0;
  int32_t FFreeCount = 0;
  // Every offset from 1 up to (not including) this one is taken, so a pool
  // of thousands of clients is not scanned from its start on every login.
  uint32_t FLowestFree = 1;
};

// The two halves of a network of 4 to 65536 addresses written as its network
// address; false (both texts empty) otherwise.
bool SplitCIDR(std::string_view Text, std::string& First, std::string& Second);

} // namespace corvalin
