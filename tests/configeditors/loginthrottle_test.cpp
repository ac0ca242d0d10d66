/*
 * Runs the login throttle on a hand-driven clock, so a refusal window ends exactly when the test
 * moves time by its length.
 */
#include "configeditors/loginthrottle.h"

#include "tests/support/manualclock.h"

#include <gtest/gtest.h>

namespace corvalin
{
namespace
{

TEST(LoginThrottle, WindowsDoubleFromTheFifthFailureUpToAMinute)
{
  // Failures count per address and per user name, so each is asked below with an unknown partner.
  // "ROOT" is found after failures of "root", so case makes no difference to names.
  TManualClock Clock(5000);
  TLoginThrottle Throttle(Clock);
  // Window opened by the n-th failure in a row (0: none).
  const std::vector<int64_t> Windows = {0, 0, 0, 0, 2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000};
  for (size_t I = 0; I < Windows.size(); ++I)
  {
    SCOPED_TRACE(I + 1);
    std::string Notice;
    EXPECT_EQ(Throttle.Failed("10.0.0.1", "root", Notice), Windows[I] > 0);
    EXPECT_EQ(Throttle.Blocked("10.0.0.1", "nobody"), Windows[I]);
    EXPECT_EQ(Throttle.Blocked("10.0.0.2", "ROOT"), Windows[I]);
    EXPECT_EQ(Throttle.Blocked("10.0.0.2", "nobody"), 0);
    if (Windows[I] > 0)
    {
      EXPECT_EQ(Notice, "Too many failed logins from this address; logins refused for " +
                            std::to_string(Windows[I] / 1000) + " s");
    }
    // Moving by exactly the window must already end the block; for a window of 0 the clock stands
    // still.
    Clock.Advance(Windows[I]);
    EXPECT_EQ(Throttle.Blocked("10.0.0.1", "root"), 0);
  }
  Throttle.Succeeded("10.0.0.1", "Root");
  EXPECT_EQ(Throttle.Count(), 0u);
}

TEST(LoginThrottle, ForgetsQuietEntriesAndStaysBounded)
{
  TManualClock Clock(5000);
  TLoginThrottle Throttle(Clock, 8);
  std::string Notice;
  for (int I = 0; I < 4; ++I)
    Throttle.Failed("10.0.0.1", "root", Notice);
  Clock.Advance(TLoginThrottle::ForgetAfterMs);
  // The count started over: a fifth failure opens no window.
  EXPECT_FALSE(Throttle.Failed("10.0.0.1", "root", Notice));
  for (int I = 0; I < 100; ++I)
  {
    Clock.Advance(1);
    Throttle.Failed("192.168.0." + std::to_string(I), "user" + std::to_string(I), Notice);
  }
  EXPECT_LE(Throttle.Count(), 8u);
  // A very long user name costs no more than a short one.
  for (int I = 0; I < 5; ++I)
    Throttle.Failed("10.0.0.3", std::string(100000, 'u'), Notice);
  // The address is new, so the block comes from the name: 300 and 100000 letters count as the same
  // user.
  EXPECT_GT(Throttle.Blocked("10.0.0.4", std::string(300, 'u')), 0);
}

} // namespace
} // namespace corvalin
