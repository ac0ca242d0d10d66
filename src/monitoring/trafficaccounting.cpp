#include "monitoring/trafficaccounting.h"

#include "foundation/log.h"

#include <sys/sysinfo.h>

#include <algorithm>
#include <exception>

namespace corvalin
{

namespace
{

constexpr int32_t MaximumCommitInterval = 60;
// Trimmed at once when the backlog outgrows its limit.
constexpr int64_t BacklogTrim = 100;

} // namespace

int64_t DefaultTrafficBacklogLimit()
{
  struct sysinfo Info = {};
  int64_t MiB = 4096;
  if (sysinfo(&Info) == 0 && Info.totalram > 0)
    MiB = std::max<int64_t>(1, int64_t(uint64_t(Info.totalram) * Info.mem_unit / (1024 * 1024)));
  return 32 * MiB;
}

TTrafficAccounting::TTrafficAccounting(TTargetTrafficTotals& Totals, TTargetNamer Namer, int64_t BacklogLimit)
    : FTotals(Totals), FNamer(std::move(Namer)), FBacklogLimit(std::max<int64_t>(BacklogLimit, BacklogTrim))
{
}

bool TTrafficAccounting::GetTargetCounters(int32_t Target, TTrafficTotals& Totals) const
{
  if (Target < 0 || Target >= TTargetTrafficTotals::TargetSlots)
    return false;
  Totals = FTotals.Totals(Target);
  return true;
}

std::string TTrafficAccounting::TargetName(int32_t Target) const
{
  std::string Name = FNamer ? FNamer(Target) : std::string();
  return Name.empty() ? std::to_string(Target) : Name;
}

void TTrafficAccounting::SetCommitInterval(int32_t Minutes)
{
  const int32_t Value = std::clamp(Minutes, 1, MaximumCommitInterval);
  if (FCommitInterval.exchange(Value, std::memory_order_relaxed) != Value)
    Changed(false);
}

void TTrafficAccounting::SetServerReportingEnabled(bool Value)
{
  if (FServerReportingEnabled.exchange(Value, std::memory_order_relaxed) != Value)
    Changed(false);
}

void TTrafficAccounting::AddBacklogEntries(TDateTime Now, const std::vector<TSampledMinute>& Minutes)
{
  for (const TSampledMinute& Sample : Minutes)
  {
    FBacklog.push_back(
        {Now, TargetName(Sample.Source), TargetName(Sample.Destination), Sample.Gross, Sample.Net});
    if (int64_t(FBacklog.size()) > FBacklogLimit)
    {
      Log(lsWarning, "Too many uncommitted traffic accounting log entries in backlog, deleting 100 oldest");
      FBacklog.erase(FBacklog.begin(), FBacklog.begin() + BacklogTrim);
    }
  }
}

void TTrafficAccounting::MinuteTick(int32_t Minute, TDateTime Now)
{
  try
  {
    // A minute the thread missed (a slow commit, a clock step) is not
    // waited for again: every new minute closes a sample, and a commit is
    // due once CommitInterval ticks have passed since the last one. The
    // same minute again does nothing, so a failed commit is retried a
    // minute later, not at every call.
    if (Minute == FLastSampleMinute)
      return;
    FLastSampleMinute = Minute;
    const bool Reporting = GetServerReportingEnabled();
    std::vector<TSampledMinute> Sampled;
    // Only the numbers under the pair lock; names are looked up after it.
    FTotals.Pairs().SampleMinute(
        [&](const TTrafficPairSamples& Pair, int64_t Gross, int64_t Net)
        {
          if (Reporting)
            Sampled.push_back({Pair.Source, Pair.Destination, Gross, Net});
        });
    AddBacklogEntries(Now, Sampled);
    if (FTicksToCommit > 0)
      --FTicksToCommit;
    if (FTicksToCommit <= 0)
    {
      if (GetServerReportingEnabled())
      {
        CommitReport();
        FTicksToCommit = GetCommitInterval();
      }
      else
        FTicksToCommit = 1;
    }
  }
  catch (const std::exception& E)
  {
    LogInternalException("923818FA2372B412", E);
  }
}

} // namespace corvalin
