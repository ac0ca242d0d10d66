/*
 * Builds, reverses, compares and prints flow keys. BuildFlowKey clears the whole key and then
 * fills in what the packet really holds, which is what lets FlowKeysEqual compare raw bytes. Ports
 * and ICMP words stay in network order inside the key, and FlowKeyWord converts them only for
 * text. Keys whose family is neither 4 nor 6 are printed as a tunnel message type.
 */
#include "routingcore/flowkey.h"

#include "foundation/ipaddress.h"
#include "foundation/ipprotocols.h"
#include "foundation/log.h"
#include "routingcore/ipchecks.h"

#include <cctype>
#include <cstring>

namespace corvalin
{

namespace
{

constexpr size_t MaxFlowKeyText = 192;

// The two 16-bit words at the start of an L4 header, as they lie in memory.
void ReadPortWords(const uint8_t* L4, TFlowKey& Key)
{
  std::memcpy(&Key.SourcePort, L4, 2);
  std::memcpy(&Key.DestinationPort, L4 + 2, 2);
}

// ICMP and ICMPv6: type and code, then the identifier.
void ReadICMPWords(const uint8_t* L4, TFlowKey& Key)
{
  // Bytes 2 and 3 are the checksum, which differs between packets of one flow and so must stay out
  // of the key. The identifier ends at byte 6, hence the six bytes callers check for.
  std::memcpy(&Key.SourcePort, L4, 2);
  std::memcpy(&Key.DestinationPort, L4 + 4, 2);
}

bool L4Holds(const uint8_t* L3, uint32_t Size, const uint8_t* L4, uint32_t Bytes)
{
  // The sum is done in 64 bits so that it cannot wrap. With Size 40 and L4 at offset 38, four
  // bytes would end at 42 and are refused.
  return L4 != nullptr && L4 >= L3 && uint64_t(L4 - L3) + Bytes <= Size;
}

} // namespace

std::string FlowKeyAddressText(const uint8_t* Bytes, bool IPv4)
{
  TIPv4orV6Address a;
  std::memcpy(a.Bytes, Bytes, 16);
  if (IPv4)
  {
    uint32_t v;
    std::memcpy(&v, Bytes + 12, 4);
    return IPv4ToStr(v);
  }
  std::string s = IPv6ToShortStr(a);
  for (char& c : s)
    c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

uint16_t FlowKeyWord(uint16_t InMemory)
{
  // Reads the bytes in memory order, so the result is the same on any host: 01 BB (hex) gives 443.
  const auto* b = reinterpret_cast<const uint8_t*>(&InMemory);
  return ReadBE16(b);
}

const char* GetTunnelMessageTypeName(uint32_t ID)
{
  switch (ID)
  {
  case 1:
    return "TunnelMessage/Test";
  case 2:
    return "TunnelMessage/WANOptimizer";
  case 3:
    return "TunnelMessage/DynamicRouting";
  case 4:
    return "IPv4";
  case 6:
    return "IPv6";
  case 10:
    return "TunnelMessage/FlowCongestion";
  default:
    return "TunnelMessage/Unknown";
  }
}

void BuildFlowKey(const uint8_t* L3, const uint8_t* L4, TFlowKey& Key, uint16_t Segment, uint32_t Size)
{
  // An empty, truncated or non-IP packet leaves the key all zero, segment included.
  std::memset(&Key, 0, sizeof(Key));
  const uint8_t version = Size >= 1 ? L3[0] >> 4 : 0;
  if (version == 4 && Size >= 20)
  {
    Key.Segment = Segment;
    Key.Family = 4;
    std::memcpy(Key.SourceAddress + 12, L3 + 12, 4);
    std::memcpy(Key.DestinationAddress + 12, L3 + 16, 4);
    Key.Protocol = L3[9];
    if (Key.Protocol == 1 && L4Holds(L3, Size, L4, 6))
      ReadICMPWords(L4, Key);
    else if ((Key.Protocol == 6 || Key.Protocol == 17) && L4Holds(L3, Size, L4, 4))
      ReadPortWords(L4, Key);
  }
  else if (version == 6 && Size >= 40)
  {
    Key.Segment = Segment;
    Key.Family = 6;
    std::memcpy(Key.SourceAddress, L3 + 8, 16);
    std::memcpy(Key.DestinationAddress, L3 + 24, 16);
    // The header walk stops at the smaller of the stated and the readable length: a payload length
    // of 60 in 120 readable bytes gives 100, one of 1000 gives 120.
    const uint32_t stated = uint32_t(ReadBE16(L3 + 4)) + 40;
    int32_t hl = 0;
    const int32_t proto = GetIPv6UpperLayer(L3, stated < Size ? stated : Size, hl);
    if (proto > 0)
    {
      Key.Protocol = uint8_t(proto);
      if ((proto == 6 || proto == 17) && L4Holds(L3, Size, L4, 4))
        ReadPortWords(L4, Key);
      else if (proto == 58 && L4Holds(L3, Size, L4, 6))
        ReadICMPWords(L4, Key);
    }
  }
}

void ReverseFlowKey(TFlowKey& Destination, const TFlowKey& Source)
{
  // Built in a local copy, so Destination and Source may be the same key.
  TFlowKey k;
  std::memset(&k, 0, sizeof(k));
  k.Segment = Source.Segment;
  k.Family = Source.Family;
  k.Protocol = Source.Protocol;
  std::memcpy(k.SourceAddress, Source.DestinationAddress, 16);
  std::memcpy(k.DestinationAddress, Source.SourceAddress, 16);
  // Only TCP and UDP swap; an ICMP type, code and identifier keep their places, so a reversed echo
  // request still carries the request's type.
  const bool swapPorts = Source.Protocol == 6 || Source.Protocol == 17;
  k.SourcePort = swapPorts ? Source.DestinationPort : Source.SourcePort;
  k.DestinationPort = swapPorts ? Source.SourcePort : Source.DestinationPort;
  Destination = k;
}

std::string FormatFlowKey(const TFlowKey& Key)
{
  if (Key.Family != 4 && Key.Family != 6)
    return GetTunnelMessageTypeName(Key.Family);
  const bool v4 = Key.Family == 4;
  const std::string src = FlowKeyAddressText(Key.SourceAddress, v4);
  const std::string dst = FlowKeyAddressText(Key.DestinationAddress, v4);
  std::string s = IPProtocolName(Key.Protocol) + " ";
  const bool icmp = (v4 && Key.Protocol == 1) || (!v4 && Key.Protocol == 58);
  if (Key.Protocol == 6 || Key.Protocol == 17)
    s += src + ":" + std::to_string(FlowKeyWord(Key.SourcePort)) + "<->" + dst + ":" +
         std::to_string(FlowKeyWord(Key.DestinationPort));
  else if (icmp)
  {
    // Type and code lie as two single bytes in the source port word, so they are read without a
    // byte swap.
    const auto* tc = reinterpret_cast<const uint8_t*>(&Key.SourcePort);
    s += src + "<->" + dst + " Type " + std::to_string(tc[0]) + " Code " + std::to_string(tc[1]) + " ID " +
         std::to_string(FlowKeyWord(Key.DestinationPort));
  }
  else
    s += src + "<->" + dst;
  if (Key.Segment != 0)
    s += " (SEG" + std::to_string(Key.Segment) + ")";
  if (s.size() > MaxFlowKeyText)
    s.resize(MaxFlowKeyText);
  return s;
}

void LogFlowInternalError(const char* Code, const TFlowKey& Key, const std::string& Text)
{
  LogInternalError(std::string(Code) + " " + FormatFlowKey(Key), Text);
}

bool FlowKeysEqual(const TFlowKey& A, const TFlowKey& B)
{
  // Only the first 40 bytes count; keys that differ just in the lookup hint or the spare word are
  // equal.
  return std::memcmp(&A, &B, FlowKeyBytes) == 0;
}

} // namespace corvalin
