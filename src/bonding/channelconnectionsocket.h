// The bonding engine's view of a channel socket, over the routing core's
// connection of that channel: room and writes go to the connection's socket,
// and a full socket is written out through the routing core's flush.
#pragma once

#include "bonding/connectedtunnelinterface.h"

namespace corvalin
{

class TChannelConnection;
class TChannelSide;

class TConnectionChannelSocket : public TChannelSocket
{
public:
  TConnectionChannelSocket(TChannelConnection& Connection, TChannelSide& Side)
      : FConnection(Connection), FSide(Side)
  {
  }

  uint32_t GetSendBufferFree() override;
  // Flags: the caller's tag, named by the socket when it refuses the packet.
  bool QueuePacket(const void* Buffer, uint32_t Length, uint32_t Flags) override;
  // A failed flush puts the channel into csError (unless it is already
  // disconnected, in error or disconnecting); the main loop drops it.
  bool FlushIfFull() override;
  uint32_t WaitingBytes() override;
  uint32_t UnsentBytes() override;
  uint32_t UnacknowledgedBytes() override;
  bool ReadLinkPipe(uint32_t Below, uint32_t& InFlight, uint32_t& MinimumRoundTripUs,
                    uint32_t& DeliveryKBit) override;
  bool QueueKnownEmpty(uint32_t LinkBelow) override;

private:
  TChannelConnection& FConnection;
  TChannelSide& FSide;
};

} // namespace corvalin
