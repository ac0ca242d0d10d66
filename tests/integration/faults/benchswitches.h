// Switches of corvalind_faults (the test build of the daemon) that only the
// benchmarks use; corvalind has none of them, and no setting reaches them.
#pragma once

namespace corvalin
{

struct TServiceSlots;

namespace test
{

// CORVALIN_BENCH_TRAFFIC_TOTALS=off: the routing core runs without the
// traffic totals (no per-target or per-pair count on the LAN path, the
// channels or the bonding engine), so that a benchmark can set a tunnel's
// throughput with accounting beside the same tunnel without it. The rest of
// the daemon still has its totals (reading them shows nothing new).
void InstallBenchSwitches(TServiceSlots& Slots);

} // namespace test
} // namespace corvalin
