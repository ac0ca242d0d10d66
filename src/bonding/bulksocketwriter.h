// The bulk bonding socket writer ("BBWriter"): writes the payload that
// arrived from the peer into its connections' local sockets, resuming a
// packet the socket took only in part at its offset, completes the sender
// side's connects, and shuts a socket down (FIN after the last byte) or
// aborts it (reset) when the peer says so.
//
// The routing core rings the writer's wake whenever it queues data for one
// of the writer's connections or hands it a connection. The wake's eventfd
// sits in the epoll set beside the sockets, so one wait ends on whichever
// comes first: a blocked socket turning writable or new data for another
// connection. A blocked socket never delays the other connections' data by
// a wait in fixed slices.
#pragma once

#include "bonding/bulksocketprocessor.h"
#include "routingcore/loopwake.h"

namespace corvalin
{

class TBulkBondingSocketWriter final : public TBulkBondingSocketProcessor
{
public:
  TBulkBondingSocketWriter(int32_t ProcessorIndex, bool Pin,
                           const TClockSource& Clock = TClockSource::Real());
  ~TBulkBondingSocketWriter() override;

  // Any thread: the connection's writer state becomes wsOpen.
  void AddConnection(TCustomBulkConnection& Connection) override;
  void Wake() { FWake.Wake(); }
  // The longest wait: the thread still looks for its end and its idle
  // time-outs while nothing comes.
  static constexpr int32_t IdleWaitMs = 50;

protected:
  void Run() override;
  void RemoveConnection(TCustomBulkConnection* Connection) override;
  uint32_t User() const override { return buSocketWriter; }

private:
  void Take(TCustomBulkConnection* Connection);
  // True when the connection is to go (closing, or the peer's FIN or reset
  // has been carried out).
  bool QuitCheck(TCustomBulkConnection* Connection);
  void SocketFailed(TCustomBulkConnection* Connection);

  TLoopWake FWake;
  // The wake's eventfd is in the epoll set; without it a wait polls.
  bool FWakeWatched = false;
};

} // namespace corvalin
