#include "routingcore/channeldataplane.h"

#include "routingcore/routingcorethread.h"
#include "tunnels/handshakeenvironment.h"

namespace corvalin
{

TRoutingCoreChannelDataPlane::TRoutingCoreChannelDataPlane(TRoutingCoreThread& Thread,
                                                           THandshakeEnvironment* Environment)
    : FThread(Thread), FEnvironment(Environment)
{
  if (FEnvironment)
    FEnvironment->DataPlane.store(this, std::memory_order_release);
}

TRoutingCoreChannelDataPlane::~TRoutingCoreChannelDataPlane()
{
  if (FEnvironment)
  {
    IChannelDataPlane* Self = this;
    FEnvironment->DataPlane.compare_exchange_strong(Self, nullptr, std::memory_order_acq_rel);
  }
}

void TRoutingCoreChannelDataPlane::QueueNewChannel(std::unique_ptr<TChannelHandOff> Connection)
{
  FThread.QueueNewChannel(std::move(Connection));
}

bool TRoutingCoreChannelDataPlane::DataPlaneReady() const
{
  return FThread.IsDataPlaneReady();
}

void TRoutingCoreChannelDataPlane::PrepareDataPlane(TCustomTunnel&)
{
  // The start-up creates the tun devices and starts the thread before any
  // channel can connect; there is nothing left to prepare here.
}

} // namespace corvalin
