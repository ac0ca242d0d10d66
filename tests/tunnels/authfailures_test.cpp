// Failed channel authentications per address: the growing wait, the quiet
// window that forgets, the Notice once per window, and the bounded table.
#include "tests/support/capturelog.h"
#include "tests/support/manualclock.h"
#include "tunnels/authfailures.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvalin
{
namespace
{

constexpr uint32_t Guesser = 0x0900000a; // 10.0.0.9
constexpr uint32_t SecondGuesser = 0x0800000a;

size_t NoticesAbout(const test::TCaptureLog& Capture, const std::string& Address)
{
  size_t N = 0;
  for (const auto& [Severity, Line] : Capture.Entries())
    N += Severity == lsNotice && Line.find("[VPN-Init] " + Address + ": ") == 0;
  return N;
}

TEST(AuthFailureTrackerTest, EveryFailureOfAnAddressWaitsLongerWhateverTheConnection)
{
  TManualClock Clock;
  test::TCaptureLog Capture;
  TAuthFailureTracker Tracker(&Clock);
  const uint32_t Expected[] = {1000, 2000, 4000, 8000, 16000, 16000, 16000};
  for (uint32_t Delay : Expected)
  {
    EXPECT_EQ(Tracker.Failed(Guesser), Delay);
    Clock.Advance(Delay);
  }
  EXPECT_EQ(Tracker.Failures(Guesser), 7);
  // Another address starts from the beginning.
  EXPECT_EQ(Tracker.Failed(SecondGuesser), 1000u);
  // Named once in the window, from the fifth failure on.
  EXPECT_EQ(NoticesAbout(Capture, "10.0.0.9"), 1u);
  EXPECT_TRUE(Capture.Contains("[VPN-Init] 10.0.0.9: 5 failed channel authentications since the last such "
                               "line; wrong passwords from this address are now answered after 16 s"));
  EXPECT_EQ(NoticesAbout(Capture, "10.0.0.8"), 0u);

  // Failing on keeps the address named once per window (the loop left the
  // clock 16 s after the last failure).
  Clock.Advance(TAuthFailureTracker::WindowMs - 16000 - 1);
  Tracker.Failed(Guesser);
  EXPECT_EQ(NoticesAbout(Capture, "10.0.0.9"), 2u);

  // A quiet window forgets; a passed authentication forgets at once.
  Clock.Advance(TAuthFailureTracker::WindowMs + 1);
  EXPECT_EQ(Tracker.Failures(Guesser), 0);
  EXPECT_EQ(Tracker.Failed(Guesser), 1000u);
  EXPECT_EQ(Tracker.Failed(Guesser), 2000u);
  Tracker.Passed(Guesser);
  EXPECT_EQ(Tracker.Failed(Guesser), 1000u);
}

TEST(AuthFailureTrackerTest, TheTableIsBoundedAndTheStalestAddressGivesWay)
{
  TManualClock Clock;
  TAuthFailureTracker Tracker(&Clock, 3);
  for (uint32_t Address = 1; Address <= 3; ++Address)
  {
    Tracker.Failed(Address);
    Clock.Advance(10);
  }
  Tracker.Failed(1); // 1 is fresh again: 2 is the stalest now
  Tracker.Failed(4);
  EXPECT_EQ(Tracker.Size(), 3u);
  EXPECT_EQ(Tracker.Failures(1), 2);
  EXPECT_EQ(Tracker.Failures(2), 0);
  EXPECT_EQ(Tracker.Failures(3), 1);
  EXPECT_EQ(Tracker.Failures(4), 1);
}

} // namespace
} // namespace corvalin
