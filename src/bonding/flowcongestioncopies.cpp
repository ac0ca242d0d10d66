#include "bonding/flowcongestioncopies.h"

namespace corvalin
{

uint64_t TFlowCongestionReportCopies::Fingerprint(const uint8_t* Body, uint32_t Size)
{
  // FNV-1a over the body and its length: a report is at most 32 KB and comes
  // a few times a second per tunnel.
  uint64_t hash = 0xCBF29CE484222325ull ^ Size;
  for (uint32_t i = 0; i < Size; ++i)
    hash = (hash ^ Body[i]) * 0x100000001B3ull;
  return hash;
}

void TFlowCongestionReportCopies::Forget(int64_t Now)
{
  uint32_t kept = 0;
  for (uint32_t i = 0; i < FCount; ++i)
    if (Now - FSeen[i].Time <= KeepMilliseconds)
      FSeen[kept++] = FSeen[i];
  FCount = kept;
}

bool TFlowCongestionReportCopies::Take(const uint8_t* Body, uint32_t Size, uint32_t FlowID, int64_t Now)
{
  Forget(Now);
  const uint64_t fingerprint = Fingerprint(Body, Size);
  uint32_t match = 0;
  while (match < FCount && (FSeen[match].FlowID == FlowID || FSeen[match].Fingerprint != fingerprint))
    ++match;
  if (match < FCount)
  {
    // The match and the other flows' reports before it go; this flow's own
    // stay for their copies.
    uint32_t kept = 0;
    for (uint32_t i = 0; i < FCount; ++i)
      if (i > match || FSeen[i].FlowID == FlowID)
        FSeen[kept++] = FSeen[i];
    FCount = kept;
    return false;
  }
  if (FCount == Capacity)
  {
    for (uint32_t i = 1; i < FCount; ++i)
      FSeen[i - 1] = FSeen[i];
    --FCount;
  }
  FSeen[FCount++] = {fingerprint, Now, FlowID};
  return true;
}

} // namespace corvalin
