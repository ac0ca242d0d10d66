/*
 * Replaces IPv4, UDP and TCP headers with the differences from a per-flow context and rebuilds
 * them from the same context on the other side. StartContext fills both contexts from the first
 * plain header; after that each compressed packet also updates them, so a skipped or reordered
 * packet would make them drift apart. The optional fields carry no tags beyond their flag bits, so
 * CompressIPv4Header and UncompressIPv4Header have to walk them in the same order. Neither moves
 * the payload: they write in front of it and report the new start in NewL3Offset.
 */
#include "bonding/ipv4headercompression.h"

#include "foundation/internetchecksum.h"

#include <cstring>

namespace corvalin
{

namespace
{

constexpr uint8_t WireIPv4 = 0, WireUDP = 1, WireTCP = 2;
constexpr uint8_t hfTOS = 0x08, hfTotalLength = 0x10, hfIdentification = 0x20, hfTTL = 0x40, hfDF = 0x80;
constexpr uint8_t tfSequence = 0x10, tfAcknowledgement = 0x20, tfFlags = 0x40, tfWindow = 0x80;
constexpr uint8_t TCPUrgent = 0x20;
// IPv4 header offsets.
constexpr uint32_t ipTOS = 1, ipTotalLength = 2, ipIdentification = 4, ipFragment = 6, ipTTL = 8,
                   ipProtocol = 9, ipAddresses = 12;
// TCP header offsets.
constexpr uint32_t tcpSequence = 4, tcpAcknowledgement = 8, tcpDataOffset = 12, tcpFlags = 13, tcpWindow = 14,
                   tcpUrgent = 18;

// These helpers work byte by byte in network order, so packet pointers need no alignment.
uint16_t Get16(const uint8_t* P)
{
  return uint16_t(P[0] << 8 | P[1]);
}
uint32_t Get32(const uint8_t* P)
{
  return uint32_t(Get16(P)) << 16 | Get16(P + 2);
}
void Put16(uint8_t* P, uint32_t V)
{
  P[0] = uint8_t(V >> 8);
  P[1] = uint8_t(V);
}
void Put32(uint8_t* P, uint32_t V)
{
  Put16(P, V >> 16);
  Put16(P + 2, V);
}

bool Qualifies(const uint8_t* IP)
{
  // 0x45 means version 4 with a 20-byte header, so IP options are excluded. The fragment word may
  // hold DF or nothing; a fragment of a larger datagram fails.
  return IP[0] == 0x45 && (Get16(IP + ipFragment) == 0x4000 || Get16(IP + ipFragment) == 0);
}

// The caller must have checked that 20 bytes are present. The largest result is 15 * 4 = 60, the
// size of the context's L4.
uint32_t TCPHeaderLength(const uint8_t* TCP)
{
  return uint32_t(TCP[tcpDataOffset] >> 4) * 4;
}

// Starts a context from a plain header; false when the flow never compresses.
bool StartContext(const uint8_t* Data, uint32_t DataLength, uint32_t L3Offset, TIPv4HeaderContext& Context)
{
  // Cleared first, so a failed start leaves hcNone and later packets of the flow are refused.
  Context = TIPv4HeaderContext{};
  if (uint64_t(L3Offset) + 20 > DataLength || !Qualifies(Data + L3Offset))
    return false;
  const uint8_t* IP = Data + L3Offset;
  const uint32_t Room = DataLength - L3Offset - 20;
  std::memcpy(Context.IPv4, IP, 20);
  // A TCP packet with a truncated header matches none of the three branches and keeps hcNone.
  if (IP[ipProtocol] == 6 && Room >= 20 && TCPHeaderLength(IP + 20) >= 20 && TCPHeaderLength(IP + 20) <= Room)
  {
    Context.Mode = hcIPv4TCP;
    std::memcpy(Context.L4, IP + 20, TCPHeaderLength(IP + 20));
  }
  else if (IP[ipProtocol] == 17 && Room >= 8)
  {
    Context.Mode = hcIPv4UDP;
    std::memcpy(Context.L4, IP + 20, 8);
  }
  else if (IP[ipProtocol] != 6 && IP[ipProtocol] != 17)
    Context.Mode = hcIPv4;
  return Context.Mode != hcNone;
}

struct TWriter
{
  // The longest output is 64 bytes: 10 for both flag bytes and the IPv4 fields, 14 for the TCP
  // fields and 40 for options.
  uint8_t Bytes[80];
  uint32_t Length = 0;
  void Byte(uint32_t B) { Bytes[Length++] = uint8_t(B); }
  // Low groups go first, with the top bit marking that more follow: 300 becomes 0xAC 0x02. A
  // 16-bit value takes up to 3 bytes, a 32-bit value up to 5.
  void Delta(uint32_t V)
  {
    while (V >= 0x80)
    {
      Byte((V & 0x7F) | 0x80);
      V >>= 7;
    }
    Byte(V);
  }
};

struct TReader
{
  const uint8_t* Bytes;
  uint32_t Length;
  uint32_t Pos = 0;
  bool Failed = false;
  uint32_t Byte()
  {
    // Reading past the end yields 0 and sets Failed, so the caller can parse on and check once at
    // the end.
    if (Pos >= Length)
    {
      Failed = true;
      return 0;
    }
    return Bytes[Pos++];
  }
  // At most MaxBytes groups of 7 bits; a longer number is corrupt.
  uint32_t Delta(uint32_t MaxBytes)
  {
    uint32_t V = 0;
    for (uint32_t I = 0; I < MaxBytes; ++I)
    {
      const uint32_t B = Byte();
      V |= (B & 0x7F) << (7 * I);
      if (!(B & 0x80))
        return V;
    }
    Failed = true;
    return 0;
  }
};

// A 16-bit field: sends the delta when it changed and takes the new value.
void Field16(TWriter& W, uint8_t& Flags, uint8_t Bit, uint8_t* Stored, const uint8_t* Now)
{
  if (Get16(Stored) == Get16(Now))
    return;
  Flags |= Bit;
  // The difference wraps at 16 bits: from 65535 to 2 sends 3. Stored is not written here; the
  // caller copies the whole header afterwards.
  W.Delta(uint16_t(Get16(Now) - Get16(Stored)));
}

void Byte8(TWriter& W, uint8_t& Flags, uint8_t Bit, uint8_t Stored, uint8_t Now)
{
  if (Stored == Now)
    return;
  Flags |= Bit;
  W.Byte(Now);
}

// Sequence or acknowledgement number: a delta only when the step changed.
void Step32(TWriter& W, uint8_t& Flags, uint8_t Bit, uint8_t* Stored, uint32_t& Step, uint32_t Now)
{
  // The previous step serves as the prediction. After 1000 with step 500, 1500 costs no bytes; a
  // repeated 1500 then sends a step of 0.
  if (Get32(Stored) + Step != Now)
  {
    Flags |= Bit;
    Step = Now - Get32(Stored);
    W.Delta(Step);
  }
  Put32(Stored, Get32(Stored) + Step);
}

} // namespace

TCompressIPv4Result CompressIPv4Header(bool Initial, uint8_t* Data, uint32_t DataLength, uint32_t L3Offset,
                                       TIPv4HeaderContext& Context, uint32_t& NewL3Offset)
{
  NewL3Offset = L3Offset;
  if (Initial)
    return StartContext(Data, DataLength, L3Offset, Context) ? crContextStarted : crNotCompressible;
  // From here on every refusal comes before the first write to Context, so an uncompressed packet
  // does not disturb it.
  if (Context.Mode == hcNone || uint64_t(L3Offset) + 20 > DataLength)
    return crNotCompressible;
  uint8_t* IP = Data + L3Offset;
  const uint32_t Room = DataLength - L3Offset - 20;
  // The receiver takes addresses and protocol from its context and knows
  // only DF of the fragment field: anything else goes uncompressed.
  if (IP[0] != Context.IPv4[0] || !Qualifies(IP) || IP[ipProtocol] != Context.IPv4[ipProtocol] ||
      std::memcmp(IP + ipAddresses, Context.IPv4 + ipAddresses, 8) != 0)
    return crNotCompressible;

  // Stays at WireIPv4 for TCP packets with urgent data or reserved bits. Their TCP header then
  // travels plain behind the compressed part, and neither side updates its L4 context.
  uint8_t Wire = WireIPv4;
  uint32_t Restored = 20;
  uint8_t* L4 = IP + 20;
  if (Context.Mode == hcIPv4TCP)
  {
    if (Room < 20 || TCPHeaderLength(L4) < 20 || TCPHeaderLength(L4) > Room ||
        std::memcmp(L4, Context.L4, 4) != 0)
      return crNotCompressible;
    if (Get16(L4 + tcpUrgent) == 0 && !(L4[tcpFlags] & TCPUrgent) && (L4[tcpDataOffset] & 0x0F) == 0)
    {
      Wire = WireTCP;
      Restored = 20 + TCPHeaderLength(L4);
    }
  }
  else if (Context.Mode == hcIPv4UDP)
  {
    // The receiver derives the UDP length as total length minus 20, so a packet with any other
    // length cannot be sent this way.
    if (Room < 8 || std::memcmp(L4, Context.L4, 4) != 0 ||
        Get16(L4 + 4) != uint16_t(Get16(IP + ipTotalLength) - 20))
      return crNotCompressible;
    Wire = WireUDP;
    Restored = 28;
  }

  TWriter W;
  W.Byte(0); // flags, filled in below
  uint8_t Flags = Wire;
  uint8_t TCPByte = 0;
  if (Wire == WireTCP)
    W.Byte(0);
  Byte8(W, Flags, hfTOS, Context.IPv4[ipTOS], IP[ipTOS]);
  Field16(W, Flags, hfTotalLength, Context.IPv4 + ipTotalLength, IP + ipTotalLength);
  Field16(W, Flags, hfIdentification, Context.IPv4 + ipIdentification, IP + ipIdentification);
  Byte8(W, Flags, hfTTL, Context.IPv4[ipTTL], IP[ipTTL]);
  if (Get16(IP + ipFragment) == 0x4000)
    Flags |= hfDF;
  // Has to follow the comparisons above, which need the previous header.
  std::memcpy(Context.IPv4, IP, 20);
  if (Wire == WireTCP)
  {
    uint8_t* C = Context.L4;
    const uint32_t Length = TCPHeaderLength(L4);
    TCPByte = uint8_t(Length / 4);
    Step32(W, TCPByte, tfSequence, C + tcpSequence, Context.TCPSequenceDelta, Get32(L4 + tcpSequence));
    Step32(W, TCPByte, tfAcknowledgement, C + tcpAcknowledgement, Context.TCPAcknowledgementDelta,
           Get32(L4 + tcpAcknowledgement));
    Byte8(W, TCPByte, tfFlags, C[tcpFlags], L4[tcpFlags]);
    Field16(W, TCPByte, tfWindow, C + tcpWindow, L4 + tcpWindow);
    std::memcpy(W.Bytes + W.Length, L4 + 20, Length - 20);
    W.Length += Length - 20;
    // Also stores the options and data offset; Step32 needed the old numbers until here.
    std::memcpy(C, L4, Length);
    W.Bytes[1] = TCPByte;
  }
  else if (Wire == WireUDP)
    std::memcpy(Context.L4, L4, 8);
  W.Bytes[0] = Flags;
  while (W.Length % 4 != 0)
    W.Byte(0);
  // The compressed form is shorter than what it replaces, so the start moves forward: offset 14,
  // 40 header bytes and 4 compressed ones give 50.
  NewL3Offset = L3Offset + Restored - W.Length;
  std::memcpy(Data + NewL3Offset, W.Bytes, W.Length);
  return crCompressed;
}

bool CompressedWithTransport(const uint8_t* CompressedHeader)
{
  const uint8_t Wire = CompressedHeader[0] & 7;
  return Wire == WireTCP || Wire == WireUDP;
}

bool UncompressIPv4Header(bool Initial, uint8_t* Data, uint32_t DataLength, uint32_t L3Offset,
                          TIPv4HeaderContext& Context, uint32_t& NewL3Offset, bool* TransportSummed)
{
  NewL3Offset = L3Offset;
  if (Initial)
  {
    StartContext(Data, DataLength, L3Offset, Context);
    return false;
  }
  if (Context.Mode == hcNone || L3Offset >= DataLength)
    return false;
  TReader R{Data + L3Offset, DataLength - L3Offset};
  const uint8_t Flags = uint8_t(R.Byte());
  const uint8_t Wire = Flags & 7;
  // The wire mode must be the one the context's protocol allows.
  if (Wire > WireTCP || (Wire == WireUDP && Context.Mode != hcIPv4UDP) ||
      (Wire == WireTCP && Context.Mode != hcIPv4TCP))
    return false;
  const uint8_t TCPByte = Wire == WireTCP ? uint8_t(R.Byte()) : 0;
  // Fewer than 5 words is no TCP header. The nibble's maximum of 15 gives 60 bytes, which just
  // fits L4.
  if (Wire == WireTCP && (TCPByte & 0x0F) < 5)
    return false;

  // Read into copies: a corrupt header leaves the context as it was.
  TIPv4HeaderContext C = Context;
  uint8_t* IP = C.IPv4;
  if (Flags & hfTOS)
    IP[ipTOS] = uint8_t(R.Byte());
  // Put16 keeps the low 16 bits, which undoes the sender's wrap: 5 + 65534 becomes 3.
  if (Flags & hfTotalLength)
    Put16(IP + ipTotalLength, Get16(IP + ipTotalLength) + R.Delta(3));
  if (Flags & hfIdentification)
    Put16(IP + ipIdentification, Get16(IP + ipIdentification) + R.Delta(3));
  if (Flags & hfTTL)
    IP[ipTTL] = uint8_t(R.Byte());
  Put16(IP + ipFragment, (Flags & hfDF) ? 0x4000 : 0);
  uint32_t Restored = 20;
  if (Wire == WireUDP)
  {
    Put16(C.L4 + 4, Get16(IP + ipTotalLength) - 20);
    Restored = 28;
  }
  else if (Wire == WireTCP)
  {
    uint8_t* L4 = C.L4;
    const uint32_t Length = uint32_t(TCPByte & 0x0F) * 4;
    // The low nibble can be cleared because the sender uses this mode only when it is zero.
    L4[tcpDataOffset] = uint8_t((TCPByte & 0x0F) << 4);
    if (TCPByte & tfSequence)
      C.TCPSequenceDelta = R.Delta(5);
    // The step is added whether or not it was sent, matching Step32 on the sending side.
    Put32(L4 + tcpSequence, Get32(L4 + tcpSequence) + C.TCPSequenceDelta);
    if (TCPByte & tfAcknowledgement)
      C.TCPAcknowledgementDelta = R.Delta(5);
    Put32(L4 + tcpAcknowledgement, Get32(L4 + tcpAcknowledgement) + C.TCPAcknowledgementDelta);
    if (TCPByte & tfFlags)
      L4[tcpFlags] = uint8_t(R.Byte());
    if (TCPByte & tfWindow)
      Put16(L4 + tcpWindow, Get16(L4 + tcpWindow) + R.Delta(3));
    // Wire mode 2 is only used without urgent data.
    Put16(L4 + tcpUrgent, 0);
    for (uint32_t I = 20; I < Length; ++I)
      L4[I] = uint8_t(R.Byte());
    Restored = 20 + Length;
  }
  // Skips the sender's padding: 5 bytes read means 8 occupied.
  const uint32_t Compressed = (R.Pos + 3) & ~3u;
  // The last condition requires enough room in front of the payload; otherwise the restored header
  // would begin before Data.
  if (R.Failed || uint64_t(L3Offset) + Compressed > DataLength || L3Offset + Compressed < Restored)
    return false;
  // The context advances only once all checks have passed.
  Context = C;
  NewL3Offset = L3Offset + Compressed - Restored;
  uint8_t* Out = Data + NewL3Offset;
  std::memcpy(Out, C.IPv4, 20);
  std::memcpy(Out + 20, C.L4, Restored - 20);
  // Checksums: the header's always; the transport's when the whole datagram
  // lies in the buffer (otherwise the caller's pending flags cover it).
  const uint32_t Total = Get16(Out + ipTotalLength);
  const bool Whole = Total >= Restored && uint64_t(NewL3Offset) + Total <= DataLength;
  // Computed in the packet, not in the context, whose old checksum bytes are neither sent nor
  // compared.
  UpdatePacketChecksums(Out, true, Whole);
  if (TransportSummed != nullptr)
    *TransportSummed = Whole;
  return true;
}

} // namespace corvalin
