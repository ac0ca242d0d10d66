// The route types of the zebra protocol: who made a route. A routing daemon
// registers the type of its protocol with its hello; type 3 is the
// appliance's own (peer routes over the tunnels and its own networks).
#pragma once

#include <cstdint>
#include <string>

namespace corvalin
{

enum TZebraRouteType : uint8_t
{
  zrSystem = 0,
  zrKernel = 1,
  zrConnect = 2,
  zrCorvalin = 3,
  zrRIP = 4,
  zrRIPng = 5,
  zrOSPF = 6,
  zrOSPF6 = 7,
  zrISIS = 8,
  zrBGP = 9,
  zrHSLS = 10,
  zrOLSR = 11,
  zrBATMAN = 12,
  zrBMX6 = 13,
  zrBABEL = 14,
  zrMax = 15, // end of the range; no daemon registers it
};

// The highest type a daemon may register, and the size of per-type tables.
inline constexpr int32_t ZebraMaxDaemonRouteType = 14;
inline constexpr int32_t ZebraRouteTypeCount = 16;

// "OSPF", "CORVALIN" ...; any value outside 0..15 gives
// "ROUTETYPE_UNKNOWN(<n>)" with its sign.
std::string GetZebraRouteTypeName(int32_t RouteType);
// "[OSPF]" for 0..15; outside, the same unknown text without brackets.
std::string GetBracketedZebraRouteTypeName(int32_t RouteType);

} // namespace corvalin
