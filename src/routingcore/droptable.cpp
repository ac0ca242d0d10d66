/*
 * Builds the table that maps release codes to counter slots and sums the counters.
 */
#include "routingcore/droptable.h"

#include "foundation/invariant.h"

namespace corvalin
{

TDropTable::TDropTable(const char* Stage, std::span<const TDropReason> Reasons)
    : FStage(Stage), FReasons(Reasons.size() <= MaxReasons ? Reasons : Reasons.first(MaxReasons))
{
  // A longer list is a programming error; its tail counts as unlisted.
  CORVALIN_ASSERT(Reasons.size() <= MaxReasons);
  FDirect.fill(uint8_t(FReasons.size()));
  // Runs from last to first, so of two reasons sharing a code the earlier keeps the slot, as in
  // SlotOf's search.
  for (size_t i = FReasons.size(); i-- > 0;)
    if (FReasons[i].Code >= 0 && FReasons[i].Code < DirectCodes)
      FDirect[size_t(FReasons[i].Code)] = uint8_t(i);
}

uint64_t TDropTable::Total() const noexcept
{
  uint64_t total = 0;
  // The extra slot holds the unlisted codes.
  for (size_t i = 0; i <= FReasons.size(); ++i)
    total += FCounts[i].load(std::memory_order_relaxed);
  return total;
}

} // namespace corvalin
