// The routing core as the channel handshakes see it: where finished
// channels go. Published on the handshakes' environment while the routing
// core exists.
#pragma once

#include "tunnels/channelhandoff.h"

namespace corvalin
{

class TRoutingCoreThread;
struct THandshakeEnvironment;

class TRoutingCoreChannelDataPlane : public IChannelDataPlane
{
public:
  // Publishes itself on Environment (when given) until it is freed.
  TRoutingCoreChannelDataPlane(TRoutingCoreThread& Thread, THandshakeEnvironment* Environment);
  ~TRoutingCoreChannelDataPlane() override;
  TRoutingCoreChannelDataPlane(const TRoutingCoreChannelDataPlane&) = delete;
  TRoutingCoreChannelDataPlane& operator=(const TRoutingCoreChannelDataPlane&) = delete;

  void QueueNewChannel(std::unique_ptr<TChannelHandOff> Connection) override;
  bool DataPlaneReady() const override;
  void PrepareDataPlane(TCustomTunnel& Tunnel) override;

private:
  TRoutingCoreThread& FThread;
  THandshakeEnvironment* FEnvironment;
};

} // namespace corvalin
