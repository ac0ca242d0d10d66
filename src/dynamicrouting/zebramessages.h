// The zebra messages, built into a TZebraStream (header, body, length): the
// ones the appliance sends to its routing daemons, field by field as the
// daemons read them, and the ones a daemon sends, for the tests, the load
// tool and the fuzz corpus that play a daemon.
#pragma once

#include "dynamicrouting/zebraroute.h"
#include "dynamicrouting/zebrastream.h"
#include "foundation/ipaddress.h"

#include <cstdint>
#include <string>
#include <vector>

namespace corvalin
{

// One interface as the interface add and delete messages carry it.
struct TZebraInterface
{
  std::string Name; // cut to 20 bytes, padded with zero bytes
  int32_t Index = 0;
  uint32_t Flags = 0;
  uint32_t Metric = 0;
  int32_t MTU = 0;
  uint32_t Bandwidth = 0;
  TMACAddress HardwareAddress{};
};

// Interface add (1) or delete (2): name, index, status 5, the flags of an
// interface that is up, MTU twice, Ethernet with its hardware address.
void WriteInterfaceMessage(TZebraStream& Stream, uint16_t Command, const TZebraInterface& Interface);
// Interface address add (3) or delete (4); Family 2 sends the last four
// bytes of the addresses, 10 all sixteen.
void WriteInterfaceAddressMessage(TZebraStream& Stream, uint16_t Command, int32_t Index, uint8_t Family,
                                  const TIPv4orV6Address& Address, int32_t PrefixLength,
                                  const TIPv4orV6Address& Destination);
// Only routes of family 2 or 10 with a prefix length that fits the family
// can be sent.
bool IsSendableZebraRoute(const TZebraRoute& Route);
// Route add (7 or 9) and route delete (8 or 10) to a daemon; false (and an
// empty stream) for a route that cannot be sent.
bool WriteRouteAddMessage(TZebraStream& Stream, const TZebraRoute& Route);
bool WriteRouteDeleteMessage(TZebraStream& Stream, const TZebraRoute& Route);
// Router id update (22); RouterID in network order.
void WriteRouterIDUpdate(TZebraStream& Stream, uint32_t RouterID);

// A daemon's side.
struct TZebraNextHop
{
  uint8_t Type = 0; // TZebraNextHopType
  TIPv4orV6Address Gateway{};
  uint32_t InterfaceIndex = 0;
  std::string InterfaceName;
};

struct TZebraDaemonRoute
{
  bool IPv6 = false;
  uint8_t RouteType = 0;
  uint8_t ZebraFlags = 0;
  uint8_t MessageFlags = 0; // the next hops, distance and metric go out only with their flag
  uint16_t SAFI = 1;
  uint8_t PrefixLength = 0;
  TIPv4orV6Address Prefix{}; // IPv4 in the last four bytes
  std::vector<TZebraNextHop> NextHops;
  uint8_t Distance = 0;
  uint32_t Metric = 0;
};

void WriteDaemonHello(TZebraStream& Stream, uint8_t RouteType);
// Commands without a body: interface request (1), router id add (20) and delete (21).
void WriteDaemonRequest(TZebraStream& Stream, uint16_t Command);
// Redistribute add (11) or delete (12).
void WriteDaemonRedistribute(TZebraStream& Stream, uint16_t Command, uint8_t RouteType);
void WriteDaemonRouteAdd(TZebraStream& Stream, const TZebraDaemonRoute& Route);
// Route type, zebra flags, message flags, SAFI, prefix length and prefix.
void WriteDaemonRouteDelete(TZebraStream& Stream, const TZebraDaemonRoute& Route);

} // namespace corvalin
