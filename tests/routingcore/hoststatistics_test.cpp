// Host records: the per-host flow limit with its Alert and Notice lines, the
// host table's capacity warnings, idle expiry and the WAN optimiser budget.
#include "config/deviceidentity.h"
#include "routingcore/hoststatistics.h"
#include "tests/support/capturelog.h"

#include <gtest/gtest.h>

#include <string>

namespace corvalin::test
{

namespace
{

TIPv4orV6Address HostAddress(uint32_t N)
{
  // The IPv4 address sits in the last four bytes and the rest stay zero. N fills the low 24 bits:
  // 70000 is 0x11170 and becomes 10.1.17.112.
  TIPv4orV6Address A{};
  A.Bytes[12] = 10;
  A.Bytes[13] = uint8_t(N >> 16);
  A.Bytes[14] = uint8_t(N >> 8);
  A.Bytes[15] = uint8_t(N);
  return A;
}

class TOwnAddress : public IRouterOwnAddresses
{
public:
  bool IsRouterOwnAddress(const TIPv4orV6Address& Address, bool) const override
  {
    return Address == HostAddress(1);
  }
};

// Raises the host's flows to Count through new-flow requests.
THostStats* Fill(THostStatistics& Hosts, const TIPv4orV6Address& Address, uint32_t Count, THostRole Role)
{
  THostStats* Host = nullptr;
  for (uint32_t i = 0; i < Count; ++i)
    Host = Hosts.GetHostStats(Address, 100, Role, false, 10);
  return Host;
}

} // namespace

TEST(HostStatistics, FlowLimitBlocksAndUnblocksWithItsLines)
{
  struct TCase
  {
    THostRole Role;
    const char* Alert;
    const char* Notice;
  };
  const TCase Cases[] = {
      {hrSource,
       "Source host 10.0.0.7 reached maximum traffic flow limit, further connections from this IP are "
       "blocked. "
       "This host might be under a DoS attack!",
       "Source host 10.0.0.7 now has less than 49000 traffic flows. No longer blocking this IP."},
      {hrDestination,
       "Destination host 10.0.0.7 reached maximum traffic flow limit, further connections to this IP are "
       "blocked. This host might be under a DoS attack!",
       "Destination host 10.0.0.7 now has less than 49000 traffic flows. No longer blocking this IP."},
  };
  for (const TCase& Case : Cases)
  {
    // The second argument is the start tick, in tenths of a second. A new table per case keeps the
    // first role's flows out of the second.
    THostStatistics Hosts(1 << 20, 0);
    const TIPv4orV6Address A = HostAddress(7);
    // Exactly 50000 flows are not yet blocked: the limit is looked at when a request arrives,
    // before that request is counted.
    THostStats* Host = Fill(Hosts, A, 50000, Case.Role);
    ASSERT_NE(Host, nullptr);
    EXPECT_EQ(Host->Flows, 50000u);
    EXPECT_FALSE(Host->Blocked);

    // Starts after Fill, whose lines about rising flow counts would otherwise add to the one entry
    // expected here.
    TCaptureLog Log;
    // The request that finds the limit blocks the host; every later one is refused.
    EXPECT_TRUE(Hosts.GetHostStats(A, 100, Case.Role, false, 11)->Blocked);
    EXPECT_EQ(Hosts.GetHostStats(A, 100, Case.Role, false, 12), nullptr);
    EXPECT_EQ(Host->Flows, 50000u);
    ASSERT_EQ(Log.Entries().size(), 1u);
    EXPECT_EQ(Log.Entries()[0].first, lsAlert);
    EXPECT_EQ(Log.Entries()[0].second, Case.Alert);

    Log.Clear();
    // Falling to 49000 does not unblock. The request at tick 14 finds 49000, which is not less
    // than 49000, so the host stays blocked and no flow is added; hence the next release leads to
    // 48999. The request at tick 16 then lifts the block and counts itself, back to 49000.
    while (Host->Flows > 49000)
      Hosts.ReleaseHostFlow(Host, 13);
    EXPECT_TRUE(Hosts.GetHostStats(A, 100, Case.Role, false, 14)->Blocked);
    Hosts.ReleaseHostFlow(Host, 15);
    EXPECT_EQ(Host->Flows, 48999u);
    EXPECT_FALSE(Hosts.GetHostStats(A, 100, Case.Role, false, 16)->Blocked);
    EXPECT_EQ(Host->Flows, 49000u);
    ASSERT_EQ(Log.Entries().size(), 1u);
    EXPECT_EQ(Log.Entries()[0].first, lsNotice);
    EXPECT_EQ(Log.Entries()[0].second, Case.Notice);
  }
}

TEST(HostStatistics, RouterOwnAddressIsNeverBlocked)
{
  TOwnAddress Own;
  THostStatistics Hosts(1 << 20, 0, &Own);
  // Five flows past the count at which another host is blocked, and all of them are counted.
  THostStats* Host = Fill(Hosts, HostAddress(1), 50005, hrDestination);
  EXPECT_FALSE(Host->Blocked);
  EXPECT_EQ(Host->Flows, 50005u);
}

TEST(HostStatistics, RisingFlowCountsAreReported)
{
  THostStatistics Hosts(1 << 20, 0);
  TCaptureLog Log;
  Fill(Hosts, HostAddress(9), 1000, hrSource);
  const auto Entries = Log.Entries();
  ASSERT_EQ(Entries.size(), 2u);
  EXPECT_EQ(Entries[0].first, lsInformational);
  EXPECT_EQ(Entries[0].second, "Source host 10.0.0.9: Number of active flows has risen to 500");
  EXPECT_EQ(Entries[1].second, "Source host 10.0.0.9: Number of active flows has risen to 1000");
}

TEST(HostStatistics, HostTableWarningsEscalateAndAFullTableRefuses)
{
  struct TCase
  {
    uint32_t Records;
    TLogSeverity Severity;
    const char* Line; // nullptr: no line
  };
  // Capacity 16: a quarter is 4, a half 8, three quarters 12.
  const TCase Cases[] = {
      {3, lsDebug, nullptr},
      {4, lsNotice, "4 out of 16 Destination host IP addresses are in use. That is an unusual high number."},
      {8, lsWarning, "8 out of 16 Destination host IP addresses are in use. This might be a DDoS attack!"},
      {12, lsAlert,
       "12 out of 16 Destination host IP addresses are in use. This most likely is a DDoS attack! ACT NOW!"},
      {15, lsAlert,
       "DDoS Attack! All of the 16 Destination host IP addresses are in use. Flows for new hosts are now "
       "dropped! ACT NOW!"},
  };
  for (const TCase& Case : Cases)
  {
    // Starting at tick 100 puts the first possible check at 700. For 4 records the loop makes 3
    // hosts, the request at 699 the fourth, and the one at 704 finds 4 in use before adding its
    // own. For 15 the request at 715 takes the last slot, hence the line about all 16.
    THostStatistics Hosts(16, 100);
    for (uint32_t i = 1; i < Case.Records; ++i)
      ASSERT_NE(Hosts.GetHostStats(HostAddress(i), 100, hrDestination, false, 100), nullptr);
    TCaptureLog Log;
    // Not before 600 ticks after the start; this host makes Records.
    Hosts.GetHostStats(HostAddress(1000), 100, hrDestination, false, 699);
    EXPECT_TRUE(Log.Entries().empty()) << Case.Records;
    Hosts.GetHostStats(HostAddress(1001), 100, hrDestination, false, 700 + Case.Records);
    // At most one warning a minute.
    Hosts.GetHostStats(HostAddress(1002), 100, hrDestination, false, 1000);
    // With 3 records the request at tick 1000 finds 4 in use, a quarter, and still logs nothing:
    // the check at 703 is less than 600 ticks back and counts although it gave no line.
    const auto Entries = Log.Entries();
    if (Case.Line == nullptr)
    {
      EXPECT_TRUE(Entries.empty()) << Case.Records;
      continue;
    }
    ASSERT_EQ(Entries.size(), 1u) << Case.Records;
    EXPECT_EQ(Entries[0].first, Case.Severity);
    EXPECT_EQ(Entries[0].second, Case.Line);
  }
  THostStatistics Full(16, 0);
  for (uint32_t i = 0; i < 16; ++i)
    ASSERT_NE(Full.GetHostStats(HostAddress(i), 100, hrSource, false, 0), nullptr);
  EXPECT_EQ(Full.GetHostStats(HostAddress(99), 100, hrSource, false, 1), nullptr);
  // A known host still gets its record.
  EXPECT_NE(Full.GetHostStats(HostAddress(3), 100, hrSource, false, 1), nullptr);
}

TEST(HostStatistics, QuarterOfALargeTableIsAnUnusualHighNumber)
{
  // The hosts arrive at tick 1, too early for a check. Host 70000 lies outside the range just
  // filled, so at tick 600 it is new and triggers one.
  THostStatistics Hosts(65536, 0);
  for (uint32_t i = 0; i < 16384; ++i)
    Hosts.GetHostStats(HostAddress(i), 100, hrSource, false, 1);
  TCaptureLog Log;
  Hosts.GetHostStats(HostAddress(70000), 100, hrSource, false, 600);
  ASSERT_EQ(Log.Entries().size(), 1u);
  EXPECT_EQ(Log.Entries()[0].second,
            "16384 out of 65536 Source host IP addresses are in use. That is an unusual high number.");
}

TEST(HostStatistics, IdleHostsKeepTheirRecordForSixtySeconds)
{
  THostStatistics Hosts(1024, 0);
  // Set before the first request, as a new record takes its credits from this limit: 20, less one
  // for the admission in the same tick, leaves 19.
  Hosts.SetWANOptimizerCreditLimit(20);
  const TIPv4orV6Address A = HostAddress(5);
  THostStats* Host = Hosts.GetHostStats(A, 100, hrSource, false, 10);
  ASSERT_TRUE(Hosts.AdmitWANOptimizedFlow(*Host, 10));
  EXPECT_EQ(Host->Credits, 19u);
  Hosts.ReleaseHostFlow(Host, 100);
  EXPECT_EQ(Hosts.IdleCount(), 1);
  // 59 s later: still there, counters kept.
  EXPECT_EQ(Hosts.ExpireIdleHosts(690), 0);
  EXPECT_EQ(Hosts.GetHostStats(A, 100, hrSource, false, 690), Host);
  EXPECT_EQ(Host->Credits, 19u);
  EXPECT_EQ(Host->Flows, 1u);
  EXPECT_EQ(Hosts.IdleCount(), 0);
  // Released again; more than 60 s later it is gone.
  Hosts.ReleaseHostFlow(Host, 700);
  // Released at 700, the host is exactly 600 ticks idle at 1300 and stays; at 1301 it is beyond
  // the limit.
  EXPECT_EQ(Hosts.ExpireIdleHosts(1300), 0);
  EXPECT_EQ(Hosts.ExpireIdleHosts(1301), 1);
  EXPECT_EQ(Hosts.Find(A), nullptr);
  THostStats* Fresh = Hosts.GetHostStats(A, 100, hrSource, false, 1302);
  ASSERT_NE(Fresh, nullptr);
  EXPECT_EQ(Fresh->Credits, 20u);
  EXPECT_EQ(Fresh->WANOptimizedFlows, 0u);
  // Releasing a host without flows lists it once.
  Hosts.ReleaseHostFlow(Fresh, 1303);
  Hosts.ReleaseHostFlow(Fresh, 1304);
  EXPECT_EQ(Hosts.IdleCount(), 1);
}

TEST(HostStatistics, ExpiryFreesABoundedNumberPerCall)
{
  THostStatistics Hosts(4096, 0);
  for (uint32_t i = 0; i < 200; ++i)
    Hosts.ReleaseHostFlow(Hosts.GetHostStats(HostAddress(i), 100, hrSource, false, 0), 0);
  // The figures fit a call that stops once it has freed more than 50 records and more than a tenth
  // of those left: three times 51 makes 153, and then only 47 remain.
  EXPECT_EQ(Hosts.ExpireIdleHosts(601), 51);
  EXPECT_EQ(Hosts.ExpireIdleHosts(601), 51);
  EXPECT_EQ(Hosts.ExpireIdleHosts(601), 51);
  EXPECT_EQ(Hosts.ExpireIdleHosts(601), 47);
  EXPECT_EQ(Hosts.Count(), 0u);

  // A tenth of a large idle set goes per call.
  for (uint32_t i = 0; i < 2000; ++i)
    Hosts.ReleaseHostFlow(Hosts.GetHostStats(HostAddress(i), 100, hrSource, false, 0), 0);
  // 182 freed leaves 1818, whose tenth is 181; with 181 freed the count would not yet exceed that
  // tenth.
  EXPECT_EQ(Hosts.ExpireIdleHosts(601), 182);
}

TEST(HostStatistics, WANOptimiserBudget)
{
  THostStatistics Hosts(1024, 0);
  Hosts.SetWANOptimizerCreditLimit(2);
  // The new record starts with 2 credits. An admission costs one and a release gives none back, so
  // the next attempt in tick 0 fails although a flow has ended.
  THostStats* Host = Hosts.GetHostStats(HostAddress(3), 100, hrSource, false, 0);
  EXPECT_TRUE(Hosts.AdmitWANOptimizedFlow(*Host, 0));
  EXPECT_TRUE(Hosts.AdmitWANOptimizedFlow(*Host, 0));
  // The limit on concurrent flows.
  EXPECT_FALSE(Hosts.AdmitWANOptimizedFlow(*Host, 0));
  EXPECT_EQ(Host->WANOptimizedFlows, 2u);
  EXPECT_EQ(Host->Credits, 0u);
  Hosts.ReleaseWANOptimizedFlow(*Host);
  // Credits spent: no admission in the same tick, a refill of 100 a tick later.
  EXPECT_FALSE(Hosts.AdmitWANOptimizedFlow(*Host, 0));
  EXPECT_TRUE(Hosts.AdmitWANOptimizedFlow(*Host, 1));
  // 0 credits plus the refill of 100, less one for this admission.
  EXPECT_EQ(Host->Credits, 99u);

  // With a limit of 0 the flow is refused even ticks later, while ForceWANOptimizedFlow counts it
  // regardless. The second release finds the unsigned count at 0 and must not wrap it round.
  Hosts.SetWANOptimizerCreditLimit(0);
  THostStats* Other = Hosts.GetHostStats(HostAddress(4), 100, hrSource, false, 5);
  EXPECT_FALSE(Hosts.AdmitWANOptimizedFlow(*Other, 9));
  Hosts.ForceWANOptimizedFlow(*Other);
  EXPECT_EQ(Other->WANOptimizedFlows, 1u);
  Hosts.ReleaseWANOptimizedFlow(*Other);
  Hosts.ReleaseWANOptimizedFlow(*Other);
  EXPECT_EQ(Other->WANOptimizedFlows, 0u);
}

TEST(HostStatistics, CapacityIs256RecordsPerMiBOfMemory)
{
  // These sizes are shared with other code, so they are put back at the end. EXPECT, unlike
  // ASSERT, does not leave the function on failure, which lets the restore run.
  const TMemorySizes Saved = MemorySizes();
  for (auto [MiB, Capacity] : {std::pair{256, 65536u}, {4096, 1048576u}})
  {
    TMemorySizes Sizes = Saved;
    Sizes.TotalMiB = MiB;
    SetMemorySizes(Sizes);
    EXPECT_EQ(HostTableCapacityOfMemory(), Capacity) << MiB;
  }
  // Unreadable memory counts as 4096 MiB.
  EXPECT_EQ(ComputeMemorySizes(-1).TotalMiB, 4096);
  SetMemorySizes(Saved);
}

} // namespace corvalin::test
