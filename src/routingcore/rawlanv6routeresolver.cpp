#include "routingcore/rawlanv6routeresolver.h"

namespace corvalin
{

void TRawLANV6RouteResolver::SendFrame(uint16_t, const uint8_t* Frame, uint32_t Length)
{
  // The tag, when there is one, is in the frame already.
  TRawPacketInterface* transmit = FTransmit.load(std::memory_order_acquire);
  if (transmit != nullptr && transmit->SendFrame(Frame, Length))
    ++FFramesSent;
}

} // namespace corvalin
