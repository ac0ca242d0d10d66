// The bulk bonding socket writer ("BBWriter"): writes the payload that
// arrived from the peer into its connections' local sockets, resuming a
// packet the socket took only in part at its offset, completes the sender
// side's connects, and shuts a socket down (FIN after the last byte) or
// aborts it (reset) when the peer says so.
//
// The routing core sets the wake event whenever it queues data for one of
// the writer's connections; a writer without a busy connection sleeps on it
// for at most 50 ms, a busy one waits for writability in 5 ms slices.
#pragma once

#include "bonding/bulksocketprocessor.h"
#include "foundation/eventobject.h"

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
  void Wake() { FWake.SetEvent(); }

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

  TEventObject FWake{false, false};
};

} // namespace corvalin
