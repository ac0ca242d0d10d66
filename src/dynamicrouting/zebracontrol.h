// What a zebra connection needs of the thread that owns the routing state:
// the route tables, the interface table, the route pool, the records of eth0
// and tun0, the router id, the routing targets' states and the registration
// of the daemons' route types. The listener hands new connections over
// through it; everything else is called on the control thread, which polls
// the connections.
#pragma once

#include "foundation/ipaddress.h"
#include "foundation/vthread.h"

#include <cstdint>
#include <memory>

namespace corvalin
{

class TClockSource;
class TZebraInterfaceTable;
class TZebraRoutePool;
class TZebraRouting;
class TZebraServer;
struct TZebraLocalInterface;

class IZebraControl
{
public:
  virtual ~IZebraControl() = default;

  // Any thread (the listener): the control thread polls Client from now on
  // and frees it once it is disconnected. False when the control takes no
  // more connections; Client is then freed at once.
  virtual bool AddClient(std::unique_ptr<TZebraServer> Client) = 0;

  // The control thread's own calls from here on.
  // True when no other connection serves the type (0..14); it is then the
  // caller's until UnregisterRouteType, which deletes the type's routes from
  // the daemon table.
  virtual bool RegisterRouteType(int32_t RouteType) = 0;
  virtual bool UnregisterRouteType(int32_t RouteType) = 0;
  // Whether routes learned from the routing target may be redistributed,
  // and a counter raised whenever any target's state changed.
  virtual bool IsTargetUp(int32_t TargetID) const = 0;
  virtual uint32_t TargetChangeCount() const = 0;
  // IPv4, network order.
  virtual uint32_t RouterID() const = 0;
  virtual int32_t LANTargetID() const = 0;

  virtual TZebraRouting& DaemonTable() = 0;   // "Zebra"
  virtual TZebraRouting& ExchangeTable() = 0; // "Corvalin"
  virtual TZebraInterfaceTable& InterfaceTable() = 0;
  virtual TZebraRoutePool& RoutePool() = 0;
  virtual const TZebraLocalInterface& Eth0Record() const = 0;
  virtual const TZebraLocalInterface& Tun0Record() const = 0;
  virtual const TIPv4orV6Address& Eth0LinkLocal() const = 0;
  // The pace of the connections' rate-limited log lines.
  virtual const TClockSource& Clock() const = 0;
};

// The control thread as the zebra listener owns it: the listener starts it
// and, when it ends, terminates it, waits for it and frees it.
class TZebraControlThread : public TVThread, public IZebraControl
{
public:
  using TVThread::TVThread;
};

} // namespace corvalin
