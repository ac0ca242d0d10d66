/*
 * Serves one routing target's traffic totals in two ways: ReadValue fetches them anew for each
 * value asked, while RefreshValues stores one snapshot that the getters share. A counter without a
 * target or a totals source reads as zeros.
 */
#include "tunnels/tunneltrafficcounter.h"

#include <limits>

namespace corvalin
{

namespace
{

int64_t Clamped(uint64_t Value)
{
  // Totals of 2^63 and above would turn negative as signed values, so they are held at the largest
  // int64_t.
  return Value > uint64_t(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                               : int64_t(Value);
}

} // namespace

const TPropertyTable& TTunnelTrafficCounter::ClassProperties()
{
  static const TPropertyTable Table =
      TPropertyTableBuilder<TTunnelTrafficCounter, TCustomTrafficCounter>("TTunnelTrafficCounter").Build();
  return Table;
}

void TTunnelTrafficCounter::SetTarget(int32_t TargetID, const std::string& Name)
{
  FTargetID.store(TargetID, std::memory_order_relaxed);
  FName.Exchange(Name);
  BindDescription(Name);
}

TTrafficTotals TTunnelTrafficCounter::ReadTotals() const
{
  const int32_t Target = GetTargetID();
  return (FTotals && Target >= 0) ? FTotals->Totals(Target) : TTrafficTotals{};
}

bool TTunnelTrafficCounter::RefreshValues()
{
  const TTrafficTotals Fresh = ReadTotals();
  // Exchange returns the copy it replaced, so storing and comparing take a single step.
  return !(FValues.Exchange(Fresh) == Fresh);
}

void TTunnelTrafficCounter::ResetCounters()
{
  // Only the totals source is cleared; the copy behind the getters keeps its old values until the
  // next RefreshValues.
  const int32_t Target = GetTargetID();
  if (FTotals && Target >= 0)
    FTotals->ForgetTarget(Target);
}

int64_t TTunnelTrafficCounter::ReadValue(TTrafficCounterValue Which) const
{
  const TTrafficTotals Totals = ReadTotals();
  switch (Which)
  {
  case tvIncomingPackets:
    return Clamped(Totals.InPackets);
  case tvOutgoingPackets:
    return Clamped(Totals.OutPackets);
  case tvOutgoingDroppedPackets:
    return Clamped(Totals.OutDropped);
  case tvIncomingBytes:
    return Clamped(Totals.InBytes);
  case tvOutgoingBytes:
    return Clamped(Totals.OutBytes);
  case tvValueCount:
    break;
  }
  return 0;
}

} // namespace corvalin
