// What a channel's handshake hands to the data plane once both sides agreed
// on DATA: the socket in data mode with everything the routing core needs to
// join the channel to its tunnel's group. The routing core is reached only
// through IChannelDataPlane, which it implements and publishes; its
// new-channel queue is the one locked road into its thread.
#pragma once

#include "foundation/connectionlimiter.h"
#include "tunnels/sbbsslvpnsocket.h"

#include <cstdint>
#include <memory>
#include <string>

namespace corvalin
{

class TCustomTunnel;
class TTunnelChannel;

struct TChannelHandOff
{
  std::unique_ptr<TSBBSSLVPNSocket> Socket;
  TTunnelChannel* Channel = nullptr;
  TCustomTunnel* Tunnel = nullptr;
  int32_t ProtocolVersion = 0;
  // The peer's boot identifier: a new one while the old boot still has
  // channels means two peers claim the tunnel.
  std::string PeerBootID;
  int32_t HandshakeValue = 0;
  // IPv4 addresses in network order.
  uint32_t LocalAddress = 0;
  uint32_t PeerAddress = 0;
  // The channel runs over the hub's WAN port (node side with such a port).
  bool OverHubWAN = false;
  // The first control command tells the peer that a ping test starts.
  uint16_t PendingCommand = 20;
  // The listener's slot of the peer's address (hub side): it stays taken as
  // long as the channel lives, and goes back when the channel ends however
  // it ends, so a node that reconnects is not refused for slots of its
  // channels that are gone.
  TConnectionSlot Slot;
};

class IChannelDataPlane
{
public:
  virtual ~IChannelDataPlane() = default;
  // Any thread: the routing core takes the connection over.
  virtual void QueueNewChannel(std::unique_ptr<TChannelHandOff> Connection) = 0;
  virtual bool DataPlaneReady() const = 0;
  // The first channel before the data plane runs: the tun device for the
  // tunnel and, once ready, the routing core's start.
  virtual void PrepareDataPlane(TCustomTunnel& Tunnel) = 0;
};

} // namespace corvalin
