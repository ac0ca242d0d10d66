#include "foundation/randomgenerator.h"
#include "tests/support/seededrandom.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace corvalin
{
namespace
{

// Restores the process-wide state for the tests that follow.
class RandomGeneratorTest : public ::testing::Test
{
protected:
  void SetUp() override { SetRandomState(InitialRandomState); }
  void TearDown() override { SetRandomState(InitialRandomState); }
};

// The full range [0, 2^32 - 1) maps a state x > 0 to x - 1, so the draw shows
// the state itself.
uint32_t NextState()
{
  return NextRandomInRange(0, 0xFFFFFFFFu) + 1;
}

TEST_F(RandomGeneratorTest, StateSequenceFromTheStartUpValue)
{
  EXPECT_EQ(GetRandomState(), 237123012u);
  const uint32_t Expected[] = {1539874985u, 3026800551u, 773966921u, 3803452477u, 1715667108u, 3433558639u};
  for (uint32_t State : Expected)
  {
    EXPECT_EQ(NextState(), State);
    EXPECT_EQ(GetRandomState(), State);
  }
}

TEST_F(RandomGeneratorTest, RangesMapTheSequenceByMultiplyShift)
{
  struct Case
  {
    uint32_t Low, High, Expected;
  };
  // Each case consumes one step of the sequence above.
  const Case Cases[] = {
      {0, 100, 35},
      {10, 20, 17},
      {0, 1, 0},
      {5, 5, 5},
      {0, 0xFFFFFFFFu, 1715667107u},
      {1000, 1000000, 799638},
  };
  for (const Case& C : Cases)
    EXPECT_EQ(NextRandomInRange(C.Low, C.High), C.Expected) << C.Low << ".." << C.High;
}

TEST_F(RandomGeneratorTest, DegenerateRangesAlwaysReturnLow)
{
  for (int I = 0; I < 1000; ++I)
  {
    ASSERT_EQ(NextRandomInRange(0, 1), 0u);
    ASSERT_EQ(NextRandomInRange(5, 5), 5u);
  }
}

TEST_F(RandomGeneratorTest, DrawsStayInRange)
{
  for (int I = 0; I < 10000; ++I)
  {
    const uint32_t Value = NextRandomInRange(7, 19);
    ASSERT_GE(Value, 7u);
    ASSERT_LT(Value, 19u);
  }
}

TEST_F(RandomGeneratorTest, ZeroStateIsReplaced)
{
  SetRandomState(0);
  EXPECT_EQ(GetRandomState(), InitialRandomState);
  ReseedRandom();
  EXPECT_NE(GetRandomState(), 0u);
}

// Concurrent callers each take their own step: together they draw exactly
// the first N states of the sequence, none twice.
TEST_F(RandomGeneratorTest, ConcurrentDrawsTakeDistinctSteps)
{
  constexpr int Threads = 4;
  constexpr int PerThread = 20000;
  std::vector<std::vector<uint32_t>> Drawn(Threads);
  std::vector<std::thread> Workers;
  for (int T = 0; T < Threads; ++T)
    Workers.emplace_back(
        [&Drawn, T]
        {
          for (int I = 0; I < PerThread; ++I)
            Drawn[T].push_back(NextState());
        });
  for (auto& W : Workers)
    W.join();

  std::vector<uint32_t> All;
  for (auto& D : Drawn)
    All.insert(All.end(), D.begin(), D.end());
  SetRandomState(InitialRandomState);
  std::vector<uint32_t> Expected;
  for (int I = 0; I < Threads * PerThread; ++I)
    Expected.push_back(NextState());
  std::sort(All.begin(), All.end());
  std::sort(Expected.begin(), Expected.end());
  EXPECT_EQ(All, Expected);
}

} // namespace
} // namespace corvalin

namespace corvalin
{
namespace
{

// A seeded source replays the process-wide sequence from the same state,
// without touching the process-wide state.
TEST_F(RandomGeneratorTest, ASeededSourceReplaysTheSequence)
{
  TSeededRandom First;
  TSeededRandom Second;
  std::vector<uint32_t> Draws;
  for (int I = 0; I < 6; ++I)
    Draws.push_back(First.NextInRange(0, 0xFFFFFFFFu) + 1);
  EXPECT_EQ(Draws, (std::vector<uint32_t>{1539874985u, 3026800551u, 773966921u, 3803452477u, 1715667108u,
                                          3433558639u}));
  EXPECT_EQ(GetRandomState(), InitialRandomState);
  for (int I = 0; I < 6; ++I)
    Second.NextInRange(0, 0xFFFFFFFFu);
  EXPECT_EQ(First.Draws, Second.Draws);
  EXPECT_EQ(TSeededRandom(0).NextInRange(0, 0xFFFFFFFFu) + 1, 1539874985u) << "zero seed is replaced";
  const TRandomSource& Real = TRandomSource::Real();
  EXPECT_EQ(Real.NextInRange(0, 0xFFFFFFFFu) + 1, 1539874985u) << "the real source is the process-wide one";
}

} // namespace
} // namespace corvalin
