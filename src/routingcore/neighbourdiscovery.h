// IPv6 neighbour discovery on the LAN (RFC 4861): the frames the LAN's IPv6
// resolver sends and the reading of the discovery messages it receives.
//
// Frames: Ethernet (14 bytes, or 18 with the 802.1Q tag), IPv6 header with
// next header 58 and hop limit 255, then the ICMPv6 message with its
// checksum over the IPv6 pseudo-header:
//   Neighbor Solicitation  135: target, source link-layer option; 32 bytes
//   Neighbor Advertisement 136: flags, target, target link-layer option; 32
//   Router Advertisement   134: hop limit 255, lifetime 3600, source
//     link-layer option, MTU 1500 option, one prefix option per prefix; 32 +
//     32 x prefixes bytes
//
// Received messages come from the LAN and are untrusted: the reader stays
// inside the message and takes a discovery message only when it arrived
// with hop limit 255 (it cannot have been routed), code 0 and a right
// checksum.
#pragma once

#include "foundation/ipaddress.h"

#include <cstdint>

namespace corvalin
{

inline constexpr uint8_t ICMPv6RouterSolicitation = 133;
inline constexpr uint8_t ICMPv6RouterAdvertisement = 134;
inline constexpr uint8_t ICMPv6NeighborSolicitation = 135;
inline constexpr uint8_t ICMPv6NeighborAdvertisement = 136;

inline constexpr uint32_t NDMessageLength = 32; // solicitation and advertisement
inline constexpr uint32_t RAHeaderLength = 32;  // without prefixes
inline constexpr uint32_t RAPrefixLength = 32;
// Prefixes in one advertisement so that its IPv6 packet fits 1500 bytes.
inline constexpr uint32_t MaxRAPrefixes = (1500 - 40 - RAHeaderLength) / RAPrefixLength;
// The longest frame built here: a tagged advertisement with every prefix.
inline constexpr uint32_t MaxNDFrameLength = 18 + 40 + RAHeaderLength + MaxRAPrefixes * RAPrefixLength;

// Advertisement flags (byte 4 of a Neighbor Advertisement).
inline constexpr uint8_t NAFlagRouter = 0x80;
inline constexpr uint8_t NAFlagSolicited = 0x40;
inline constexpr uint8_t NAFlagOverride = 0x20;

// The ICMPv6 checksum, as it lies in memory, of the message of Length bytes
// (checksum field included as it is) between Source and Destination.
uint16_t ICMPv6Checksum(const uint8_t* Source, const uint8_t* Destination, const uint8_t* Message,
                        uint32_t Length);

// The link-layer part of every frame the resolver sends: Ethernet (and the
// tag when VLAN is not 0) and the IPv6 header for an ICMPv6 message of
// MessageLength bytes. Returns the offset of the message (54 or 58).
uint32_t WriteNDHeaders(uint8_t* Frame, const TMACAddress& Destination, const TMACAddress& Source,
                        uint16_t VLAN, const TIPv4orV6Address& SourceIP,
                        const TIPv4orV6Address& DestinationIP, uint32_t MessageLength);

// Each builds a whole frame into Frame and returns its length.
uint32_t BuildNeighborSolicitation(uint8_t* Frame, uint16_t VLAN, const TMACAddress& OwnMAC,
                                   const TIPv4orV6Address& OwnAddress, const TIPv4orV6Address& Target);
uint32_t BuildNeighborAdvertisement(uint8_t* Frame, uint16_t VLAN, const TMACAddress& OwnMAC,
                                    const TIPv4orV6Address& Target, const TMACAddress& DestinationMAC,
                                    const TIPv4orV6Address& Destination, uint8_t Flags);

struct TRAPrefix
{
  TIPv4orV6Address Prefix;
  uint8_t Length;
};

// Count at most MaxRAPrefixes.
uint32_t BuildRouterAdvertisement(uint8_t* Frame, uint16_t VLAN, const TMACAddress& OwnMAC,
                                  const TMACAddress& DestinationMAC, const TIPv4orV6Address& Destination,
                                  const TRAPrefix* Prefixes, uint32_t Count);

// The solicited-node multicast address of Target and its Ethernet group.
void SolicitedNodeAddress(const TIPv4orV6Address& Target, TIPv4orV6Address& Address, TMACAddress& MAC);

enum TNDRead : int32_t
{
  ndNotDiscovery = 0, // another ICMPv6 type: the routing core handles it
  ndIgnored = 1,      // a discovery message that is malformed or was routed: consumed, nothing done
  ndMessage = 2,      // a message worth acting on; the record is filled
};

struct TNDMessage
{
  uint8_t Type = 0;
  TIPv4orV6Address Source{};
  TIPv4orV6Address Target{}; // solicitations and advertisements
  bool HasLinkAddress = false;
  TMACAddress LinkAddress{}; // source (133, 135) or target (136) link-layer option
};

// IPv6Header: the packet's fixed header (40 bytes); Message: its ICMPv6
// message of Length bytes, all of them inside the caller's buffer.
TNDRead ReadNDMessage(const uint8_t* IPv6Header, const uint8_t* Message, uint32_t Length, TNDMessage& Out);

} // namespace corvalin
