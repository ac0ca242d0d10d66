#include "routingcore/droptable.h"

#include "routingcore/laningress.h"
#include "routingcore/lanreceive.h"
#include "tests/routingcore/droplistcheck.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace corvalin
{
namespace
{

constexpr TDropReason SampleReasons[] = {
    {3, "Small", "a code counted by direct look-up"},
    {127, "Edge", "the last direct code"},
    {128, "Large", "the first code searched for"},
    {9999, "Huge", "a code far out"},
};

// Each code lands on its own line, whether looked up directly or searched;
// a code the list lacks (negative, unknown small, unknown large) counts as
// unlisted and never on a listed line.
TEST(DropTable, CountsEveryCodeOnItsOwnLine)
{
  TDropTable table("Sample", SampleReasons);
  const struct
  {
    int32_t Code;
    int32_t Times;
  } counts[] = {{3, 1}, {127, 2}, {128, 3}, {9999, 4}, {4, 5}, {-1, 6}, {200, 7}};
  for (const auto& c : counts)
    for (int32_t i = 0; i < c.Times; ++i)
      table.Count(c.Code);
  EXPECT_EQ(table.Counted(3), 1u);
  EXPECT_EQ(table.Counted(127), 2u);
  EXPECT_EQ(table.Counted(128), 3u);
  EXPECT_EQ(table.Counted(9999), 4u);
  EXPECT_EQ(table.Unlisted(), 18u);
  EXPECT_EQ(table.Counted(4), 18u) << "an unknown code reads the unlisted count";
  EXPECT_EQ(table.Total(), 28u);

  std::vector<std::pair<std::string, uint64_t>> walked;
  table.ForEach([&](const TDropReason& Reason, uint64_t Count) { walked.emplace_back(Reason.Name, Count); });
  const std::vector<std::pair<std::string, uint64_t>> expected{
      {"Small", 1}, {"Edge", 2}, {"Large", 3}, {"Huge", 4}};
  EXPECT_EQ(walked, expected);
  EXPECT_STREQ(table.Stage(), "Sample");
}

TEST(DropTable, TheRoutingCoreStagesListEveryReasonOnce)
{
  test::ExpectWellFormedDropList("LAN receive", LANReceiveDrops);
  test::ExpectWellFormedDropList("LAN ingress", IngressReleases);
}

} // namespace
} // namespace corvalin
