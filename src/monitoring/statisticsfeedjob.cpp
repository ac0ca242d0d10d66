/*
 * Each run compares the writer's forgetting count with the one last seen, clears the feed memory
 * if they differ, then posts the tunnels' values through one batch.
 */
#include "monitoring/statisticsfeedjob.h"

#include "monitoring/tunnelstatswriter.h"

namespace corvalin
{

TStatisticsFeedJob::TStatisticsFeedJob(TTunnelStatsOutputV2Writer& Writer, const TCustomTunnelList& Tunnels)
    : FWriter(Writer), FTunnels(Tunnels), FForgetting(Writer.Forgetting())
{
}

int32_t TStatisticsFeedJob::Run()
{
  // Read before posting: a change that comes during the run still differs at the next one and
  // clears the memory then.
  const uint64_t Forgetting = FWriter.Forgetting();
  if (Forgetting != FForgetting)
  {
    FMemory.Clear();
    FForgetting = Forgetting;
  }
  TTunnelStatsOutputV2Writer::TBatch Batch(FWriter);
  TTunnelStatsOutputV2Writer* Writer = &FWriter;
  return PostTunnelStatistics(
      FTunnels,
      [&Batch](int32_t Kind, std::string_view Object, std::string_view Item, std::string_view Key,
               std::string_view Value) { Batch.Post(Kind, Object, Item, Key, Value); },
      {&FMemory, [Writer](std::string_view Object) { return Writer->Watched(Object); }});
}

} // namespace corvalin
