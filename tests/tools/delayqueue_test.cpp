/*
 * Drives a packet delay queue and the parser of its command text with made-up microsecond times,
 * so no test sleeps. A push records an id with its arrival time; a release gets the current time
 * and hands the due ids to a callback, oldest first. Each test builds its own queue, so no state
 * passes between them.
 */
#include "delayline/delayqueue.h"
#include "delayline/delayspec.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace corvalin
{
namespace
{

// Takes the due ids out of the queue, so asking twice for the same time gives them only once.
std::vector<uint32_t> ReleaseAt(TDelayQueue& Queue, int64_t NowUs)
{
  std::vector<uint32_t> Ids;
  Queue.ReleaseDue(NowUs, [&Ids](uint32_t Id) { Ids.push_back(Id); });
  return Ids;
}

TEST(DelayQueue, HoldsEachPacketForTheDelayAndReleasesInArrivalOrder)
{
  TDelayQueue Queue(5000, 16);
  // -1 says that nothing is held, as opposed to 0 for a packet that is due now.
  EXPECT_EQ(-1, Queue.WaitUs(0));
  ASSERT_TRUE(Queue.Push(1, 1000));
  ASSERT_TRUE(Queue.Push(2, 1200));
  ASSERT_TRUE(Queue.Push(3, 4000));
  EXPECT_EQ(5000, Queue.WaitUs(1000));
  EXPECT_TRUE(ReleaseAt(Queue, 5999).empty());
  EXPECT_EQ(1, Queue.WaitUs(5999));
  // The due time itself counts: 1000 + 5000 = 6000 frees packet 1, while packet 2 stays until
  // 6200.
  EXPECT_EQ((std::vector<uint32_t>{1}), ReleaseAt(Queue, 6000));
  // Late wake-ups release everything that fell due meanwhile, oldest first.
  EXPECT_EQ((std::vector<uint32_t>{2, 3}), ReleaseAt(Queue, 20000));
  EXPECT_TRUE(Queue.Empty());
  EXPECT_EQ(-1, Queue.WaitUs(20000));
}

TEST(DelayQueue, AFullQueueRefusesUntilItDrainsAndTheRingWrapsAround)
{
  TDelayQueue Queue(100, 3);
  uint32_t Next = 0;
  int64_t Now = 0;
  std::vector<uint32_t> Released;
  // Several rounds wrap the ring's head past its end.
  for (int Round = 0; Round < 4; ++Round)
  {
    // Next runs on across the rounds, so the ids are 0 to 11 and each must end up at its own
    // index.
    for (int i = 0; i < 3; ++i)
      ASSERT_TRUE(Queue.Push(Next++, Now));
    EXPECT_FALSE(Queue.Push(999, Now)) << "round " << Round;
    EXPECT_EQ(3u, Queue.Size());
    Now += 100;
    Queue.ReleaseDue(Now, [&Released](uint32_t Id) { Released.push_back(Id); });
    EXPECT_TRUE(Queue.Empty());
  }
  ASSERT_EQ(12u, Released.size());
  for (uint32_t i = 0; i < Released.size(); ++i)
    EXPECT_EQ(i, Released[i]);
}

TEST(DelayQueue, AClockSteppingBackNeverReordersOrReleasesEarly)
{
  TDelayQueue Queue(1000, 8);
  ASSERT_TRUE(Queue.Push(1, 50000));
  // The second packet reads an earlier time; it still waits behind the first.
  ASSERT_TRUE(Queue.Push(2, 10000));
  // Packet 2 alone would be due at 11000, but packet 1 ahead of it is due at 51000.
  EXPECT_TRUE(ReleaseAt(Queue, 50999).empty());
  EXPECT_EQ((std::vector<uint32_t>{1, 2}), ReleaseAt(Queue, 51000));
}

TEST(DelayQueue, ReleaseAllHandsOverWhatIsHeldAtTheEnd)
{
  TDelayQueue Queue(1000000, 4);
  Queue.Push(7, 0);
  Queue.Push(8, 0);
  std::vector<uint32_t> Ids;
  // Takes no time: the ids come out although their delay of one second has not passed.
  EXPECT_EQ(2u, Queue.ReleaseAll([&Ids](uint32_t Id) { Ids.push_back(Id); }));
  EXPECT_EQ((std::vector<uint32_t>{7, 8}), Ids);
  EXPECT_TRUE(Queue.Empty());
  // Nothing is held twice: a later due time releases nothing more.
  EXPECT_TRUE(ReleaseAt(Queue, 5000000).empty());
}

TEST(DelayQueue, AZeroDelayReleasesAtOnceAndANegativeOneCountsAsZero)
{
  for (int64_t Delay : {0, -5})
  {
    TDelayQueue Queue(Delay, 2);
    ASSERT_TRUE(Queue.Push(4, 300));
    EXPECT_EQ(0, Queue.WaitUs(300));
    EXPECT_EQ((std::vector<uint32_t>{4}), ReleaseAt(Queue, 300));
  }
}

TEST(DelaySpec, ReadsQueueAndDelayAndRefusesAnythingElse)
{
  struct TCase
  {
    const char* Text;
    std::optional<int64_t> Queue;
    int64_t DelayUs;
  };
  // The delay is in milliseconds with at most one decimal, so 2.5 gives 2500 µs; 65535 and 60000
  // are the last values accepted.
  const TCase Cases[] = {
      {"0:5", 0, 5000},
      {"65535:20", 65535, 20000},
      {"3:2.5", 3, 2500},
      {"1:0", 1, 0},
      {"2:60000", 2, 60000000},
      {"2:60000.1", std::nullopt, 0},
      {"2:60001", std::nullopt, 0},
      {"65536:5", std::nullopt, 0},
      {"5", std::nullopt, 0},
      {":5", std::nullopt, 0},
      {"5:", std::nullopt, 0},
      {"-1:5", std::nullopt, 0},
      {"1:-5", std::nullopt, 0},
      {"1:5x", std::nullopt, 0},
      {"1:.5", std::nullopt, 0},
      {"1:5.", std::nullopt, 0},
      {"1:5.25", std::nullopt, 0},
      {"1:5:6", std::nullopt, 0},
      {" 1:5", std::nullopt, 0},
      {"1:99999999999999999999", std::nullopt, 0},
  };
  for (const TCase& Case : Cases)
  {
    const auto Spec = ParseDelaySpec(Case.Text);
    // Stopping here on a mismatch keeps the dereference of Case.Queue below valid.
    ASSERT_EQ(Case.Queue.has_value(), Spec.has_value()) << Case.Text;
    if (Spec)
    {
      EXPECT_EQ(*Case.Queue, Spec->Queue) << Case.Text;
      EXPECT_EQ(Case.DelayUs, Spec->DelayUs) << Case.Text;
    }
  }
}

} // namespace
} // namespace corvalin
