/*
 * Compares the list of kernel network settings, path by path and value by value, with what two
 * input numbers should give. One test records what is really written and so pins the order as
 * well, the other looks up single values in the computed list when the buffer size is small.
 */
#include "appliance/kerneltunables.h"
#include "tests/appliance/serverfixture.h"

#include <gtest/gtest.h>

#include <map>

namespace corvalin
{

namespace
{

// Lets a test look values up by path whatever their order. A path listed twice keeps its last
// value here, so a duplicate shows up only in the ordered comparison.
std::map<std::string, std::string> AsMap(const std::vector<TKernelTunable>& Tunables)
{
  std::map<std::string, std::string> Map;
  for (const TKernelTunable& T : Tunables)
    Map[T.Path] = T.Value;
  return Map;
}

} // namespace

TEST(KernelTunables, WrittenInOrderWithTheDerivedSizes)
{
  test::TRecordingProcWriter Writer;
  WriteNetworkTunables(2048, 524288);
  const std::string Net = "/proc/sys/net/";
  const std::vector<TKernelTunable> Expected = {
      {Net + "core/rmem_max", "16777216"},
      {Net + "core/wmem_max", "16777216"},
      {Net + "core/rmem_default", "524288"},
      {Net + "core/wmem_default", "524288"},
      {Net + "ipv4/tcp_mem", "65536 131072 262144"},
      {Net + "ipv4/tcp_rmem", "524288 524288 16777216"},
      {Net + "ipv4/tcp_wmem", "524288 524288 16777216"},
      {Net + "ipv4/tcp_notsent_lowat", "524288"},
      {Net + "core/somaxconn", "32768"},
      {Net + "core/netdev_max_backlog", "16384"},
      {Net + "core/optmem_max", "65535"},
      {Net + "ipv4/tcp_max_tw_buckets", "1440000"},
      {Net + "ipv4/tcp_tw_reuse", "1"},
      {Net + "ipv4/tcp_max_orphans", "2048"},
      {Net + "ipv4/ipfrag_low_thresh", "196608"},
      {Net + "ipv6/ip6frag_low_thresh", "196608"},
      {Net + "ipv4/ipfrag_high_thresh", "262144"},
      {Net + "ipv6/ip6frag_high_thresh", "262144"},
      {Net + "ipv4/tcp_no_metrics_save", "1"},
      {Net + "ipv4/tcp_slow_start_after_idle", "0"},
      {Net + "ipv4/tcp_fin_timeout", "5"},
      {Net + "ipv4/tcp_keepalive_time", "300"},
      {Net + "ipv4/tcp_keepalive_probes", "5"},
      {Net + "ipv4/tcp_keepalive_intvl", "15"},
      {Net + "ipv4/route/flush", "1"},
      {Net + "ipv6/route/flush", "1"},
  };
  // Stops the test on a size mismatch, because the loop below indexes Written up to the size of
  // Expected.
  ASSERT_EQ(Writer.Written.size(), Expected.size());
  for (size_t I = 0; I < Expected.size(); ++I)
    EXPECT_EQ(Writer.Written[I], Expected[I]) << "tunable " << I << " " << Expected[I].Path;
}

TEST(KernelTunables, SmallSocketBuffersKeepTheFloors)
{
  // 4096 is raised to 262144 for the default size, and the smallest tcp_rmem value stays at 65536.
  // tcp_mem still follows the first argument: 512 times 32, 64 and 128.
  const auto Map = AsMap(NetworkTunables(512, 4096));
  EXPECT_EQ(Map.at("/proc/sys/net/ipv4/tcp_mem"), "16384 32768 65536");
  EXPECT_EQ(Map.at("/proc/sys/net/core/rmem_default"), "262144");
  EXPECT_EQ(Map.at("/proc/sys/net/ipv4/tcp_rmem"), "65536 262144 16777216");
  EXPECT_EQ(Map.at("/proc/sys/net/ipv4/tcp_notsent_lowat"), "262144");
}

} // namespace corvalin
