#include "appliance/kerneltunables.h"
#include "serverfixture.h"

#include <gtest/gtest.h>

#include <map>

using namespace corvalin;

namespace
{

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
  ASSERT_EQ(Writer.Written.size(), 26u);
  EXPECT_EQ(Writer.Written.front(), (TKernelTunable{"/proc/sys/net/core/rmem_max", "16777216"}));
  EXPECT_EQ(Writer.Written[4], (TKernelTunable{"/proc/sys/net/ipv4/tcp_mem", "65536 131072 262144"}));
  EXPECT_EQ(Writer.Written.back(), (TKernelTunable{"/proc/sys/net/ipv6/route/flush", "1"}));
  EXPECT_EQ(Writer.Written, NetworkTunables(2048, 524288));

  const auto Map = AsMap(Writer.Written);
  EXPECT_EQ(Map.size(), 26u) << "a path is written twice";
  EXPECT_EQ(Map.at("/proc/sys/net/core/wmem_max"), "16777216");
  EXPECT_EQ(Map.at("/proc/sys/net/core/rmem_default"), "524288");
  EXPECT_EQ(Map.at("/proc/sys/net/core/wmem_default"), "524288");
  EXPECT_EQ(Map.at("/proc/sys/net/ipv4/tcp_rmem"), "524288 524288 16777216");
  EXPECT_EQ(Map.at("/proc/sys/net/ipv4/tcp_wmem"), "524288 524288 16777216");
  EXPECT_EQ(Map.at("/proc/sys/net/ipv4/tcp_notsent_lowat"), "524288");
  EXPECT_EQ(Map.at("/proc/sys/net/core/somaxconn"), "32768");
  EXPECT_EQ(Map.at("/proc/sys/net/ipv4/tcp_slow_start_after_idle"), "0");
  EXPECT_EQ(Map.at("/proc/sys/net/ipv4/tcp_fin_timeout"), "5");
  EXPECT_EQ(Map.at("/proc/sys/net/ipv6/ip6frag_high_thresh"), "262144");
}

TEST(KernelTunables, SmallSocketBuffersKeepTheFloors)
{
  const auto Map = AsMap(NetworkTunables(512, 4096));
  EXPECT_EQ(Map.at("/proc/sys/net/ipv4/tcp_mem"), "16384 32768 65536");
  EXPECT_EQ(Map.at("/proc/sys/net/core/rmem_default"), "262144");
  EXPECT_EQ(Map.at("/proc/sys/net/ipv4/tcp_rmem"), "65536 262144 16777216");
  EXPECT_EQ(Map.at("/proc/sys/net/ipv4/tcp_notsent_lowat"), "262144");
}
