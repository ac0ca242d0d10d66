#include "bonding/flowcongestioncopies.h"

#include "foundation/keyhashes.h"

namespace corvalin
{

uint64_t TFlowCongestionReportCopies::Fingerprint(const uint8_t* Body, uint32_t Size)
{
  // The length beside the body's hash: a copy has both the same.
  return (uint64_t(Size) << 32) | MurmurHash3x86_32(Body, Size, 0);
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
