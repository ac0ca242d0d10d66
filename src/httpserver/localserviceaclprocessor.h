// The access lists of the appliance's own services at the two places a
// connection towards them can be stopped: the routing core's question for
// the first packets of a flow (with the VLAN and the side it came from),
// and the web listener's accept (which knows only the peer's address).
//
// Both read the applied lists (appliance/localserviceacls.h) without a lock
// or an allocation; a port no service registered passes, since not every
// service the appliance offers has lists. A refusal of a service that asks
// for warnings is logged rate-limited, one log per asking thread.
#pragma once

#include "appliance/localserviceacls.h"
#include "foundation/monotonicclock.h"
#include "httpserver/httpserverlistener.h"
#include "routingcore/aclprocessor.h"
#include "routingcore/ratelimitedlog.h"

#include <atomic>
#include <cstdint>

namespace corvalin
{

class TLocalServiceACLProcessor final : public TACLProcessor, public TWebAccessGate
{
public:
  // The services whose lists guard the web ports: an HTTPS port is asked as
  // 443 and any other web port as 80, wherever the listener is bound.
  static constexpr uint16_t HTTPServicePort = 80;
  static constexpr uint16_t HTTPSServicePort = 443;

  explicit TLocalServiceACLProcessor(TLocalServiceRules& Rules = LocalServiceRules(),
                                     const TClockSource& Clock = TClockSource::Real());

  // The routing core thread's question (one thread).
  bool IsAccessAllowed(uint8_t Protocol, uint16_t Port, const uint8_t* Source, uint16_t VLAN,
                       bool FromLAN) override;
  // The listener thread's question. The side a connection came from is not
  // known at accept: a peer that the lists admit from neither side is
  // refused; the routing core narrows by side and VLAN per packet.
  bool AdmitWebConnection(const TIPv4orV6Address& Peer, bool HTTPS) override;

  uint64_t RefusedPackets() const { return FRefusedPackets.load(std::memory_order_relaxed); }
  uint64_t RefusedConnections() const { return FRefusedConnections.load(std::memory_order_relaxed); }

private:
  TLocalServiceRules& FRules;
  TRateLimitedLog FPacketWarnings;
  TRateLimitedLog FAcceptWarnings;
  std::atomic<uint64_t> FRefusedPackets{0};
  std::atomic<uint64_t> FRefusedConnections{0};
};

} // namespace corvalin
