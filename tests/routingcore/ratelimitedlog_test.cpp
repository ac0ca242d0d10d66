// The one rate-limited log of the data plane: every event counted, a few
// lines per window, the rest summed up when a later window opens, and lines
// that find no free log entry counted as lost instead of waited for.
#include "routingcore/ratelimitedlog.h"
#include "tests/support/capturelog.h"
#include "tests/support/manualclock.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvalin
{
namespace
{

TEST(RateLimitedLog, LinesPerWindowAndOneSummaryOfTheRest)
{
  test::TCaptureLog Capture;
  TManualClock Clock;
  TRateLimitedLog Log("Corrupt slice dropped", Clock, 3, 1000, lsError);
  for (int I = 0; I < 5; ++I)
    Log.Count(" from flow ", I);
  Clock.Advance(999);
  EXPECT_FALSE(Log.Allow());
  Log.Flush(); // the window has not ended: nothing to say yet
  Clock.Advance(1);
  Log.Count(" from flow ", 7);
  Clock.Advance(400);
  for (int I = 0; I < 3; ++I)
    Log.Count();
  Clock.Advance(600);
  Log.Flush();
  Log.Flush(); // said once

  const std::vector<std::string> Expected = {
      "Corrupt slice dropped from flow 0",
      "Corrupt slice dropped from flow 1",
      "Corrupt slice dropped from flow 2",
      "Corrupt slice dropped: 3 similar lines were suppressed",
      "Corrupt slice dropped from flow 7",
      "Corrupt slice dropped",
      "Corrupt slice dropped",
      "Corrupt slice dropped: 1 similar lines were suppressed",
  };
  EXPECT_EQ(Capture.Messages(), Expected);
  for (const auto& Entry : Capture.Entries())
    EXPECT_EQ(Entry.first, lsError);
  EXPECT_EQ(Log.Total(), 10u);
  EXPECT_EQ(Log.Suppressed(), 4u);
  EXPECT_EQ(Log.Lost(), 0u);
  EXPECT_EQ(Log.Reason(), "Corrupt slice dropped");
}

// A clock a test may set back.
class TSettableClock final : public TClockSource
{
public:
  int64_t Milliseconds() const override { return Now; }
  int64_t Now = 5000;
};

TEST(RateLimitedLog, AClockThatWentBackOpensAWindow)
{
  test::TCaptureLog Capture;
  TSettableClock Clock;
  TRateLimitedLog Log("Refused", Clock, 1, 1000);
  Log.Count();
  Log.Count();
  Clock.Now = 4000;
  Log.Count();
  EXPECT_EQ(Capture.Messages(),
            (std::vector<std::string>{"Refused", "Refused: 1 similar lines were suppressed", "Refused"}));
}

// A log whose entries are all taken: the line is not waited for.
class TNoRoomSink final : public TLogSink
{
public:
  TNoRoomSink() { FPrevious = SetLogSink(this); }
  ~TNoRoomSink() override { SetLogSink(FPrevious); }
  void Add(TLogSeverity, std::string_view) override { ++Waited; }
  bool TryAdd(TLogSeverity, std::string_view) override { return false; }
  int Waited = 0;

private:
  TLogSink* FPrevious = nullptr;
};

TEST(RateLimitedLog, LinesThatFindNoLogEntryAreCountedAsLost)
{
  TNoRoomSink Sink;
  TManualClock Clock;
  TRateLimitedLog Log("Flow refused", Clock, 2, 1000);
  for (int I = 0; I < 4; ++I)
    Log.Count(" ", I);
  Clock.Advance(1000);
  Log.Write(lsCritical, "an extra line");
  Log.Flush();
  EXPECT_EQ(Sink.Waited, 0);
  EXPECT_EQ(Log.Total(), 4u);
  EXPECT_EQ(Log.Suppressed(), 2u);
  EXPECT_EQ(Log.Lost(), 4u) << "two event lines, the extra line and the summary";
}

} // namespace
} // namespace corvalin
