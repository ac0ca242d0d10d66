/*
 * Builds a traffic class record and copies configured settings into it. Apply may run repeatedly
 * on one record: it replaces settings, heap criteria and the Lan threshold, and leaves credit and
 * rates alone.
 */
#include "bonding/trafficclassrecord.h"

#include <algorithm>

namespace corvalin
{

TTrafficClassRecord::TTrafficClassRecord(int32_t ID, int32_t InitialRate, int32_t MinThreshold,
                                         uint32_t MaxBytes, int32_t PacketQueueCapacity,
                                         const TChannelTotals& Totals)
    : ClassID(ID), Lan(InitialRate, 100, this, MinThreshold, MaxBytes, 250),
      // Packets of the local bulk-bonding threads: bounded so that a stalled
      // tunnel cannot make the queue grow without end.
      Bulk(InitialRate, 100, PacketQueueCapacity, 65536), Heap(Totals)
{
}

bool TTrafficClassRecord::Excludes(const TTunnelChannelState* Channel) const
{
  // Compares addresses only, so a channel is never dereferenced; Apply has cut the list to 64
  // entries at most.
  const auto& excluded = Settings.ExcludedChannels;
  return std::find(excluded.begin(), excluded.end(), Channel) != excluded.end();
}

void TTrafficClassRecord::Apply(const TTrafficClassSettings& S)
{
  Stale = false;
  IdleCount = 0;
  Settings = S;
  // The record's own id overrides the one in S, so that Settings.ClassID always agrees with what
  // IsMeta tests.
  Settings.ClassID = ClassID;
  if (Settings.Name.size() > MaxTrafficClassNameLength)
    Settings.Name.resize(MaxTrafficClassNameLength);
  if (Settings.ExcludedChannels.size() > size_t(MaxExcludedChannels))
    Settings.ExcludedChannels.resize(MaxExcludedChannels);
  Heap.Criteria[0] = S.FirstPriority;
  Heap.Criteria[1] = S.SecondPriority;
  Heap.Criteria[2] = S.ThirdPriority;
  Lan.SetMinThreshold(S.ModerateQueue ? 40 : 100);
}

} // namespace corvalin
