// The bulk bonding socket reader ("BBReader"): reads the byte stream from
// its connections' local sockets and sends it to the peer as data packets,
// paced so that a connection reads no faster than its peer's reports allow
// and the tunnel's queue stays within the class's bonding latency.
//
// Each connection is in exactly one place: armed in the one-shot epoll set
// (its readable flag clear), or on the ready, the continue or the throttled
// list. A connection whose budget is below one segment waits on the
// throttled list and is looked at again about 10 ms later.
#pragma once

#include "bonding/bulkreadcounters.h"
#include "bonding/bulksocketprocessor.h"

#include <cstdint>
#include <vector>

namespace corvalin
{

// The read budget of one connection as the reader refills it.
struct TBulkReadBudget
{
  int32_t Budget = 0;     // bytes that may be read now
  int64_t BudgetTime = 0; // ms of the last refill
};

// What the refill weighs besides the paced rate.
struct TBulkReadLatency
{
  bool Known = false;        // the class's statistics are set
  int32_t QueueingDelay = 0; // the class's smoothed queueing delay, ms
  int32_t MaxBondingLatency = 0;
  uint32_t PeerDelay = 0;   // from the peer's reports, ms
  uint32_t TunnelDelay = 0; // the tunnel's queue, ms
};

inline constexpr int32_t BulkSegmentBytes = 1460;

// Refills Budget for the time since BudgetTime at Rate (kbit/s): the most it
// holds is 100 ms at that rate (one segment below 117 kbit/s); a class
// whose delays reach its bonding latency slows the refill, and one that
// passes it stops reading, as does a peer that holds the connection back.
// A reset from the endpoint lets one segment through, so that the reset
// reaches the peer behind the data.
void RefillBulkReadBudget(TBulkReadBudget& Budget, int64_t NowMs, uint32_t Rate,
                          const TBulkReadLatency& Latency, bool EndpointReset);

// Which limit held back a read step that could not take one segment, with
// the budget as the refill left it: a budget of a segment or more was cut by
// the read-ahead bound; a smaller one by the peer's hold, by delays past the
// class's bonding latency (which stop the refill), or else by the rate.
TBulkReadHold BulkReadHoldOf(int32_t Budget, const TBulkReadLatency& Latency);

// What the readers of a tunnel may keep read from their sockets but not yet
// taken by the far end: the tunnel's queue from the readers, the classes'
// bulk backlog and the channels' unacknowledged bytes. Everything past the
// peer's last report is on its way when the peer holds a connection back,
// so this bounds what the peer's writer must take beyond its hold.
inline constexpr int64_t BulkReadAheadBytes = int64_t(3) << 19;

// How much one read may take: its budget, one packet and the read-ahead
// room left, whichever is least. A reset from the endpoint still gets one
// segment through, so that the reset reaches the peer behind the data.
int32_t BulkReadAmount(int32_t Budget, int64_t ReadAhead, bool EndpointReset);

class TBulkBondingSocketReader final : public TBulkBondingSocketProcessor
{
public:
  TBulkBondingSocketReader(int32_t ProcessorIndex, bool Pin,
                           const TClockSource& Clock = TClockSource::Real());
  ~TBulkBondingSocketReader() override;

protected:
  void Run() override;
  void RemoveConnection(TCustomBulkConnection* Connection) override;
  uint32_t User() const override { return buSocketReader; }
  void OnStart() override;

private:
  enum TList : uint8_t
  {
    rlNone,
    rlReady,
    rlContinue,
    rlThrottled,
  };
  void Take(TCustomBulkConnection* Connection);
  void PollAndRead();
  void ReadStep(TCustomBulkConnection* Connection);
  void Put(TCustomBulkConnection* Connection, TList List);
  void Rearm(TCustomBulkConnection* Connection);
  std::vector<TCustomBulkConnection*>& ListOf(TList List);

  std::vector<TCustomBulkConnection*> FReady;
  std::vector<TCustomBulkConnection*> FContinue;
  std::vector<TCustomBulkConnection*> FThrottled;
  std::vector<TCustomBulkConnection*> FWork;
};

} // namespace corvalin
