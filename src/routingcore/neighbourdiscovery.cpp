/*
 * Builds the neighbour discovery frames sent on the LAN and parses the ones received there. A
 * builder first has WriteNDHeaders lay down the link and IPv6 headers, then clears and fills the
 * ICMPv6 message at the offset it returns, and calls Seal last because the checksum covers the
 * finished message. ReadNDMessage runs the same checksum over received bytes before it reads any
 * address or option. No state is kept between calls, and the caller owns Frame, which
 * MaxNDFrameLength bytes are enough for.
 */
#include "routingcore/neighbourdiscovery.h"

#include "foundation/internetchecksum.h"

#include <cstring>

namespace corvalin
{

namespace
{

constexpr uint8_t ICMPv6 = 58;
constexpr uint8_t NDHopLimit = 255;
constexpr uint8_t OptionSourceLinkAddress = 1;
constexpr uint8_t OptionTargetLinkAddress = 2;
constexpr uint8_t OptionPrefixInformation = 3;
constexpr uint8_t OptionMTU = 5;

void Put16(uint8_t* To, uint16_t Value)
{
  To[0] = uint8_t(Value >> 8);
  To[1] = uint8_t(Value);
}

void Put32(uint8_t* To, uint32_t Value)
{
  Put16(To, uint16_t(Value >> 16));
  Put16(To + 2, uint16_t(Value));
}

void PutLinkOption(uint8_t* To, uint8_t Type, const TMACAddress& MAC)
{
  To[0] = Type;
  // Option lengths count units of 8 bytes: 2 bytes of type and length plus the 6 of the MAC make
  // one unit.
  To[1] = 1;
  std::memcpy(To + 2, MAC.Bytes, 6);
}

// The checksum field is part of what is summed, so it must be zero first. ICMPv6Checksum returns
// the value as it lies in memory, hence the plain copy; Put16 would swap its bytes on a
// little-endian machine.
void Seal(uint8_t* Message, uint32_t Length, const TIPv4orV6Address& Source,
          const TIPv4orV6Address& Destination)
{
  Message[2] = Message[3] = 0;
  const uint16_t sum = ICMPv6Checksum(Source.Bytes, Destination.Bytes, Message, Length);
  std::memcpy(Message + 2, &sum, 2);
}

// Solicitations and advertisements: type, flags, target, one link-layer
// option with the sender's MAC.
uint32_t BuildTargetMessage(uint8_t* Frame, uint16_t VLAN, const TMACAddress& OwnMAC,
                            const TMACAddress& DestinationMAC, const TIPv4orV6Address& Source,
                            const TIPv4orV6Address& Destination, uint8_t Type, uint8_t Flags,
                            const TIPv4orV6Address& Target, uint8_t Option)
{
  const uint32_t offset =
      WriteNDHeaders(Frame, DestinationMAC, OwnMAC, VLAN, Source, Destination, NDMessageLength);
  uint8_t* m = Frame + offset;
  // Frame may hold old bytes; clearing leaves the code and the reserved bytes 5 to 7 at zero
  // without writing them one by one.
  std::memset(m, 0, NDMessageLength);
  m[0] = Type;
  m[4] = Flags;
  std::memcpy(m + 8, Target.Bytes, 16);
  PutLinkOption(m + 24, Option, OwnMAC);
  Seal(m, NDMessageLength, Source, Destination);
  return offset + NDMessageLength;
}

// The caller must have checked that 8 bytes are readable at Option. MAC is left untouched when the
// answer is false.
bool ReadLinkOption(const uint8_t* Option, uint8_t Type, TMACAddress& MAC)
{
  if (Option[0] != Type || Option[1] != 1)
    return false;
  std::memcpy(MAC.Bytes, Option + 2, 6);
  return true;
}

} // namespace

// Serves both directions: with the checksum field zeroed the result is the value to store, and
// with a received checksum left in place an intact message gives 0.
uint16_t ICMPv6Checksum(const uint8_t* Source, const uint8_t* Destination, const uint8_t* Message,
                        uint32_t Length)
{
  uint8_t pseudo[40];
  std::memcpy(pseudo, Source, 16);
  std::memcpy(pseudo + 16, Destination, 16);
  Put32(pseudo + 32, Length);
  pseudo[36] = pseudo[37] = pseudo[38] = 0;
  pseudo[39] = ICMPv6;
  // The pseudo-header's sum, unfolded again, starts the message's.
  const uint16_t pseudoSum = uint16_t(~InternetChecksum(pseudo, sizeof pseudo, 0));
  return InternetChecksum(Message, int32_t(Length), pseudoSum);
}

uint32_t WriteNDHeaders(uint8_t* Frame, const TMACAddress& Destination, const TMACAddress& Source,
                        uint16_t VLAN, const TIPv4orV6Address& SourceIP,
                        const TIPv4orV6Address& DestinationIP, uint32_t MessageLength)
{
  std::memcpy(Frame, Destination.Bytes, 6);
  std::memcpy(Frame + 6, Source.Bytes, 6);
  uint8_t* ip = Frame + 14;
  if (VLAN != 0)
  {
    Put16(Frame + 12, 0x8100);
    // Only the 12-bit VLAN ID goes into the tag; the priority bits stay 0.
    Put16(Frame + 14, uint16_t(VLAN & 0x0FFF));
    ip = Frame + 18;
  }
  // The EtherType sits directly in front of the IP header in both layouts, at byte 12 untagged and
  // at byte 16 behind a tag.
  Put16(ip - 2, 0x86DD);
  std::memset(ip, 0, 8);
  // Version 6 in the upper half of the byte; traffic class and flow label stay 0 from the memset.
  ip[0] = 0x60;
  Put16(ip + 4, uint16_t(MessageLength));
  ip[6] = ICMPv6;
  ip[7] = NDHopLimit;
  std::memcpy(ip + 8, SourceIP.Bytes, 16);
  std::memcpy(ip + 24, DestinationIP.Bytes, 16);
  return uint32_t(ip - Frame) + 40;
}

// Only the last three bytes of Target enter the result. A target ending in 12 34 56 gives a group
// address ending in 01 FF 12 34 56 and the MAC 33 33 FF 12 34 56.
void SolicitedNodeAddress(const TIPv4orV6Address& Target, TIPv4orV6Address& Address, TMACAddress& MAC)
{
  static constexpr uint8_t prefix[13] = {0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0xFF};
  std::memcpy(Address.Bytes, prefix, 13);
  std::memcpy(Address.Bytes + 13, Target.Bytes + 13, 3);
  MAC.Bytes[0] = MAC.Bytes[1] = 0x33;
  MAC.Bytes[2] = 0xFF;
  std::memcpy(MAC.Bytes + 3, Target.Bytes + 13, 3);
}

uint32_t BuildNeighborSolicitation(uint8_t* Frame, uint16_t VLAN, const TMACAddress& OwnMAC,
                                   const TIPv4orV6Address& OwnAddress, const TIPv4orV6Address& Target)
{
  TIPv4orV6Address group;
  TMACAddress groupMAC;
  SolicitedNodeAddress(Target, group, groupMAC);
  return BuildTargetMessage(Frame, VLAN, OwnMAC, groupMAC, OwnAddress, group, ICMPv6NeighborSolicitation, 0,
                            Target, OptionSourceLinkAddress);
}

uint32_t BuildNeighborAdvertisement(uint8_t* Frame, uint16_t VLAN, const TMACAddress& OwnMAC,
                                    const TIPv4orV6Address& Target, const TMACAddress& DestinationMAC,
                                    const TIPv4orV6Address& Destination, uint8_t Flags)
{
  // Target is passed twice: as the IPv6 source and as the address being advertised.
  return BuildTargetMessage(Frame, VLAN, OwnMAC, DestinationMAC, Target, Destination,
                            ICMPv6NeighborAdvertisement, Flags, Target, OptionTargetLinkAddress);
}

uint32_t BuildRouterAdvertisement(uint8_t* Frame, uint16_t VLAN, const TMACAddress& OwnMAC,
                                  const TMACAddress& DestinationMAC, const TIPv4orV6Address& Destination,
                                  const TRAPrefix* Prefixes, uint32_t Count)
{
  // Prefixes beyond the limit are left out silently. (1500 - 40 - 32) / 32 gives 44, so the
  // message is at most 32 + 44 * 32 = 1440 bytes.
  if (Count > MaxRAPrefixes)
    Count = MaxRAPrefixes;
  const uint32_t length = RAHeaderLength + Count * RAPrefixLength;
  TIPv4orV6Address source;
  // Hosts accept router advertisements only from a link-local source, so it is derived from
  // OwnMAC.
  MACToLinkLocalIPv6(source, OwnMAC);
  const uint32_t offset = WriteNDHeaders(Frame, DestinationMAC, OwnMAC, VLAN, source, Destination, length);
  uint8_t* m = Frame + offset;
  std::memset(m, 0, length);
  m[0] = ICMPv6RouterAdvertisement;
  m[4] = 255;         // current hop limit
  Put16(m + 6, 3600); // router lifetime; reachable time and retransmission timer stay 0
  PutLinkOption(m + 16, OptionSourceLinkAddress, OwnMAC);
  m[24] = OptionMTU;
  m[25] = 1;
  // The MTU value follows two reserved bytes of its option, which starts at 24, hence 28.
  Put32(m + 28, 1500);
  for (uint32_t i = 0; i < Count; ++i)
  {
    uint8_t* p = m + RAHeaderLength + i * RAPrefixLength;
    p[0] = OptionPrefixInformation;
    // 4 units of 8 bytes, which must stay equal to RAPrefixLength, the step between options.
    p[1] = 4;
    p[2] = Prefixes[i].Length;
    p[3] = 0xC0; // on-link and autonomous
    // Valid and then preferred lifetime, in seconds.
    Put32(p + 4, 300);
    Put32(p + 8, 300);
    std::memcpy(p + 16, Prefixes[i].Prefix.Bytes, 16);
  }
  Seal(m, length, source, Destination);
  return offset + length;
}

TNDRead ReadNDMessage(const uint8_t* IPv6Header, const uint8_t* Message, uint32_t Length, TNDMessage& Out)
{
  if (Length < 4)
    return ndNotDiscovery;
  // The type is judged before anything else, so other ICMPv6 messages go back to the caller even
  // when their checksum is wrong.
  const uint8_t type = Message[0];
  if (type != ICMPv6RouterSolicitation && type != ICMPv6NeighborSolicitation &&
      type != ICMPv6NeighborAdvertisement)
    return ndNotDiscovery;
  if (IPv6Header[7] != NDHopLimit || Message[1] != 0 ||
      ICMPv6Checksum(IPv6Header + 8, IPv6Header + 24, Message, Length) != 0)
    return ndIgnored;
  // Clears what an earlier message left in the record. A later ndIgnored can leave it partly
  // filled, so it counts only with ndMessage.
  Out = TNDMessage{};
  Out.Type = type;
  std::memcpy(Out.Source.Bytes, IPv6Header + 8, 16);
  switch (type)
  {
  case ICMPv6RouterSolicitation:
    // Options start at byte 8 here, and only the first one is looked at; a solicitation without
    // the sender's MAC in it is ignored.
    if (Length < 16 || !ReadLinkOption(Message + 8, OptionSourceLinkAddress, Out.LinkAddress))
      return ndIgnored;
    Out.HasLinkAddress = true;
    return ndMessage;
  case ICMPv6NeighborSolicitation:
    if (Length < 24)
      return ndIgnored;
    std::memcpy(Out.Target.Bytes, Message + 8, 16);
    // This option may be missing and the message still counts. The length test has to come first,
    // as it keeps the read inside the message.
    Out.HasLinkAddress =
        Length >= 32 && ReadLinkOption(Message + 24, OptionSourceLinkAddress, Out.LinkAddress);
    return ndMessage;
  default: // advertisement
    if (Length < 32)
      return ndIgnored;
    std::memcpy(Out.Target.Bytes, Message + 8, 16);
    // The options follow the target, each a multiple of 8 bytes long.
    for (uint32_t at = 24; at + 8 <= Length;)
    {
      const uint32_t size = uint32_t(Message[at + 1]) * 8;
      // A size of 0 would never advance the loop, and an option must end within the message. With
      // Length 40 and an option at 24, 16 bytes remain: 2 units fit, 3 units end the search.
      if (size == 0 || size > Length - at)
        break;
      if (ReadLinkOption(Message + at, OptionTargetLinkAddress, Out.LinkAddress))
      {
        Out.HasLinkAddress = true;
        return ndMessage;
      }
      at += size;
    }
    return ndIgnored;
  }
}

} // namespace corvalin
