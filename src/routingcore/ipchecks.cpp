/*
 * Judges raw packets by their headers alone and returns a numeric reason for each refusal.
 * CheckIPPacket branches on the version nibble; each family first cuts Size to the length its
 * header states, then finds the upper-layer header and checks that it fits. Both families share
 * the TCP check, whose option faults are shifted into a code range of their own.
 * DescribeDroppedPacket later turns such a code into text and relies on those ranges to know which
 * header fields can be shown.
 */
#include "routingcore/ipchecks.h"

#include "foundation/ipaddress.h"
#include "foundation/ipprotocols.h"

#include <array>
#include <cctype>
#include <cstring>
#include <utility>

namespace corvalin
{

namespace
{

// The markers are negative so that they cannot collide with an exact length or with 0. Bounded and
// variable options both need a length byte and must end inside the option area; they differ in the
// fault reported, 4 for bounded and 6 for variable.
constexpr int32_t toUnknown = -2;
constexpr int32_t toVariable = -1;
constexpr int32_t toBounded = -3;
constexpr int32_t MaxExtensionHeaders = 16;
constexpr int32_t MaxTCPOptions = 32;

// Option length by kind: exact length (> 0), no length byte (0), or one of
// the markers above.
const std::array<int32_t, 256>& TCPOptionLengths()
{
  static const std::array<int32_t, 256> Table = []
  {
    std::array<int32_t, 256> t;
    t.fill(toUnknown);
    const std::pair<int, int32_t> known[] = {{0, 0},
                                             {1, 0},
                                             {2, 4},
                                             {3, 3},
                                             {4, 2},
                                             {5, toVariable},
                                             {6, 6},
                                             {7, 6},
                                             {8, 10},
                                             {14, 3},
                                             {18, 3},
                                             {19, 18},
                                             {27, 8},
                                             {28, 4},
                                             {30, toVariable},
                                             {34, toVariable},
                                             {254, toVariable},
                                             {31, toBounded},
                                             {32, toBounded},
                                             {33, toBounded},
                                             {69, toBounded},
                                             {70, toBounded},
                                             {76, toBounded},
                                             {77, toBounded},
                                             {78, toBounded}};
    for (const auto& [kind, entry] : known)
      t[kind] = entry;
    return t;
  }();
  return Table;
}

// Copied with memcpy because P may be unaligned. The bytes keep their packet order, unlike the
// result of ReadBE32.
uint32_t ReadIPv4(const uint8_t* P)
{
  uint32_t v;
  std::memcpy(&v, P, 4);
  return v;
}

std::string IPv6Text(const uint8_t* P)
{
  TIPv4orV6Address a;
  std::memcpy(a.Bytes, P, 16);
  std::string s = IPv6ToShortStr(a);
  for (char& c : s)
    c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The TCP checks both families share; Base is added to a CheckTCPOptions
// fault (1..6), NoHeader is the code for a TCP header that does not fit.
int32_t CheckTCP(const uint8_t* L3, uint32_t Size, uint32_t HeaderLength, int32_t Base, int32_t NoHeader)
{
  if (Size < HeaderLength + 20)
    return NoHeader;
  const uint8_t* tcp = L3 + HeaderLength;
  // CheckTCPOptions gets no length and trusts the data offset, so the whole TCP header must be
  // known to fit before the call.
  if (HeaderLength + uint32_t(tcp[12] >> 4) * 4 > Size)
    return NoHeader;
  const int32_t r = CheckTCPOptions(tcp);
  // Faults count from 1, hence the minus one: option fault 3 with Base 21 gives code 23.
  return r == 0 ? 0 : Base + r - 1;
}

int32_t CheckIPv4(const uint8_t* L3, uint32_t& Size)
{
  const uint32_t hl = uint32_t(L3[0] & 0x0F) * 4;
  const uint32_t total = ReadBE16(L3 + 2);
  // Link padding must not count as packet data: a 40-byte packet in a 46-byte Ethernet payload
  // gets Size 40. The caller sees the cut as well, since Size is a reference.
  if (total < Size)
    Size = total;
  // A total length below the header length would make the header run past
  // the packet once the size is cut to it.
  if (hl < 20 || total < hl)
    return irV4TotalBelowHeader;
  const uint8_t proto = L3[9];
  if (!IsKnownIPProtocol(proto))
    return irV4UnknownProtocol;
  if (Size < total)
    return irV4TruncatedTotal;
  // A later fragment starts in the middle of the payload, so its first bytes are no transport
  // header and must not be checked as one.
  if (!HasZeroFragmentOffset(L3))
    return 0;
  switch (proto)
  {
  case 1:
    return Size < hl + 4 ? irV4NoICMPHeader : 0;
  case 6:
    return CheckTCP(L3, Size, hl, irV4TCPOptions, irV4NoTCPHeader);
  case 17:
    return Size < hl + 8 ? irV4NoUDPHeader : 0;
  default:
    return 0;
  }
}

int32_t CheckIPv6(const uint8_t* L3, uint32_t& Size)
{
  // The IPv6 length field leaves out the fixed 40-byte header, unlike the IPv4 total length.
  const uint32_t stated = uint32_t(ReadBE16(L3 + 4)) + 40;
  if (stated < Size)
    Size = stated;
  // Must start at 0: for a later fragment the walk returns a protocol without setting the length,
  // and the range test below then refuses the packet.
  int32_t hl = 0;
  const int32_t proto = GetIPv6UpperLayer(L3, Size, hl);
  if (proto < 0)
    return irV6ExtensionWalkFailed;
  if (hl < 20 || hl > 256)
    return irV6HeaderLength;
  if (!IsKnownIPProtocol(uint8_t(proto)))
    return irV6UnknownProtocol;
  // Also catches packets of 20 to 39 bytes, which pass the caller's minimum: without extension
  // headers hl is 40 whatever the size.
  if (uint32_t(hl) >= Size)
    return irV6HeadersFillPacket;
  if (proto < 6)
    return 0;
  switch (proto)
  {
  case 6:
    return CheckTCP(L3, Size, uint32_t(hl), irV6TCPOptions, irV6NoTCPHeader);
  case 17:
    return Size < uint32_t(hl) + 8 ? irV6NoUDPHeader : 0;
  case 58:
    return Size < uint32_t(hl) + 4 ? irV6NoICMPHeader : 0;
  default:
    return 0;
  }
}

} // namespace

bool IsIPv6ExtensionHeader(uint8_t Value)
{
  return Value == 0 || Value == 43 || Value == 44 || Value == 51 || Value == 59 || Value == 60;
}

int32_t IPv6ExtensionHeaderLength(const uint8_t* Header)
{
  // The length byte counts 8-byte units beyond the first, so 0 means 8 bytes and 1 means 16.
  // Fragment (44) and authentication (51) headers follow other rules and are measured in
  // FindIPv6Header.
  return (int32_t(Header[1]) + 1) * 8;
}

int32_t GetIPv6UpperLayer(const uint8_t* Header, uint32_t Length, int32_t& HeaderLength)
{
  const uint8_t next = Header[6];
  // The common case without extension headers needs no walk. Length is not looked at here, so the
  // caller has to compare HeaderLength with the packet size.
  if (!IsIPv6ExtensionHeader(next))
  {
    HeaderLength = 40;
    return next;
  }
  return FindIPv6Header(Header, Length, HeaderLength);
}

// Follows the next-header chain from offset 40. With one 8-byte hop-by-hop header before TCP,
// offset becomes 48 and the result is 6 with HeaderLength 48. Each step advances at least 8 bytes,
// so the walk ends.
int32_t FindIPv6Header(const uint8_t* Header, uint32_t Length, int32_t& HeaderLength)
{
  uint8_t next = Header[6];
  uint32_t offset = 40;
  int32_t passed = 0;
  for (;;)
  {
    // 59 means that nothing follows. It counts as an extension header elsewhere but has no body to
    // step over, so it ends the walk here.
    if (!IsIPv6ExtensionHeader(next) || next == 59)
    {
      HeaderLength = int32_t(offset);
      return next;
    }
    if (offset + 8 > Length)
      return IPv6WalkFailed;
    const uint8_t* ext = Header + offset;
    uint32_t length;
    if (next == 44)
    {
      // The upper 13 bits hold the fragment offset; the low three are reserved bits and the
      // more-fragments flag, so a first fragment passes this test and the walk goes on.
      if ((ReadBE16(ext + 2) & ~uint16_t(7)) != 0)
      {
        // A later fragment: its protocol without a header length.
        const uint8_t inner = ext[0];
        return !IsIPv6ExtensionHeader(inner) || inner == 59 ? inner : IPv6LaterFragmentBehindExtension;
      }
      length = 8;
    }
    else if (next == 51)
      length = (uint32_t(ext[1]) + 2) * 4; // the payload length counts 32-bit words less two
    else
      length = uint32_t(IPv6ExtensionHeaderLength(ext));
    next = ext[0];
    offset += length;
    ++passed;
    // At least one byte must remain behind the headers passed, and the seventeenth header ends the
    // walk as a failure.
    if (offset >= Length || passed > MaxExtensionHeaders)
      return IPv6WalkFailed;
  }
}

bool HasZeroFragmentOffset(const uint8_t* IPv4Header)
{
  // The mask drops the three flag bits, so a first fragment (0x2000) counts as offset zero just
  // like an unfragmented packet.
  return (ReadBE16(IPv4Header + 6) & 0x1FFF) == 0;
}

int32_t CheckTCPOptions(const uint8_t* TCPHeader)
{
  // The data offset counts 32-bit words: 6 gives a 24-byte header and a 4-byte option area. If
  // that area holds 2, 4, 5, 180, the maximum segment size option fills it, and the result is 0
  // with SYN set and 1 without.
  const int32_t area = int32_t(TCPHeader[12] >> 4) * 4 - 20;
  if (area <= 0)
    return 0;
  const uint8_t* opt = TCPHeader + 20;
  const bool syn = (TCPHeader[13] & 0x02) != 0;
  const auto& lengths = TCPOptionLengths();
  int32_t pos = 0;
  int32_t seen = 0;
  while (pos < area)
  {
    ++seen;
    const uint8_t kind = opt[pos];
    const int32_t entry = lengths[kind];
    // The length byte, when the option has one and it lies inside the area.
    const bool hasLength = pos + 1 < area;
    const int32_t len = hasLength ? opt[pos + 1] : -1;
    if (entry == toUnknown)
      return 4;
    if (entry == toBounded && (!hasLength || pos + len > area))
      return 4;
    if (entry == toVariable && (!hasLength || pos + len > area))
      return 6;
    // A fixed length is checked before the kind's own checks, so a maximum
    // segment size or window scale option of the wrong length gives 5 like
    // any other; without its length byte in the area those two fall to
    // their own check below.
    if (entry > 0 && hasLength && len != entry)
      return 5;
    if (entry > 0 && !hasLength && kind != 2 && kind != 3)
      return 6;
    switch (kind)
    {
    case 0:
      return 0;
    case 1:
      pos += 1;
      break;
    case 2:
      if (!hasLength || len != 4 || pos + 4 > area)
        return 2;
      // A maximum segment size is only meaningful while a connection is being opened, so it is
      // refused on a segment without SYN.
      if (!syn)
        return 1;
      pos += 4;
      break;
    case 3:
      if (!hasLength || len != 3 || pos + 3 > area)
        return 3;
      pos += 3;
      break;
    default:
      pos += len;
      break;
    }
    // A bounded or variable option whose length byte is 0 leaves pos where it is; this count then
    // ends the loop with 6 on the thirty-third turn.
    if (seen > MaxTCPOptions)
      return 6;
  }
  return 0;
}

int32_t CheckIPPacket(const uint8_t* L3, uint32_t& Size)
{
  if (Size < 20)
    return irTooShort;
  switch (L3[0] >> 4)
  {
  case 4:
    return CheckIPv4(L3, Size);
  case 6:
    return CheckIPv6(L3, Size);
  default:
    return irNotIP;
  }
}

// Each branch tests that Size covers what it reads, and a packet too short for its branch gets the
// general text. Codes 1, 2, 18 and 19 have no details of their own. Ports need four bytes behind
// the IPv4 header, so 24 bytes with a 20-byte header.
void DescribeDroppedPacket(std::string& Text, const uint8_t* L3, uint32_t Size, int32_t Code)
{
  if (Code >= 3 && Code <= 17 && Size >= 40)
    Text = IPv6Text(L3 + 8) + " -> " + IPv6Text(L3 + 24);
  else if (Code == 20 && Size >= 20)
    Text = IPv4ToStr(ReadIPv4(L3 + 12)) + " -> " + IPv4ToStr(ReadIPv4(L3 + 16)) + " (Proto " +
           std::to_string(L3[9]) + ")";
  else if (Code >= 21 && Code <= 30 && Size >= 20 && uint32_t(L3[0] & 0x0F) * 4 + 4 <= Size)
  {
    const uint8_t* l4 = L3 + uint32_t(L3[0] & 0x0F) * 4;
    Text = IPv4ToStr(ReadIPv4(L3 + 12)) + ":" + std::to_string(ReadBE16(l4)) + " -> " +
           IPv4ToStr(ReadIPv4(L3 + 16)) + ":" + std::to_string(ReadBE16(l4 + 2));
  }
  else if ((Code == 31 || Code == 32) && Size >= 20)
    Text = IPv4ToStr(ReadIPv4(L3 + 12)) + " -> " + IPv4ToStr(ReadIPv4(L3 + 16));
  else if (Code == 33 && Size >= 1)
    Text = "IPVer " + std::to_string(L3[0] & 0xF0);
  else
    Text = "No further info";
}

} // namespace corvalin
