// What a thread logs at Error or worse while a watch lives on it: only its
// own lines, the last one kept, nested watches in turn.
#include "foundation/log.h"
#include "foundation/threadlogwatch.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace corvalin
{
namespace
{

TEST(ThreadLogWatchTest, SeesOnlyItsThreadsSevereLines)
{
  TThreadLogWatch Watch;
  Log(lsWarning, "a warning is no refusal");
  Log(lsInformational, "nor is news");
  EXPECT_FALSE(Watch.Seen());
  std::thread([] { Log(lsError, "another thread's error"); }).join();
  EXPECT_FALSE(Watch.Seen());
  Log(lsError, "first");
  LogFmt(lsCritical, "second ", 2);
  EXPECT_EQ(Watch.Count(), 2);
  EXPECT_EQ(Watch.LastLine(), "second 2");
  Log(lsError, std::string(5000, 'x'));
  EXPECT_EQ(Watch.LastLine().size(), TThreadLogWatch::MaxLineLength);
}

TEST(ThreadLogWatchTest, NestedWatchesSeeTheirOwnTime)
{
  TThreadLogWatch Outer;
  {
    TThreadLogWatch Inner;
    Log(lsError, "inner");
    EXPECT_EQ(Inner.LastLine(), "inner");
  }
  EXPECT_FALSE(Outer.Seen());
  Log(lsAlert, "outer");
  EXPECT_EQ(Outer.LastLine(), "outer");
}

} // namespace
} // namespace corvalin
