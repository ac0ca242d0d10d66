#include "tunnels/tunneltrafficcounter.h"

namespace corvalin
{

void TTunnelTrafficCounter::SetTarget(int32_t TargetID, const std::string& Name)
{
  FTargetID.store(TargetID, std::memory_order_relaxed);
  FName.Exchange(Name);
}

bool TTunnelTrafficCounter::RefreshValues()
{
  const int32_t Target = GetTargetID();
  const TTrafficTotals Fresh = (FTotals && Target >= 0) ? FTotals->Totals(Target) : TTrafficTotals{};
  return !(FValues.Exchange(Fresh) == Fresh);
}

} // namespace corvalin
