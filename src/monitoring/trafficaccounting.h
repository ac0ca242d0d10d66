// Traffic accounting: the running totals per routing target and the
// one-minute samples of every (source, destination) pair of the last 24
// hours, both kept by the data plane's TTargetTrafficTotals; this object adds
// the minute tick that closes the samples, the schedule of the report
// commits and the backlog of report entries.
//
// Threads: the routing core counts (TTargetTrafficTotals::CountTraffic, no
// lock); the accounting thread alone runs MinuteTick, and with it the backlog
// and the commits; the user interfaces read totals and pairs from their own
// threads (pairs under the pair lock). The settings are atomics.
#pragma once

#include "config/configurableobject.h"
#include "foundation/datetime.h"
#include "tunnels/targettraffictotals.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace corvalin
{

// One pair's minute, waiting to be committed to the reporting server.
struct TTrafficAccountingLogEntry
{
  TDateTime Time = 0; // local time of the tick
  std::string Source;
  std::string Destination;
  int64_t GrossBytes = 0;
  int64_t NetBytes = 0;
};

class TTrafficAccounting : public TConfigurableObject
{
public:
  static constexpr int32_t DefaultCommitInterval = 5;
  // Names a routing target for the report lines.
  using TTargetNamer = std::function<std::string(int32_t Target)>;

  // BacklogLimit: entries kept at most while commits fail.
  TTrafficAccounting(TTargetTrafficTotals& Totals, TTargetNamer Namer, int64_t BacklogLimit);

  // The data plane's call (the routing core thread).
  void CountTraffic(int32_t Source, int32_t Destination, uint32_t GrossBytes, uint32_t NetBytes,
                    uint32_t Packets)
  {
    FTotals.CountTraffic(Source, Destination, GrossBytes, NetBytes, Packets);
  }
  // False for an identifier the totals have no slot for.
  bool GetTargetCounters(int32_t Target, TTrafficTotals& Totals) const;
  void ResetTargetCounters(int32_t Target) { FTotals.ForgetTarget(Target); }
  // Every pair, with the pair lock held: the rings cannot shift meanwhile.
  void ForEachPair(const std::function<void(const TTrafficPairSamples& Pair)>& Visit) const
  {
    FTotals.Pairs().ForEachPair(Visit);
  }
  std::string TargetName(int32_t Target) const;

  // The accounting thread's step with the minute of the hour (0-59): a new
  // minute closes the pairs' samples (the first tick at once) and, while
  // reporting, adds their backlog entries; a commit runs at the first tick
  // and then every CommitInterval minutes while reporting; the same minute
  // again does nothing. Never throws.
  void MinuteTick(int32_t Minute, TDateTime Now);

  int32_t GetCommitInterval() const { return FCommitInterval.load(std::memory_order_relaxed); }
  void SetCommitInterval(int32_t Minutes);
  bool GetServerReportingEnabled() const { return FServerReportingEnabled.load(std::memory_order_relaxed); }
  virtual void SetServerReportingEnabled(bool Value);

  // The accounting thread only.
  const std::deque<TTrafficAccountingLogEntry>& Backlog() const { return FBacklog; }
  int64_t GetBacklogLimit() const { return FBacklogLimit; }

protected:
  // One commit attempt of the backlog; the accounting thread only.
  virtual void CommitReport() {}
  std::deque<TTrafficAccountingLogEntry>& MutableBacklog() { return FBacklog; }

private:
  struct TSampledMinute
  {
    int32_t Source;
    int32_t Destination;
    int64_t Gross;
    int64_t Net;
  };
  void AddBacklogEntries(TDateTime Now, const std::vector<TSampledMinute>& Minutes);

  TTargetTrafficTotals& FTotals;
  TTargetNamer FNamer;
  const int64_t FBacklogLimit;
  std::deque<TTrafficAccountingLogEntry> FBacklog;
  int32_t FLastSampleMinute = -1;
  int32_t FTicksToCommit = 0; // due at the first tick
  std::atomic<int32_t> FCommitInterval{DefaultCommitInterval};
  std::atomic<bool> FServerReportingEnabled{false};
};

// 32 entries per MiB of the machine's memory (4096 MiB when unknown).
int64_t DefaultTrafficBacklogLimit();

} // namespace corvalin
