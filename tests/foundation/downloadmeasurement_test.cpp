// The download test engine on a manual clock with scripted bodies: limits,
// loss counts, a relay or a display that gives up, the line layout the
// browser's tools use, and the cut of server texts.
#include "foundation/downloadmeasurement.h"
#include "tests/foundation/scripteddownloadbody.h"
#include "tests/support/manualclock.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>

namespace corvalin::test
{

namespace
{

// Keeps what the engine shows in one string, so a test can compare whole layouts, and plays a
// display or a relay that gives up. Text and Line share one push budget; Error adds to the string
// but costs no push and cannot report a loss.
class TRecordingDisplay : public TDownloadDisplay
{
public:
  bool Text(std::string_view Text) override
  {
    Out += Text;
    // The text is stored before the verdict, so a refused push still shows in Out. With
    // PushesAllowed 3 the fourth push is the first to return false.
    return ++Pushes <= PushesAllowed;
  }
  bool Line(std::string_view Text) override
  {
    Out.append(Text).append("\n");
    return ++Pushes <= PushesAllowed;
  }
  void Error(std::string_view Text) override { Out.append("E:").append(Text).append("\n"); }
  bool Relay(std::string_view Piece) override
  {
    Relayed += Piece.size();
    // A refused piece is counted too: with 2500 allowed, pieces of 1000 bytes pass at 1000 and
    // 2000 and fail at 3000.
    return Relayed <= RelayAllowed;
  }

