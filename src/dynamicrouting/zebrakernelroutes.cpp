/*
 * Turns a route description into a kernel change and remembers the changes that succeeded.
 * MakeZebraKernelRoute fills text and fields from the same values, because the ip tool is driven
 * by the text and rtnetlink by the fields, and both must ask for the same route. The netlink road
 * chooses between the two on each call by the state of its socket. The book sits on top of a road
 * and records a route only after the road took it.
 */
#include "dynamicrouting/zebrakernelroutes.h"

#include "foundation/log.h"
#include "foundation/rtnetlink.h"
#include "foundation/systemcommands.h"

#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <sstream>

namespace corvalin
{

namespace
{

std::vector<std::string> RouteArguments(const char* Verb, const TZebraKernelRoute& Route)
{
  std::vector<std::string> Args{"route", Verb};
  std::istringstream Tokens(Route.Text);
  for (std::string Token; Tokens >> Token;)
    Args.push_back(Token);
  return Args;
}

} // namespace

TZebraKernelRoute MakeZebraKernelRoute(const TIPv4orV6Address& Network, uint16_t PrefixLength,
                                       const TIPv4orV6Address* Gateway, uint32_t Metric,
                                       const std::string& Device)
{
  TZebraKernelRoute Route;
  Route.Network = Network;
  Route.PrefixLength = PrefixLength;
  Route.IPv6 = !IsIPv4Address(Network);
  Route.Metric = Metric;
  Route.Device = Device;
  Route.Key = AddressToStr(Network) + "/" + std::to_string(PrefixLength);
  Route.Text = Route.Key;
  // A null gateway and an all-zero one both mean none; the field then stays zero, which is what
  // Request tests.
  if (Gateway != nullptr && !IsZeroAddress(*Gateway))
  {
    Route.Gateway = *Gateway;
    Route.Text += " via " + AddressToStr(*Gateway);
  }
  Route.Text += " proto zebra";
  if (Metric != 0)
    Route.Text += " metric " + std::to_string(Metric);
  if (!Device.empty())
    Route.Text += " dev " + Device;
  return Route;
}

bool TCommandKernelRoutes::AddRoute(const TZebraKernelRoute& Route)
{
  return RunIpArgv(RouteArguments("add", Route), true);
}

bool TCommandKernelRoutes::DeleteRoute(const TZebraKernelRoute& Route)
{
  return RunIpArgv(RouteArguments("del", Route), true);
}

TNetlinkKernelRoutes::TNetlinkKernelRoutes()
{
  if (!FSocket.Valid())
    Log(lsWarning, std::string("[Dynamic Routing] No rtnetlink socket (") +
                       std::strerror(FSocket.OpenError()) + "), kernel routes go through the ip tool");
}

bool TNetlinkKernelRoutes::AddRoute(const TZebraKernelRoute& Route)
{
  return FSocket.Valid() ? Request(Route, true) : FFallback.AddRoute(Route);
}

bool TNetlinkKernelRoutes::DeleteRoute(const TZebraKernelRoute& Route)
{
  return FSocket.Valid() ? Request(Route, false) : FFallback.DeleteRoute(Route);
}

// The same request "ip route add|del" makes of the route's text: main table,
// proto zebra, link scope without a gateway.
bool TNetlinkKernelRoutes::Request(const TZebraKernelRoute& Route, bool Add)
{
  uint32_t Index = 0;
  if (!Route.Device.empty())
  {
    // Looked up anew for each request, as an interface that is recreated can get another index. An
    // unknown name fails before anything is sent, for a delete too.
    Index = if_nametoindex(Route.Device.c_str());
    if (Index == 0)
      return false;
  }
  TNetlinkMessage Packet;
  nlmsghdr* Header = mnl_nlmsg_put_header(Packet.Header());
  Header->nlmsg_type = Add ? RTM_NEWROUTE : RTM_DELROUTE;
  // NLM_F_EXCL makes the kernel refuse a route that exists already instead of accepting it
  // silently; NLM_F_ACK makes it answer a success as well, so there is a result to return.
  Header->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | (Add ? NLM_F_CREATE | NLM_F_EXCL : 0);
  auto* Message = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(Header, sizeof(rtmsg)));
  const bool HasGateway = !IsZeroAddress(Route.Gateway);
  Message->rtm_family = Route.IPv6 ? AF_INET6 : AF_INET;
  Message->rtm_dst_len = static_cast<uint8_t>(Route.PrefixLength);
  Message->rtm_table = RT_TABLE_MAIN;
  Message->rtm_protocol = RTPROT_ZEBRA;
  // For a delete, RT_SCOPE_NOWHERE and RTN_UNSPEC leave scope and type open, so the route need not
  // be matched on them.
  Message->rtm_scope = Add ? (HasGateway ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK) : RT_SCOPE_NOWHERE;
  Message->rtm_type = Add ? RTN_UNICAST : RTN_UNSPEC;
  // An IPv4 address occupies the last four of the sixteen bytes, hence the offset of 12.
  const uint8_t* Network = Route.IPv6 ? Route.Network.Bytes : Route.Network.Bytes + 12;
  const uint8_t* Gateway = Route.IPv6 ? Route.Gateway.Bytes : Route.Gateway.Bytes + 12;
  const uint16_t Size = Route.IPv6 ? 16 : 4;
  mnl_attr_put(Header, RTA_DST, Size, Network);
  if (HasGateway)
    mnl_attr_put(Header, RTA_GATEWAY, Size, Gateway);
  if (Route.Metric != 0)
    mnl_attr_put_u32(Header, RTA_PRIORITY, Route.Metric);
  if (Index != 0)
    mnl_attr_put_u32(Header, RTA_OIF, Index);
  return FSocket.Request(Packet) == 0;
}

bool TKernelRouteBook::Install(const TZebraKernelRoute& Route)
{
  // Kernel first, list second: a refused route leaves no entry, so RemoveAll will not later delete
  // a route that this book did not install.
  if (!FRoad.AddRoute(Route))
    return false;
  FEntries.push_back(Route);
  return true;
}

bool TKernelRouteBook::Remove(const TZebraKernelRoute& Route)
{
  // The test comes before the decrement, so the unsigned index runs from size - 1 down to 0 and an
  // empty list is skipped.
  for (size_t i = FEntries.size(); i-- > 0;)
  {
    if (FEntries[i].Key != Route.Key)
      continue;
    if (FRoad.DeleteRoute(Route))
    {
      FEntries.erase(FEntries.begin() + static_cast<std::ptrdiff_t>(i));
      return true;
    }
  }
  return false;
}

void TKernelRouteBook::RemoveAll()
{
  for (const auto& Entry : FEntries)
    FRoad.DeleteRoute(Entry);
  FEntries.clear();
}

} // namespace corvalin
