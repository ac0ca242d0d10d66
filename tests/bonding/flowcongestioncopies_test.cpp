// Telling a report's copy from a new report by its bytes and the flow it
// came in.
#include "bonding/flowcongestioncopies.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvalin
{
namespace
{

// Each step: a report's bytes (one letter stands for a body), the flow it
// came in, whether it is applied.
struct TStep
{
  char Body;
  uint32_t Flow;
  bool Applied;
};

TEST(FlowCongestionReportCopies, CopiesAreMatchedInTheOrderOfTheOtherFlow)
{
  const std::vector<std::pair<std::string, std::vector<TStep>>> cases = {
      {"copy after its report", {{'a', 1, true}, {'a', 2, false}, {'b', 2, true}, {'b', 1, false}}},
      {"same bytes twice on one flow are two reports", {{'a', 1, true}, {'a', 1, true}}},
      {"a held flow's copies, one body repeated",
       {{'a', 1, true}, {'b', 1, true}, {'a', 1, true}, {'a', 2, false}, {'b', 2, false}, {'a', 2, false}}},
      {"a copy lost before sending: the later copy drops the earlier",
       {{'a', 1, true}, {'b', 1, true}, {'b', 2, false}, {'a', 2, true}}},
      {"a third flow's report matches either", {{'a', 1, true}, {'a', 3, false}, {'a', 2, true}}},
  };
  for (const auto& [name, steps] : cases)
  {
    SCOPED_TRACE(name);
    TFlowCongestionReportCopies copies;
    for (size_t i = 0; i < steps.size(); ++i)
    {
      const uint8_t body[2] = {uint8_t(steps[i].Body), 7};
      EXPECT_EQ(copies.Take(body, 2, steps[i].Flow, 0), steps[i].Applied) << "step " << i;
    }
  }
}

// Bounded in number and time: the oldest unmatched report goes first, and a
// copy held past the keep time is taken as new.
TEST(FlowCongestionReportCopies, RemembersAtMostCapacityReportsForAtMostTheKeepTime)
{
  TFlowCongestionReportCopies copies;
  for (uint32_t n = 0; n <= TFlowCongestionReportCopies::Capacity; ++n)
    EXPECT_TRUE(copies.Take(reinterpret_cast<const uint8_t*>(&n), 4, 1, 0));
  EXPECT_EQ(copies.Remembered(), TFlowCongestionReportCopies::Capacity);
  uint32_t oldest = 0, newest = TFlowCongestionReportCopies::Capacity;
  EXPECT_TRUE(copies.Take(reinterpret_cast<const uint8_t*>(&oldest), 4, 2, 0)) << "forgotten";
  EXPECT_FALSE(copies.Take(reinterpret_cast<const uint8_t*>(&newest), 4, 2, 0));

  TFlowCongestionReportCopies timed;
  const uint8_t body[1] = {1};
  EXPECT_TRUE(timed.Take(body, 1, 1, 100));
  EXPECT_TRUE(timed.Take(body, 1, 2, 100 + TFlowCongestionReportCopies::KeepMilliseconds + 1));
  EXPECT_FALSE(timed.Take(body, 1, 1, 100 + TFlowCongestionReportCopies::KeepMilliseconds + 1))
      << "the new one's copy still matches";
  EXPECT_EQ(timed.Remembered(), 0u);
}

} // namespace
} // namespace corvalin
