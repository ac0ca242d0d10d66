#include "tests/integration/faults/benchswitches.h"

#include "appliance/serviceslots.h"
#include "foundation/log.h"
#include "tunnels/targettraffictotals.h"

#include <cstdlib>
#include <string_view>
#include <utility>

namespace corvalin::test
{

void InstallBenchSwitches(TServiceSlots& Slots)
{
  const char* Totals = std::getenv("CORVALIN_BENCH_TRAFFIC_TOTALS");
  if (!Totals || std::string_view(Totals) != "off")
    return;
  Slots.CreateRoutingCore = [Previous = std::move(Slots.CreateRoutingCore)](TServiceContext& Context)
  {
    // The routing core takes the totals when it is made: hidden for that
    // step only, so the accounting objects made before keep theirs.
    TTargetTrafficTotals* Kept = Context.Services.Find<TTargetTrafficTotals>();
    Context.Services.Withdraw<TTargetTrafficTotals>();
    Log(lsWarning,
        "[BENCH] The routing core runs without traffic totals (CORVALIN_BENCH_TRAFFIC_TOTALS=off)");
    if (Previous)
      Previous(Context);
    if (Kept)
      Context.Services.Provide(*Kept);
  };
}

} // namespace corvalin::test
