#include "webui/ajaxwidgetthread.h"

#include "tests/support/capturelog.h"
#include "tests/webui/widgetfixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

namespace corvalin
{
namespace
{

// Runs until told to stop: holds a place in the set.
class TIdleWorker : public TAJAXWidgetThread
{
public:
  TIdleWorker(TAjaxMessageHandler& Bus, bool Shell, int32_t Number)
      : TAJAXWidgetThread(Bus, "TMP" + std::to_string(Number)), FShell(Shell)
  {
  }
  ~TIdleWorker() override
  {
    Terminate();
    WaitFor();
  }
  bool IsShell() const override { return FShell; }

protected:
  void Execute() override
  {
    while (!Terminated())
      TVThread::Sleep(1);
  }

private:
  bool FShell;
};

TEST(AjaxWidgetThread, DemonstrationPushesLinesProgressAndClosesTheInstance)
{
  test::TWidgetFixture F;
  ASSERT_TRUE(F.Bus.AttachInstance("S1", "TMP7"));
  ASSERT_TRUE(F.Threads.Start("S1", std::make_unique<TAJAXWidgetThread>(F.Bus, "TMP7", F.Clock)));
  ASSERT_TRUE(test::AllWorkersEnded(F.Threads));
  const std::vector<std::string> Items = F.PollAll("S1");
  ASSERT_EQ(Items.size(), 112u);
  const std::string I = "{ \"instance\": \"TMP7\", ";
  EXPECT_EQ(Items[0], I + "\"ol\": \"wurst 0\"}");
  EXPECT_EQ(Items[9], I + "\"ol\": \"wurst 9\"}");
  EXPECT_EQ(Items[10], I + "\"o\": \".\"}");
  EXPECT_EQ(Items[11], I + "\"op\": \"0\", \"opt\": \"blabla0\"}");
  EXPECT_EQ(Items[109], I + "\"op\": \"98\", \"opt\": \"blabla49\"}");
  EXPECT_EQ(Items[110], I + "\"op\": \"100\", \"opt\": \"DONE!\"}");
  EXPECT_EQ(Items[111], "{ \"instance\": \"TMP7\", \"closed\": true, \"ol\": \"ende\"}");
  // Ten seconds of lines, five of progress, all on the injected clock.
  int64_t Slept = 0;
  for (uint32_t Ms : F.Clock.Sleeps)
    Slept += Ms;
  EXPECT_EQ(Slept, 15000);
  EXPECT_FALSE(F.Bus.HasInstance("S1", "TMP7"));
}

TEST(AjaxWidgetThread, StopsWhenTheBrowserGoes)
{
  struct TCase
  {
    const char* Name;
    std::function<void(test::TWidgetFixture&)> Leave;
  };
  const std::vector<TCase> Cases = {
      {"instance destroyed", [](test::TWidgetFixture& F) { F.Bus.DestroyInstance("S1", "TMP7"); }},
      {"session ended", [](test::TWidgetFixture& F) { F.Bus.EndSession("S1"); }},
  };
  for (const TCase& Case : Cases)
  {
    SCOPED_TRACE(Case.Name);
    test::TWidgetFixture F;
    ASSERT_TRUE(F.Bus.AttachInstance("S1", "TMP7"));
    // The browser leaves during the first second's pause.
    F.Clock.OnSleep = [&] { Case.Leave(F); };
    ASSERT_TRUE(F.Threads.Start("S1", std::make_unique<TAJAXWidgetThread>(F.Bus, "TMP7", F.Clock)));
    ASSERT_TRUE(test::AllWorkersEnded(F.Threads));
    // One pause of ten steps, then the second line found nobody.
    EXPECT_EQ(F.Clock.Sleeps.size(), 10u);
  }
}

TEST(AjaxWidgetThread, SetBoundsWorkersPerSessionInAllAndShells)
{
  test::TCaptureLog Log;
  test::TWidgetFixture F;
  int32_t Started = 0;
  auto Start = [&](const std::string& Session, bool Shell)
  { return F.Threads.Start(Session, std::make_unique<TIdleWorker>(F.Bus, Shell, ++Started)); };
  for (int32_t I = 0; I < TAjaxWidgetThreads::MaxPerSession; ++I)
    ASSERT_TRUE(Start("S0", false));
  EXPECT_FALSE(Start("S0", false));
  EXPECT_EQ(F.Threads.RunningFor("S0"), TAjaxWidgetThreads::MaxPerSession);
  // Shells count against their own bound, across sessions.
  int32_t Shells = 0;
  for (int32_t S = 1; Shells < TAjaxWidgetThreads::MaxShells; ++S)
    for (int32_t I = 0; I < 4; ++I, ++Shells)
      ASSERT_TRUE(Start("shell" + std::to_string(S), true));
  EXPECT_FALSE(Start("fresh", true));
  EXPECT_TRUE(Start("fresh", false));
  // The whole set.
  int32_t Session = 100;
  while (F.Threads.Running() < TAjaxWidgetThreads::MaxTotal)
    ASSERT_TRUE(Start("S" + std::to_string(Session++), false));
  EXPECT_FALSE(Start("another", false));
  EXPECT_EQ(F.Threads.Refused(), 3u);
  EXPECT_TRUE(Log.Contains("too many running"));
  // The daemon's stop ends them all, and nothing starts afterwards.
  F.Threads.StopAll();
  EXPECT_EQ(F.Threads.Running(), 0);
  EXPECT_FALSE(Start("late", false));
}

TEST(AjaxWidgetThread, ANewRunOnTheSameInstanceEndsThePreviousOne)
{
  test::TWidgetFixture F;
  ASSERT_TRUE(F.Bus.AttachInstance("S1", "TMP7"));
  ASSERT_TRUE(F.Bus.AttachInstance("S1", "TMP8"));
  // Real time: the demonstrations would run for 15 s.
  ASSERT_TRUE(F.Threads.Start("S1", std::make_unique<TAJAXWidgetThread>(F.Bus, "TMP7")));
  ASSERT_TRUE(F.Threads.Start("S1", std::make_unique<TAJAXWidgetThread>(F.Bus, "TMP8")));
  ASSERT_TRUE(F.Threads.Start("S1", std::make_unique<TAJAXWidgetThread>(F.Bus, "TMP7")));
  for (int32_t I = 0; I < 1000 && F.Threads.Running() > 2; ++I)
    TVThread::Sleep(5);
  // The first run of TMP7 ended; TMP8's and the new TMP7's go on.
  EXPECT_EQ(F.Threads.Running(), 2);
  F.Threads.StopAll();
}

TEST(AjaxWidgetThread, EndedWorkersFreeTheirPlaces)
{
  test::TWidgetFixture F;
  for (int32_t I = 0; I < 3 * TAjaxWidgetThreads::MaxPerSession; ++I)
  {
    // Nobody listens: each demonstration ends at its first push.
    ASSERT_TRUE(F.Threads.Start("S1", std::make_unique<TAJAXWidgetThread>(F.Bus, "TMP9", F.Clock)));
    ASSERT_TRUE(test::AllWorkersEnded(F.Threads));
  }
}

} // namespace
} // namespace corvalin
