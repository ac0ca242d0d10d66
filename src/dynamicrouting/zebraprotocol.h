// The numbers of the zebra protocol, version 3, as the routing daemons speak
// it on their loopback connections: the 8-byte header, the commands and the
// flag bits of the route messages. Every multi-byte field is big-endian;
// addresses and prefixes travel in network order.
#pragma once

#include <cstdint>

namespace corvalin
{

// Header: total length (2), marker (1), version (1), VRF id (2), command (2).
inline constexpr int32_t ZebraHeaderSize = 8;
inline constexpr uint8_t ZebraHeaderMarker = 255;
inline constexpr uint8_t ZebraVersion = 3;
// The largest message a daemon may send; a longer length field ends the
// connection, since the receive buffer cannot hold the message.
inline constexpr int32_t ZebraMaxMessageSize = 4096;

enum TZebraCommand : uint16_t
{
  zcInterfaceAdd = 1, // from a daemon: the interface request
  zcInterfaceDelete = 2,
  zcInterfaceAddressAdd = 3,
  zcInterfaceAddressDelete = 4,
  zcInterfaceUp = 5,
  zcInterfaceDown = 6,
  zcIPv4RouteAdd = 7,
  zcIPv4RouteDelete = 8,
  zcIPv6RouteAdd = 9,
  zcIPv6RouteDelete = 10,
  zcRedistributeAdd = 11,
  zcRedistributeDelete = 12,
  zcRouterIDAdd = 20,
  zcRouterIDDelete = 21,
  zcRouterIDUpdate = 22,
  zcHello = 23,
};

// Message flags of the route messages.
inline constexpr uint8_t ZebraMessageNextHop = 0x01;
inline constexpr uint8_t ZebraMessageInterfaceIndex = 0x02;
inline constexpr uint8_t ZebraMessageDistance = 0x04;
inline constexpr uint8_t ZebraMessageMetric = 0x08;
inline constexpr uint8_t ZebraMessageTrailer = 0x10;

// Next-hop kinds inside a daemon's route add.
enum TZebraNextHopType : uint8_t
{
  znInterfaceIndex = 1,
  znInterfaceName = 2,
  znIPv4 = 3,
  znIPv4InterfaceIndex = 4,
  znIPv6 = 6,
};

// Address families of the address and router id messages and of a route's
// Family field (0: the daemon's route carried no next hops).
inline constexpr uint8_t ZebraFamilyIPv4 = 2;
inline constexpr uint8_t ZebraFamilyIPv6 = 10;

// What the interface messages say of every interface the appliance announces.
inline constexpr uint8_t ZebraInterfaceStatus = 5;
inline constexpr uint64_t ZebraInterfaceFlags = 0x11043; // up, broadcast, running, multicast, lower up
inline constexpr uint32_t ZebraLinkLayerEthernet = 1;
inline constexpr int32_t ZebraInterfaceNameSize = 20;

// Fixed fields of the route deletes sent to a daemon.
inline constexpr uint8_t ZebraDeleteZebraFlags = 16;
inline constexpr uint32_t ZebraDeleteInterfaceIndex = 2;

} // namespace corvalin
