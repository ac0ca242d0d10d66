/*
 * Answers the bonding engine's questions about one channel and passes on its writes, forwarding
 * each call to the channel's connection or to the routing core side. The object holds only the two
 * references, so the connection and the side must outlive it.
 */
#include "bonding/channelconnectionsocket.h"

#include "routingcore/channelside.h"

namespace corvalin
{

uint32_t TConnectionChannelSocket::GetSendBufferFree()
{
  return uint32_t(FConnection.GetSendBufferSpace());
}

bool TConnectionChannelSocket::QueuePacket(const void* Buffer, uint32_t Length, uint32_t Flags)
{
  return FConnection.WriteTunnelPacket(static_cast<const uint8_t*>(Buffer), Length, int32_t(Flags));
}

bool TConnectionChannelSocket::FlushIfFull()
{
  return FSide.FlushFullChannel(FConnection);
}

uint32_t TConnectionChannelSocket::WaitingBytes()
{
  // The unwritten rest of the pending block plus the coalesced bytes: 1500 pending at offset 500
  // with 200 coalesced gives 1200.
  return uint32_t(FConnection.PendingLength - FConnection.PendingOffset + FConnection.CoalescedLength);
}

uint32_t TConnectionChannelSocket::UnsentBytes()
{
  return FSide.UnsentBytes(FConnection);
}

uint32_t TConnectionChannelSocket::UnacknowledgedBytes()
{
  return FSide.UnacknowledgedBytes(FConnection);
}

bool TConnectionChannelSocket::ReadLinkPipe(uint32_t Below, uint32_t& InFlight, uint32_t& MinimumRoundTripUs,
                                            uint32_t& DeliveryKBit)
{
  return FSide.ReadLinkPipe(FConnection, Below, InFlight, MinimumRoundTripUs, DeliveryKBit);
}

bool TConnectionChannelSocket::QueueKnownEmpty(uint32_t LinkBelow)
{
  return FSide.QueueKnownEmpty(FConnection, LinkBelow);
}

} // namespace corvalin
