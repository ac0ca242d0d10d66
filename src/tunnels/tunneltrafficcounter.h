// The traffic counter of one tunnel or VPN client account: bound to its
// routing target and name, it shows the data plane's totals of that target
// in the configuration tree (read at each look) and zeroes them on a reset.
// RefreshValues keeps a copy of what it read for the SNMP rows, so readers
// on any thread see one consistent refresh and learn whether it changed.
#pragma once

#include "appliance/customtrafficcounter.h"
#include "foundation/lockedvalue.h"
#include "tunnels/targettraffictotals.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace corvalin
{

class TTunnelTrafficCounter : public TCustomTrafficCounter
{
public:
  static const TPropertyTable& ClassProperties();
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  // Totals may be none: the counter then stays at 0.
  explicit TTunnelTrafficCounter(TTargetTrafficTotals* Totals = nullptr) : FTotals(Totals) {}

  // Binds the counter to a routing target and names it in the description.
  void SetTarget(int32_t TargetID, const std::string& Name);
  int32_t GetTargetID() const { return FTargetID.load(std::memory_order_relaxed); }
  std::string GetName() const { return FName.Get(); }

  // Reads the five totals again; true when any of them changed.
  bool RefreshValues();

  // The copy of the last refresh.
  uint64_t GetInBytes() const { return FValues.Get().InBytes; }
  uint64_t GetOutBytes() const { return FValues.Get().OutBytes; }
  uint64_t GetInPackets() const { return FValues.Get().InPackets; }
  uint64_t GetOutPackets() const { return FValues.Get().OutPackets; }
  uint64_t GetOutDropped() const { return FValues.Get().OutDropped; }
  TTrafficTotals GetValues() const { return FValues.Get(); }

  // Zeroes the bound target's totals; nothing while unbound.
  void ResetCounters() override;
  // The target's totals as they are now.
  int64_t ReadValue(TTrafficCounterValue Which) const override;

private:
  TTrafficTotals ReadTotals() const;

  TTargetTrafficTotals* FTotals;
  std::atomic<int32_t> FTargetID{-1};
  TLockedValue<std::string> FName{std::string()};
  TLockedValue<TTrafficTotals> FValues{TTrafficTotals{}};
};

} // namespace corvalin
