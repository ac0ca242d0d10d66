/*
 * Parses IPv4 packets in place and rewrites one end's address and port, gathering the changed
 * words as deltas for the checksums that cover them. ParseNATPacket, and ParseICMPError for the
 * packet inside an error, set the pointers and byte counts the rewrites rely on, so they must
 * succeed first. Address and port words change before the deltas are folded into the stored
 * checksums. The key helpers do the matching work on a TFlowKey, where an ICMP key holds type and
 * code in SourcePort and the identifier in DestinationPort.
 */
#include "routingcore/natpacket.h"

#include "routingcore/ipchecks.h"

#include <cstring>

namespace corvalin
{

namespace
{

constexpr uint8_t ProtoICMP = 1;
constexpr uint8_t ProtoTCP = 6;
constexpr uint8_t ProtoUDP = 17;

// The changes to one ones'-complement checksum, gathered word by word and
// folded into the stored checksum at the end.
class TChecksumDelta
{
public:
  void Add(uint16_t Old, uint16_t New)
  {
    FSum += uint16_t(~Old);
    FSum += New;
  }
  // A word going from 0xFFFF to 0 also sums to zero; both are zero in ones'-complement, so the
  // checksum needs no change then either.
  bool Empty() const { return FSum == 0; }
  uint16_t Apply(uint16_t Checksum) const
  {
    // A word going from 1 to 2 gives FSum 0xFFFE + 2 = 0x10000. With checksum 0x1234 the sum is
    // 0xEDCB + 0x10000 = 0x1EDCB, folded to 0xEDCC, and the result is 0x1233: one lower for a word
    // one higher.
    uint64_t sum = uint16_t(~Checksum) + FSum;
    while ((sum >> 16) != 0)
      sum = (sum & 0xFFFF) + (sum >> 16);
    return uint16_t(~sum);
  }

private:
  uint64_t FSum = 0;
};

// Writes the word at Field and counts the change in up to three checksums.
void PutWord(uint8_t* Field, uint16_t New, TChecksumDelta* A, TChecksumDelta* B = nullptr,
             TChecksumDelta* C = nullptr)
{
  const uint16_t old = ReadBE16(Field);
  // An equal word would add 0xFFFF, which makes Empty false and could turn a stored 0xFFFF into 0.
  if (old == New)
    return;
  WriteBE16(Field, New);
  for (TChecksumDelta* d : {A, B, C})
    if (d != nullptr)
      d->Add(old, New);
}

// A network-order 32-bit address as two words.
void PutAddress(uint8_t* Field, uint32_t Address, TChecksumDelta* A, TChecksumDelta* B = nullptr,
                TChecksumDelta* C = nullptr)
{
  uint8_t bytes[4];
  std::memcpy(bytes, &Address, 4);
  PutWord(Field, ReadBE16(bytes), A, B, C);
  PutWord(Field + 2, ReadBE16(bytes + 2), A, B, C);
}

// A network-order port word as it lies in memory, as a big-endian value.
uint16_t PortValue(uint16_t Port)
{
  uint8_t bytes[2];
  std::memcpy(bytes, &Port, 2);
  return ReadBE16(bytes);
}

// Folds Delta into the checksum at Field (a UDP checksum of 0 means none and
// stays; a computed 0 becomes 0xFFFF there). The field's own change is
// counted in Outer.
void ApplyDelta(uint8_t* Field, const TChecksumDelta& Delta, bool UDP, TChecksumDelta* Outer = nullptr)
{
  if (Delta.Empty())
    return;
  const uint16_t old = ReadBE16(Field);
  if (UDP && old == 0)
    return;
  // A computed 0 would tell the receiver that the datagram has no checksum; 0xFFFF is the same
  // value in ones'-complement.
  uint16_t updated = Delta.Apply(old);
  if (UDP && updated == 0)
    updated = 0xFFFF;
  PutWord(Field, updated, Outer);
}

bool IsQueryEmbedded(const TEmbeddedPacket& E)
{
  return E.Protocol == ProtoICMP && E.L4Available >= 1 && IsICMPQueryType(E.L4[0]);
}

} // namespace

bool ParseNATPacket(uint8_t* IP, uint32_t Length, TNATPacket& Packet)
{
  Packet = TNATPacket();
  if (IP == nullptr || Length < 20 || (IP[0] >> 4) != 4)
    return false;
  const uint32_t hl = uint32_t(IP[0] & 0x0F) * 4;
  const uint32_t total = ReadBE16(IP + 2);
  // Limits all later access: total 1500 with 60 bytes held gives 60, and total 40 with 60 held
  // gives 40, which leaves link padding out.
  const uint32_t available = total < Length ? total : Length;
  if (hl < 20 || hl > available)
    return false;
  Packet.IP = IP;
  Packet.HeaderLength = hl;
  Packet.TotalLength = total;
  Packet.Available = available;
  Packet.Protocol = IP[9];
  // The low 13 bits are the fragment offset. A later fragment begins with payload, so its L4 stays
  // null and its first bytes are not taken for ports.
  Packet.FirstFragment = (ReadBE16(IP + 6) & 0x1FFF) == 0;
  if (Packet.FirstFragment && available > hl)
  {
    Packet.L4 = IP + hl;
    Packet.L4Available = available - hl;
  }
  return true;
}

bool IsICMPErrorType(uint8_t Type)
{
  return Type == 3 || Type == 4 || Type == 5 || Type == 11 || Type == 12;
}

bool IsICMPQueryType(uint8_t Type)
{
  return Type == 0 || Type == 8 || (Type >= 13 && Type <= 18);
}

uint8_t SwapICMPQueryType(uint8_t Type)
{
  switch (Type)
  {
  case 0:
    return 8;
  case 8:
    return 0;
  case 13:
  case 15:
  case 17:
    return uint8_t(Type + 1);
  case 14:
  case 16:
  case 18:
    return uint8_t(Type - 1);
  default:
    return Type;
  }
}

bool IsICMPError(const TNATPacket& Packet)
{
  return Packet.Protocol == ProtoICMP && Packet.L4Available >= 1 && IsICMPErrorType(Packet.L4[0]);
}

bool IsICMPQuery(const TNATPacket& Packet)
{
  // The identifier is bytes 4 and 5 of the ICMP header, hence at least 6 bytes.
  return Packet.Protocol == ProtoICMP && Packet.L4Available >= 6 && IsICMPQueryType(Packet.L4[0]);
}

bool ParseICMPError(const TNATPacket& Packet, TEmbeddedPacket& Embedded)
{
  Embedded = TEmbeddedPacket();
  if (!IsICMPError(Packet) || Packet.L4Available < 28)
    return false;
  uint8_t* ip = Packet.L4 + 8;
  const uint32_t held = Packet.L4Available - 8;
  const uint32_t hl = uint32_t(ip[0] & 0x0F) * 4;
  // Only the embedded header has to be whole. Its stated total length is not compared with the
  // bytes held, since an error normally quotes just the start of the packet.
  if ((ip[0] >> 4) != 4 || hl < 20 || hl > held)
    return false;
  Embedded.IP = ip;
  Embedded.HeaderLength = hl;
  Embedded.Protocol = ip[9];
  if ((ReadBE16(ip + 6) & 0x1FFF) == 0 && held > hl)
  {
    Embedded.L4 = ip + hl;
    Embedded.L4Available = held - hl;
  }
  return true;
}

void BuildEmbeddedFlowKey(const TEmbeddedPacket& Embedded, uint32_t BytesHeld, uint16_t Segment,
                          TFlowKey& Key)
{
  BuildFlowKey(Embedded.IP, Embedded.L4, Key, Segment, BytesHeld);
}

bool KeyHasPort(const TFlowKey& Key)
{
  if (Key.Protocol == ProtoTCP || Key.Protocol == ProtoUDP)
    return true;
  if (Key.Protocol != ProtoICMP)
    return false;
  // Copied as bytes, so the type comes first on either byte order. Error types answer false, as
  // their header has no identifier.
  uint8_t typeCode[2];
  std::memcpy(typeCode, &Key.SourcePort, 2);
  return IsICMPQueryType(typeCode[0]);
}

void SwapKeyQueryType(TFlowKey& Key)
{
  if (Key.Protocol != ProtoICMP)
    return;
  uint8_t typeCode[2];
  std::memcpy(typeCode, &Key.SourcePort, 2);
  typeCode[0] = SwapICMPQueryType(typeCode[0]);
  std::memcpy(&Key.SourcePort, typeCode, 2);
}

uint16_t KeyPort(const TFlowKey& Key, bool Source)
{
  // Source makes no difference for ICMP: SourcePort holds type and code there and must not be
  // taken for a port.
  if (Key.Protocol == ProtoICMP)
    return Key.DestinationPort;
  return Source ? Key.SourcePort : Key.DestinationPort;
}

void SetKeyPort(TFlowKey& Key, bool Source, uint16_t Port)
{
  if (Key.Protocol == ProtoICMP || !Source)
    Key.DestinationPort = Port;
  else
    Key.SourcePort = Port;
}

uint32_t KeyAddress(const TFlowKey& Key, bool Source)
{
  uint32_t a;
  std::memcpy(&a, (Source ? Key.SourceAddress : Key.DestinationAddress) + 12, 4);
  return a;
}

void SetKeyAddress(TFlowKey& Key, bool Source, uint32_t Address)
{
  std::memcpy((Source ? Key.SourceAddress : Key.DestinationAddress) + 12, &Address, 4);
}

void RewriteEndpoint(TNATPacket& Packet, bool Source, uint32_t Address, uint16_t Port, bool WithPort)
{
  TChecksumDelta header;
  TChecksumDelta transport;
  const bool tcp = Packet.Protocol == ProtoTCP;
  const bool udp = Packet.Protocol == ProtoUDP;
  // The TCP and UDP checksums cover a pseudo-header with both addresses, so the address change
  // counts there too. ICMP has no pseudo-header, and its checksum follows the identifier alone.
  PutAddress(Packet.IP + (Source ? 12 : 16), Address, &header, tcp || udp ? &transport : nullptr);
  uint8_t* checksum = nullptr;
  if ((tcp || udp) && Packet.L4Available >= 4)
  {
    if (WithPort)
      PutWord(Packet.L4 + (Source ? 0 : 2), PortValue(Port), &transport);
    // The TCP checksum ends at byte 18 of its header and the UDP one at byte 8. With fewer bytes
    // held the pointer stays null and no checksum is touched.
    if (tcp && Packet.L4Available >= 18)
      checksum = Packet.L4 + 16;
    else if (udp && Packet.L4Available >= 8)
      checksum = Packet.L4 + 6;
  }
  else if (IsICMPQuery(Packet))
  {
    if (WithPort)
      PutWord(Packet.L4 + 4, PortValue(Port), &transport);
    checksum = Packet.L4 + 2;
  }
  if (!Packet.Whole())
    return;
  if (checksum != nullptr)
    ApplyDelta(checksum, transport, udp);
  ApplyDelta(Packet.IP + 10, header, false);
}

void RewriteICMPError(TNATPacket& Packet, TEmbeddedPacket& Embedded, bool OuterSource, bool EmbeddedSource,
                      uint32_t Address, uint16_t Port)
{
  TChecksumDelta outerHeader;
  TChecksumDelta icmp;
  TChecksumDelta innerHeader;
  TChecksumDelta innerTransport;
  const bool tcp = Embedded.Protocol == ProtoTCP;
  const bool udp = Embedded.Protocol == ProtoUDP;
  // The outer ICMP checksum covers the whole embedded packet, so a word changed in there is
  // counted in icmp as well as in the embedded packet's own deltas.
  PutAddress(Embedded.IP + (EmbeddedSource ? 12 : 16), Address, &innerHeader, &icmp,
             tcp || udp ? &innerTransport : nullptr);
  // RFC 792 promises the first 8 transport bytes: the ports, or the ICMP
  // type, code, checksum and identifier.
  uint8_t* innerChecksum = nullptr;
  if ((tcp || udp) && Embedded.L4Available >= 8)
  {
    PutWord(Embedded.L4 + (EmbeddedSource ? 0 : 2), PortValue(Port), &innerTransport, &icmp);
    // The UDP checksum lies within the first 8 bytes. The TCP one starts at byte 16 and is often
    // cut off; the port change then shows only in icmp.
    if (udp)
      innerChecksum = Embedded.L4 + 6;
    else if (Embedded.L4Available >= 18)
      innerChecksum = Embedded.L4 + 16;
  }
  else if (IsQueryEmbedded(Embedded) && Embedded.L4Available >= 8)
  {
    PutWord(Embedded.L4 + 4, PortValue(Port), &innerTransport, &icmp);
    innerChecksum = Embedded.L4 + 2;
  }
  if (innerChecksum != nullptr)
    ApplyDelta(innerChecksum, innerTransport, udp, &icmp);
  // The embedded checksums are themselves data under the ICMP checksum, so their changes go into
  // icmp. Both must be folded before icmp is applied below.
  ApplyDelta(Embedded.IP + 10, innerHeader, false, &icmp);
  PutAddress(Packet.IP + (OuterSource ? 12 : 16), Address, &outerHeader);
  if (Packet.Whole())
    ApplyDelta(Packet.L4 + 2, icmp, false);
  // ParseNATPacket accepts only a header that is held whole, so this checksum can follow even when
  // the error's end is missing.
  ApplyDelta(Packet.IP + 10, outerHeader, false);
}

} // namespace corvalin
