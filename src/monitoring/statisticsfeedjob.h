// One run of the live statistics feed into the stream writer, as the
// router's 100-ms job does it: the values in batches, only the changed ones
// of tunnels nobody watches, and everything again once the writer may have
// lost some (a deletion, a lost message).
#pragma once

#include "monitoring/tunnelstatisticsfeed.h"

#include <cstdint>

namespace corvalin
{

class TCustomTunnelList;
class TTunnelStatsOutputV2Writer;

class TStatisticsFeedJob
{
public:
  TStatisticsFeedJob(TTunnelStatsOutputV2Writer& Writer, const TCustomTunnelList& Tunnels);

  // One run; the number of values posted. The job's runs must not overlap.
  int32_t Run();

private:
  TTunnelStatsOutputV2Writer& FWriter;
  const TCustomTunnelList& FTunnels;
  TStatisticsFeedMemory FMemory;
  uint64_t FForgetting;
};

} // namespace corvalin
