// The one concrete LAN IPv6 resolver: its solicitations and advertisements
// leave through the LAN port's transmit ring, which the routing core
// attaches once it has it. Frames made before that, or while the ring is
// closed, are lost without a word: the resolver asks again.
#pragma once

#include "routingcore/rawpacketinterface.h"
#include "routingcore/v6routeresolver.h"

#include <atomic>

namespace corvalin
{

class TRawLANV6RouteResolver : public TV6RouteResolver
{
public:
  using TV6RouteResolver::TV6RouteResolver;

  // The routing core thread's LAN transmit interface; null detaches.
  void AttachTransmit(TRawPacketInterface* Transmit) { FTransmit.store(Transmit, std::memory_order_release); }
  int64_t FramesSent() const { return FFramesSent; }

protected:
  void SendFrame(uint16_t VLANID, const uint8_t* Frame, uint32_t Length) override;

private:
  std::atomic<TRawPacketInterface*> FTransmit{nullptr};
  int64_t FFramesSent = 0;
};

} // namespace corvalin
