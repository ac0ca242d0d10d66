// The traffic counter of one tunnel: bound to the tunnel's routing target and
// name, it re-reads the target's totals when asked (the SNMP rows before the
// agent answers, the statistics) and keeps the values it read, so readers on
// any thread see one consistent refresh.
#pragma once

#include "foundation/lockedvalue.h"
#include "tunnels/targettraffictotals.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace corvalin
{

class TTunnelTrafficCounter
{
public:
  // Totals may be none: the counter then stays at 0.
  explicit TTunnelTrafficCounter(const TTargetTrafficTotals* Totals) : FTotals(Totals) {}

  void SetTarget(int32_t TargetID, const std::string& Name);
  int32_t GetTargetID() const { return FTargetID.load(std::memory_order_relaxed); }
  std::string GetName() const { return FName.Get(); }

  // Reads the five totals again; true when any of them changed.
  bool RefreshValues();

  uint64_t GetInBytes() const { return FValues.Get().InBytes; }
  uint64_t GetOutBytes() const { return FValues.Get().OutBytes; }
  uint64_t GetInPackets() const { return FValues.Get().InPackets; }
  uint64_t GetOutPackets() const { return FValues.Get().OutPackets; }
  uint64_t GetOutDropped() const { return FValues.Get().OutDropped; }
  TTrafficTotals GetValues() const { return FValues.Get(); }

private:
  const TTargetTrafficTotals* FTotals;
  std::atomic<int32_t> FTargetID{-1};
  TLockedValue<std::string> FName{std::string()};
  TLockedValue<TTrafficTotals> FValues{TTrafficTotals{}};
};

} // namespace corvalin
