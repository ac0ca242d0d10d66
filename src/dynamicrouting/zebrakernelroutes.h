// The routes the control thread puts into the kernel. A route is described
// once (TZebraKernelRoute) and carries both its text, the "ip route"
// arguments kept in the logs and the bookkeeping, and its fields for
// rtnetlink. Two roads install it: rtnetlink (one socket, one request and
// its answer per route) and, where that socket cannot be had, the ip tool.
// Tests give their own road; nothing here may touch the host's routes.
#pragma once

#include "foundation/ipaddress.h"
#include "foundation/rtnetlink.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace corvalin
{

struct TZebraKernelRoute
{
  std::string Text; // "10.1.0.0/16 proto zebra metric 25 dev tun0"
  std::string Key;  // "10.1.0.0/16": the text's first token
  TIPv4orV6Address Network{};
  TIPv4orV6Address Gateway{}; // zero: none
  uint16_t PrefixLength = 0;
  bool IPv6 = false;
  uint32_t Metric = 0;
  std::string Device; // empty: none
};

// Gateway only where HasGateway; Device empty for none.
TZebraKernelRoute MakeZebraKernelRoute(const TIPv4orV6Address& Network, uint16_t PrefixLength,
                                       const TIPv4orV6Address* Gateway, uint32_t Metric,
                                       const std::string& Device);

class TKernelRouteRoad
{
public:
  virtual ~TKernelRouteRoad() = default;
  // True when the kernel took the change.
  virtual bool AddRoute(const TZebraKernelRoute& Route) = 0;
  virtual bool DeleteRoute(const TZebraKernelRoute& Route) = 0;
};

// "ip route add|del" with the route's text, one argument per token (no shell).
class TCommandKernelRoutes : public TKernelRouteRoad
{
public:
  bool AddRoute(const TZebraKernelRoute& Route) override;
  bool DeleteRoute(const TZebraKernelRoute& Route) override;
};

// rtnetlink in the process's network namespace; the command road when the
// socket cannot be opened (logged once).
class TNetlinkKernelRoutes : public TKernelRouteRoad
{
public:
  TNetlinkKernelRoutes();

  bool AddRoute(const TZebraKernelRoute& Route) override;
  bool DeleteRoute(const TZebraKernelRoute& Route) override;
  bool UsesNetlink() const { return FSocket.Valid(); }

private:
  bool Request(const TZebraKernelRoute& Route, bool Add);

  TRtNetlink FSocket;
  TCommandKernelRoutes FFallback;
};

// The texts of the routes put into the kernel, oldest first. A removal
// matches the whole network token, so that 10.0.0.0/8 never takes the entry
// of 110.0.0.0/8.
class TKernelRouteBook
{
public:
  explicit TKernelRouteBook(TKernelRouteRoad& Road) : FRoad(Road) {}

  bool Install(const TZebraKernelRoute& Route);
  // Newest matching entry first; an entry whose delete failed stays.
  bool Remove(const TZebraKernelRoute& Route);
  // Every entry, oldest first; the list is empty afterwards.
  void RemoveAll();
  const std::vector<TZebraKernelRoute>& Entries() const { return FEntries; }

private:
  TKernelRouteRoad& FRoad;
  std::vector<TZebraKernelRoute> FEntries;
};

} // namespace corvalin
