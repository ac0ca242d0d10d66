/*
 * Parses CIDR text into masks and boundary addresses, and runs an address pool on top of them.
 * Parse works in locals and assigns the fields only after the last check, so refused text changes
 * nothing. The pool keeps one byte per address, indexed by the distance from the network address,
 * and its free and used counts must change together with those bytes. Setters report no refusal;
 * callers compare CIDRString with the text they passed.
 */
#include "foundation/cidr.h"

#include "foundation/decimaltext.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace corvalin
{

namespace
{

const char AnyNetwork[] = "0.0.0.0/0";
const uint32_t MaxMapSize = 65536;

// Up to four dotted parts, the missing ones zero: "172.16" is 172.16.0.0.
bool ParseIPv4Prefix(std::string_view Text, uint32_t& Value)
{
  uint8_t Octets[4] = {};
  size_t Start = 0;
  for (int I = 0;; I++)
  {
    // Reaching a fifth part means the text had more than three dots.
    if (I == 4)
      return false;
    size_t Dot = Text.find('.', Start);
    uint32_t Part;
    if (!ParseDecimalText(Text.substr(Start, Dot == std::string_view::npos ? Dot : Dot - Start), 255, Part))
      return false;
    Octets[I] = static_cast<uint8_t>(Part);
    if (Dot == std::string_view::npos)
      break;
    Start = Dot + 1;
  }
  // The octets are copied in written order, which gives network byte order on any host.
  std::memcpy(&Value, Octets, 4);
  return true;
}

} // namespace

TCIDR::TCIDR(bool AllowHostAddress) : AllowHostAddress(AllowHostAddress)
{
  ApplyCIDRString(AnyNetwork);
}

bool TCIDR::Parse(std::string_view Text)
{
  size_t Slash = Text.find('/');
  std::string_view AddressText = Text.substr(0, Slash);
  bool V6 = Text.find(':') != std::string_view::npos;
  int32_t Width = V6 ? 128 : 32;
  // Without a slash the text names a single address, /32 or /128.
  uint32_t Prefix = static_cast<uint32_t>(Width);
  if (Slash != std::string_view::npos && !ParseDecimalText(Text.substr(Slash + 1), Prefix, Prefix))
    return false;

  TIPv4orV6Address Written{}, NewMask{}, NewHostMask{};
  if (V6)
  {
    if (!StrToIPv6(AddressText, Written))
      return false;
    uint32_t Bits = Prefix;
    for (int I = 0; I < 16; I++)
    {
      uint32_t Take = std::min<uint32_t>(Bits, 8);
      // The low byte of the shifted value has its top Take bits set: Take 3 gives 0x1FE0, so 0xE0;
      // Take 0 gives 0 and Take 8 gives 0xFF.
      NewMask.Bytes[I] = static_cast<uint8_t>(0xFF00 >> Take);
      NewHostMask.Bytes[I] = static_cast<uint8_t>(~NewMask.Bytes[I]);
      Bits -= Take;
    }
  }
  else
  {
    uint32_t Value;
    if (!ParseIPv4Prefix(AddressText, Value))
      return false;
    Written = IPv4ToAddress(Value);
    // A 32-bit shift by 32 is undefined, hence the separate case for /0. A /20 shifts by 12 and
    // gives 0xFFFFF000.
    uint32_t M = Prefix == 0 ? 0 : 0xFFFFFFFFu << (32 - Prefix);
    NewMask = IPv4ToAddress(htonl(M));
    NewHostMask = IPv4ToAddress(htonl(~M));
  }
  TIPv4orV6Address NewNetwork = AndAddress(Written, NewMask);
  if (!AllowHostAddress && Written != NewNetwork)
    return false;

  Mask = NewMask;
  HostMask = NewHostMask;
  Network = NewNetwork;
  for (int I = 0; I < 16; I++)
    LastAddress.Bytes[I] = NewNetwork.Bytes[I] | NewHostMask.Bytes[I];
  if (AllowHostAddress)
    Address = Written;
  else
    Address = V6 ? NewNetwork : TIPv4orV6Address{};
  PrefixLength = static_cast<int32_t>(Prefix);
  HostBits = Width - PrefixLength;
  return true;
}

bool TCIDR::ApplyCIDRString(const std::string& Text)
{
  if (Text.empty() && EmptyMeansAny)
  {
    Parse(AnyNetwork);
    IsIPv6 = false;
    FCIDRString.clear();
    return true;
  }
  if (!Parse(Text))
    return false;
  FCIDRString = Text;
  IsIPv6 = !IsIPv4Network();
  return true;
}

void TCIDR::SetCIDRString(const std::string& Text)
{
  ApplyCIDRString(Text);
}

bool TCIDR::ContainsAddress(const TIPv4orV6Address& Addr) const
{
  if (IsIPv4Network() && !IsIPv4Address(Addr))
    return false;
  return AndAddress(Addr, Mask) == Network;
}

TCIDRMap::TCIDRMap() : TCIDR(true)
{
  // The base constructor has set the address fields but built no map; the call below does that.
  EmptyMeansAny = false;
  SetCIDRString(AnyNetwork);
}

void TCIDRMap::SetCIDRString(const std::string& Text)
{
  // Map offsets count from Network, so changing it now would make later releases hit the wrong
  // bytes.
  if (FUsedCount != 0)
    return;
  std::string Previous = FCIDRString;
  if (!ApplyCIDRString(Text))
    return; // refused: the pool, reservations included, stays as it was
  // The size is known only after the new text has been applied, so a /31 or /32 is undone by
  // applying the previous text again. The map has not been touched yet.
  if (HostBits < 2)
  {
    ApplyCIDRString(Previous);
    return;
  }
  // A /24 gives 256 and a /8 is capped at 65536. The count covers the whole map, including the
  // network and last addresses that AllocateAddress skips.
  FFreeCount = HostBits > 16 ? static_cast<int32_t>(MaxMapSize) : 1 << HostBits;
  FMap.assign(static_cast<size_t>(FFreeCount), 0);
  FLowestFree = 1;
  if (Address != Network)
    MarkUsed(Address);
}

bool TCIDRMap::MapOffset(const TIPv4orV6Address& Addr, uint32_t& Offset) const
{
  if (!ContainsAddress(Addr))
    return false;
  return AddressToOffset(SubtractAddresses(Addr, Network), Offset) && Offset < FMap.size();
}

void TCIDRMap::MarkUsed(const TIPv4orV6Address& Addr)
{
  uint32_t Offset;
  // Testing for a free byte keeps a repeated reservation from lowering the free count twice, and
  // leaves a handed-out address as it is.
  if (MapOffset(Addr, Offset) && FMap[Offset] == 0)
  {
    FMap[Offset] = Reserved;
    FFreeCount--;
  }
}

void TCIDRMap::ReleaseAddress(const TIPv4orV6Address& Addr)
{
  uint32_t Offset;
  // A reservation (the appliance's own address among them) outlives any
  // release: only what was handed out comes back.
  if (MapOffset(Addr, Offset) && FMap[Offset] == HandedOut)
  {
    // With the byte cleared, a second release of the same address does nothing and the counts stay
    // right.
    FMap[Offset] = 0;
    FFreeCount++;
    FUsedCount--;
    // The network address (freed from a sub-network) is never handed out.
    FLowestFree = std::min(FLowestFree, std::max<uint32_t>(Offset, 1));
  }
}

bool TCIDRMap::AllocateAddress(TIPv4orV6Address& Result)
{
  if (HostBits < 2)
    return false;
  // Never the network address nor the last address of the network.
  uint64_t NetworkSize = HostBits >= 63 ? UINT64_MAX : uint64_t(1) << HostBits;
  // In a /24 the last usable offset is 256 - 2 = 254; in a /8 the map ends first, at 65535.
  uint64_t Last = std::min<uint64_t>(NetworkSize - 2, FMap.size() - 1);
  for (uint64_t Offset = FLowestFree; Offset <= Last; Offset++)
  {
    if (FMap[Offset] != 0)
      continue;
    FMap[Offset] = HandedOut;
    FFreeCount--;
    FUsedCount++;
    // Everything below the offset just found was taken, so the next search can start after it.
    FLowestFree = static_cast<uint32_t>(Offset + 1);
    Result = AddressAddOffset(Network, static_cast<int32_t>(Offset));
    return true;
  }
  FLowestFree = static_cast<uint32_t>(Last + 1);
  return false;
}

bool TCIDRMap::AllocateSubnet(int32_t SubnetPrefixLength, TCIDR& Target)
{
  int32_t Width = IsIPv4Network() ? 32 : 128;
  if (SubnetPrefixLength < 0 || SubnetPrefixLength > Width || Width - SubnetPrefixLength > 16)
    return false; // a block of more than 65536 addresses never fits the map
  uint32_t Block = uint32_t(1) << (Width - SubnetPrefixLength);
  if (Block > static_cast<uint32_t>(FFreeCount))
    return false;
  // Steps of one block keep each start aligned. For a /26 in a /24 the starts are 0, 64, 128 and
  // 192; if offset 1 is taken, the first block given is the one at 64.
  for (uint32_t Offset = 0; Offset + Block <= FMap.size(); Offset += Block)
  {
    auto First = FMap.begin() + Offset;
    if (std::any_of(First, First + Block, [](uint8_t B) { return B != 0; }))
      continue;
    TIPv4orV6Address Start = AddressAddOffset(Network, static_cast<int32_t>(Offset));
    std::string Text;
    if (Width == 32)
    {
      uint32_t Value;
      std::memcpy(&Value, Start.Bytes + 12, 4);
      Text = IPv4ToStr(Value);
    }
    else
      Text = IPv6PtrToStr(Start);
    Text += '/' + std::to_string(SubnetPrefixLength);
    Target.SetCIDRString(Text);
    // A target that is itself a pool refuses while it has addresses out, or when the block has
    // fewer than 4 addresses.
    if (Target.CIDRString() != Text)
      return false; // the target refused it; nothing is taken
    // FLowestFree may stay behind, since it only promises that the offsets below it are taken. The
    // block has no record of its own: its addresses come back one by one through ReleaseAddress.
    std::fill(First, First + Block, HandedOut);
    FFreeCount -= static_cast<int32_t>(Block);
    FUsedCount += static_cast<int32_t>(Block);
    return true;
  }
  return false;
}

bool SplitCIDR(std::string_view Text, std::string& First, std::string& Second)
{
  First.clear();
  Second.clear();
  TCIDRMap Map;
  Map.SetCIDRString(std::string(Text));
  if (Map.CIDRString() != Text)
    return false;
  TCIDR A(false), B(false);
  if (!Map.AllocateSubnet(Map.PrefixLength + 1, A) || !Map.AllocateSubnet(Map.PrefixLength + 1, B))
    return false;
  First = A.CIDRString();
  Second = B.CIDRString();
  return true;
}

} // namespace corvalin
