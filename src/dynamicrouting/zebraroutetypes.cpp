/*
 * Turns a route type number into its display name, checking the range before the table is indexed
 * so that negative and too large values give a text as well.
 */
#include "dynamicrouting/zebraroutetypes.h"

namespace corvalin
{

namespace
{

// The position is the enum value: "OSPF" must stay at index 6 because zrOSPF is 6.
constexpr const char* RouteTypeNames[ZebraRouteTypeCount] = {
    "SYSTEM", "KERNEL", "CONNECT", "CORVALIN", "RIP",    "RIPNG", "OSPF",  "OSPF6",
    "ISIS",   "BGP",    "HSLS",    "OLSR",     "BATMAN", "BMX6",  "BABEL", "MAX",
};

bool IsKnownType(int32_t RouteType)
{
  return RouteType >= 0 && RouteType < ZebraRouteTypeCount;
}

std::string UnknownTypeName(int32_t RouteType)
{
  return "ROUTETYPE_UNKNOWN(" + std::to_string(RouteType) + ")";
}

} // namespace

std::string GetZebraRouteTypeName(int32_t RouteType)
{
  return IsKnownType(RouteType) ? RouteTypeNames[RouteType] : UnknownTypeName(RouteType);
}

std::string GetBracketedZebraRouteTypeName(int32_t RouteType)
{
  if (!IsKnownType(RouteType))
    return UnknownTypeName(RouteType);
  return std::string("[") + RouteTypeNames[RouteType] + "]";
}

} // namespace corvalin
