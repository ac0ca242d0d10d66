/*
 * Copies one tunnel's live counters into plain numbers and words the difference between two such
 * copies as a log line. Load reads each counter on its own, so a copy taken while readers count
 * may hold a read's bytes but not yet the read itself.
 */
#include "bonding/bulkreadcounters.h"

namespace corvalin
{

TBulkReadTotals TBulkReadCounters::Load() const
{
  TBulkReadTotals Totals;
  Totals.Bytes = FBytes.load(std::memory_order_relaxed);
  Totals.Reads = FReads.load(std::memory_order_relaxed);
  Totals.NoPacketReads = FNoPacketReads.load(std::memory_order_relaxed);
  for (size_t I = 0; I < BulkReadHoldCount; ++I)
    Totals.Throttled[I] = FThrottled[I].load(std::memory_order_relaxed);
  return Totals;
}

std::string TBulkReadTotals::Describe(const TBulkReadTotals& Before) const
{
  // Indexed by TBulkReadHold, so the order must follow the enum: index 2 is bhPeerHold.
  static constexpr const char* Names[BulkReadHoldCount] = {"rate", "bonding latency", "peer's hold",
                                                           "read-ahead"};
  // Unsigned subtraction: Before must be the earlier copy, or the differences wrap to huge
  // numbers.
  uint64_t Held = 0;
  for (size_t I = 0; I < BulkReadHoldCount; ++I)
    Held += Throttled[I] - Before.Throttled[I];
  std::string Text = "read " + std::to_string(Bytes - Before.Bytes) + " bytes in " +
                     std::to_string(Reads - Before.Reads) + " reads, " +
                     std::to_string(NoPacketReads - Before.NoPacketReads) + " found no packet; throttled " +
                     std::to_string(Held) + " times:";
  for (size_t I = 0; I < BulkReadHoldCount; ++I)
    Text += std::string(I == 0 ? " " : ", ") + Names[I] + " " +
            std::to_string(Throttled[I] - Before.Throttled[I]);
  return Text;
}

} // namespace corvalin