  std::string Out;
  int64_t Pushes = 0;
  int64_t PushesAllowed = 1 << 30;
  size_t Relayed = 0;
  size_t RelayAllowed = size_t(1) << 40;
};

class DownloadMeasurementTest : public ::testing::Test
{
protected:
  // Reading the clock costs no time here, so the measured times do not depend on how often the
  // engine looks at it.
  DownloadMeasurementTest() { Clock.MicrosecondsPerRead = 0; }
  // Makes a new engine for each run, but Display stays the same, so a second run in one test adds
  // to the output and the push count of the first.
  TDownloadMeasurementResult Run(TScriptedDownloadBody& Body, const TDownloadMeasurementOptions& Options = {})
  {
    return TDownloadMeasurement(Display, Clock).Run(Body, Options);
  }
  TManualClock Clock{5000};
  TRecordingDisplay Display;
};

TEST_F(DownloadMeasurementTest, PrefixAndLineEndFrameEverySecond)
{
  TScriptedDownloadBody Body(Clock);
  for (int I = 0; I < 10; ++I)
    Body.Script.push_back(25000);
  TDownloadMeasurementOptions Options;
  Options.LinePrefix = "  | ";
  Options.LineEnd = " ";
  const TDownloadMeasurementResult Result = Run(Body, Options);
  // Ten slots of data, then the end: the rate is scaled by 20 / 11.
  EXPECT_EQ(Display.Out, "  | [OOOOOOOOOO.         ] 3.64 MBit/s; 12 ms RTT \n"
                         "Download finished:\n"
                         "550 ms 244.14 KB 3.64 MBit/s\n");
  EXPECT_EQ(Result.Total, 250000);
  // 250000 bytes are 2000000 bits; over eleven slots of 50 ms, 550 ms in all, that is 3636.36
  // kbit/s, cut to 3636 here and shown as 3.64 MBit/s.
  EXPECT_EQ(Result.AverageKbits, 3636);
  EXPECT_FALSE(Result.Lost);
}

TEST_F(DownloadMeasurementTest, TheLimitsEndAnEndlessBodyWithTheirReason)
{
  // A limit of 0 is switched off, so each case meets one limit alone. Sixty slots of 50 ms fill
  // 3000 ms and three lines. At 32768 bytes a slot the size limit is passed in slot 33, at 1081344
  // bytes, which lies in the second line of twenty slots.
  struct
  {
    int64_t TimeLimitMs;
    int64_t SizeLimit;
    const char* Reason;
    int32_t Lines;
  } Cases[] = {
      {3000, 0, "E:Download aborted as time limit has been reached.\n", 3},
      {0, 1053576, "E:Download aborted as maximum download size has been reached.\n", 2},
  };
  for (const auto& C : Cases)
  {
    Display.Out.clear();
    TScriptedDownloadBody Body(Clock);
    Body.EndWhenDone = false;
    // 2000 slots last 100 seconds and carry about 65 MB, far beyond both limits, so the script
    // cannot run out first.
    for (int I = 0; I < 2000; ++I)
      Body.Script.push_back(32768);
    TDownloadMeasurementOptions Options;
    Options.TimeLimitMs = C.TimeLimitMs;
    Options.SizeLimit = C.SizeLimit;
    const TDownloadMeasurementResult Result = Run(Body, Options);
    EXPECT_NE(Display.Out.find(C.Reason), std::string::npos) << Display.Out;
    int32_t Lines = 0;
    for (size_t At = Display.Out.find('['); At != std::string::npos; At = Display.Out.find('[', At + 1))
      ++Lines;
    EXPECT_EQ(Lines, C.Lines) << Display.Out;
    EXPECT_FALSE(Body.Connected());
    if (C.SizeLimit > 0)
    {
      EXPECT_GE(Result.Total, C.SizeLimit);
    }
  }
}

TEST_F(DownloadMeasurementTest, GapsAndSilentSecondsCountFromTheFourthSecondOn)
{
  TScriptedDownloadBody Body(Clock);
  Body.EndWhenDone = true;
  // Seconds 1 to 3 have gaps (not counted); 4 and 5 have one gap each; 6 is
  // silent; 7 is whole.
  auto Second = [&Body](int32_t Empty)
  {
    for (int I = 0; I < 20; ++I)
      Body.Script.push_back(I < Empty ? 0 : 1000);
  };
  for (int32_t Empty : {1, 1, 1, 1, 1, 20, 0})
    Second(Empty);
  const TDownloadMeasurementResult Result = Run(Body);
  // The silent second counts in both figures: seconds 4, 5 and 6 are lossy, and 6 alone is silent.
  EXPECT_EQ(Result.LossyRows, 3);
  EXPECT_EQ(Result.SilentRows, 1);
}

TEST_F(DownloadMeasurementTest, ARelayThatFailsEndsTheRunAtOnce)
{
  TScriptedDownloadBody Body(Clock);
  Body.EndWhenDone = false;
  for (int I = 0; I < 100; ++I)
    Body.Script.push_back(1000);
  Display.RelayAllowed = 2500;
  const TDownloadMeasurementResult Result = Run(Body);
  EXPECT_TRUE(Result.RelayFailed);
  EXPECT_FALSE(Result.Lost);
  // The piece the relay refused is still part of the total.
  EXPECT_EQ(Result.Total, 3000);
  EXPECT_FALSE(Body.Connected());
  // No mark for the slot whose relay failed; the line and the summary
  // still go to the display.
  EXPECT_EQ(Display.Out.substr(0, 22), "[OO                  ]") << Display.Out;
  EXPECT_NE(Display.Out.find("Download finished:"), std::string::npos);
}

TEST_F(DownloadMeasurementTest, ADisplayThatGoesAwayEndsTheRunAfterTheSlot)
{
  TScriptedDownloadBody Body(Clock);
  Body.EndWhenDone = false;
  for (int I = 0; I < 1000; ++I)
    Body.Script.push_back(1000);
  Display.PushesAllowed = 3;
  const TDownloadMeasurementResult Result = Run(Body);
  EXPECT_TRUE(Result.Lost);
  EXPECT_FALSE(Body.Connected());
  // At most three of the thousand scripted slots may be read once the fourth push is refused.
  EXPECT_LE(Result.Total, 3000);
}

TEST(ShownServerText, CutsLongTextsAndHidesControlCharacters)
{
  EXPECT_EQ(ShownServerText("1.2.3.4;touch pwned"), "1.2.3.4;touch pwned");
  // Carriage return, line feed, escape and delete each become one question mark; the printable
  // rest of the terminal sequence stays.
  EXPECT_EQ(ShownServerText("a\r\nb\x1b[2J\x7f"), "a??b?[2J?");
  const std::string Long(300, 'x');
  // The dots come on top of the 256 characters kept, and a text of exactly 256 gets none.
  EXPECT_EQ(ShownServerText(Long), std::string(256, 'x') + "...");
  EXPECT_EQ(ShownServerText(std::string(256, 'y')), std::string(256, 'y'));
}

TEST(CDNDownloadURL, NamesTheTestFileOfTheSize)
{
  EXPECT_EQ(CDNDownloadURL("files.example.test", 1000), "http://files.example.test/testfile1000mb.bin");
}

} // namespace

} // namespace corvalin::test
