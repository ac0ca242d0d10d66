/*
 * Runs programs in a TAJAXWidgetShellThread and checks what a browser would receive from them and
 * that no child process is left behind. The path is the same in most tests: attach an instance to
 * a session on the bus, start the thread through F.Threads, wait until the workers have ended,
 * then collect the pushed items with PollAll. The instance has to be attached before the start,
 * and the items are read after the wait so that the list is complete. Further tests end the run
 * early, by a lost instance, a stop of the threads or the output limit.
 */
#include "webui/ajaxshellthread.h"

#include "foundation/processwide.h"
#include "foundation/systemcommands.h"
#include "tests/support/capturelog.h"
#include "tests/support/fakecommandrunner.h"
#include "tests/support/terminalrunner.h"
#include "tests/webui/widgetfixture.h"

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <string>
#include <vector>

namespace corvalin
{
namespace
{

// True when this process has no child left, running or dead.
bool NoChildren()
{
  int Status;
  // With WNOHANG, waitpid returns 0 for a child that still runs and the process id for a dead one
  // not yet reaped. Only when there is neither does it fail with ECHILD, so both kinds of leftover
  // give false.
  return waitpid(-1, &Status, WNOHANG) < 0 && errno == ECHILD;
}

// Strips the common frame, so that the tests compare only what differs: { "instance": "TMP3",
// "ol": "a"} becomes "ol": "a". The head is cut off by its length and not compared, so the items
// must belong to the given instance.
std::vector<std::string> Fragments(const std::vector<std::string>& Items, const std::string& Instance)
{
  std::vector<std::string> Result;
  for (const std::string& Item : Items)
  {
    std::string Head = "{ \"instance\": \"" + Instance + "\", ";
    std::string Text = Item.substr(Head.size(), Item.size() - Head.size() - 1);
    Result.push_back(Text);
  }
  return Result;
}

TEST(AjaxShellThread, SplitsTheCommandLineWithoutAShell)
{
  // Blanks separate words and a run of them counts as one. Double quotes keep blanks in a word, an
  // empty pair gives an empty word, and an unclosed quote reaches to the end of the line. A
  // semicolon is an ordinary character, so "x;rm" stays one word.
  const std::vector<std::pair<std::string, std::vector<std::string>>> Cases = {
      {"ping -c 3 host", {"ping", "-c", "3", "host"}},
      {"  a   b ", {"a", "b"}},
      {"a \"b c\" d", {"a", "b c", "d"}},
      {"a \"\" b", {"a", "", "b"}},
      {"a \"open end", {"a", "open end"}},
      {"x;rm -rf /", {"x;rm", "-rf", "/"}},
      {"", {}},
  };
  for (const auto& [Line, Words] : Cases)
    EXPECT_EQ(SplitCommandLine(Line), Words) << Line;
}

TEST(AjaxShellThread, PushesLinesThroughTheFilterAndClosesAtTheEnd)
{
  // The runner is not handed to the thread: it is enough that it exists while the test runs, and
  // the programs are started through it.
  test::TTerminalProgramsRunner Runner;
  struct TCase
  {
    const char* Name;
    std::string Command;
    TConfigToolLineFilter Filter;
    std::vector<std::string> Expected;
  };
  // With a filter the output is pushed line by line under "ol", and a last line without a line end
  // ("c") is pushed too. Without one it goes out as raw text under "o". The "\\n" reaches printf
  // as a backslash and an n, so it is printf that makes the line ends.
  const std::vector<TCase> Cases = {
      {"every line",
       "printf a\\nb\\nit's\\n",
       [](std::string&) { return true; },
       {"\"ol\": \"a\"", "\"ol\": \"b\"", "\"ol\": \"it\\'s\"", "\"closed\": true, \"ol\": \" \""}},
      {"filtered and changed",
       "printf a\\nb\\nc",
       [](std::string& Line)
       {
         // The filter may change the line in place, and its result decides whether the line is
         // pushed: "b" becomes "<b>" and is dropped.
         Line = "<" + Line + ">";
         return Line != "<b>";
       },
       {"\"ol\": \"<a>\"", "\"ol\": \"<c>\"", "\"closed\": true, \"ol\": \" \""}},
      {"raw text without a filter",
       "printf abc",
       nullptr,
       {"\"o\": \"abc\"", "\"closed\": true, \"ol\": \" \""}},
      // The runner refuses it: the instance is closed with the reason, so
      // the browser does not wait for output that never comes.
      {"program that cannot start",
       "nosuchprogram x",
       nullptr,
       {"\"closed\": true, \"ol\": \"Unable to start nosuchprogram.\""}},
  };
  for (const TCase& Case : Cases)
  {
    SCOPED_TRACE(Case.Name);
    test::TCaptureLog Log;
    test::TWidgetFixture F;
    ASSERT_TRUE(F.Bus.AttachInstance("S1", "TMP3"));
    ASSERT_TRUE(
        F.Threads.Start("S1", std::make_unique<TAJAXWidgetShellThread>(F.Bus, "TMP3", Case.Command, true,
                                                                       Case.Filter, TClockSource::Real())));
    ASSERT_TRUE(test::AllWorkersEnded(F.Threads));
    EXPECT_EQ(Fragments(F.PollAll("S1"), "TMP3"), Case.Expected);
    // Compares two truth values: the log line must be there for the program that cannot start and
    // must be absent for the others.
    EXPECT_EQ(Case.Command.starts_with("nosuchprogram"),
              Log.Contains("[WEB] Unable to start nosuchprogram: Operation not permitted"));
    EXPECT_TRUE(NoChildren());
  }
}

TEST(AjaxShellThread, LongLinesArePushedInPieces)
{
  test::TTerminalProgramsRunner Runner;
  test::TWidgetFixture F;
  ASSERT_TRUE(F.Bus.AttachInstance("S1", "TMP3"));
  // 20000 bytes without a line end: bounded pieces, nothing lost.
  ASSERT_TRUE(F.Threads.Start("S1", std::make_unique<TAJAXWidgetShellThread>(
                                        F.Bus, "TMP3", "printf %020000d 0", false,
                                        [](std::string&) { return true; }, TClockSource::Real())));
  ASSERT_TRUE(test::AllWorkersEnded(F.Threads));
  size_t Total = 0;
  for (const std::string& Fragment : Fragments(F.PollAll("S1"), "TMP3"))
  {
    // The 8 is the frame around the text: seven characters for the key, colon, blank and opening
    // quote, one for the closing quote.
    EXPECT_LE(Fragment.size(), TAJAXWidgetShellThread::MaxLineLength + 8);
    Total += Fragment.size() - 8;
  }
  // An exact sum: a lost piece would make it smaller, and a closing fragment, which this run does
  // not ask for, would make it larger.
  EXPECT_EQ(Total, 20000u);
}

TEST(AjaxShellThread, BrowserGoneInterruptsTheChildAndReapsIt)
{
  test::TTerminalProgramsRunner Runner;
  struct TCase
  {
    const char* Name;
    std::string Command;
  };
  // The second ignores the interrupt and is killed after the grace time.
  const std::vector<TCase> Cases = {{"sleep", "sleep 30"},
                                    {"deaf to SIGINT", "sh -c \"trap '' INT; sleep 30\""}};
  for (const TCase& Case : Cases)
  {
    SCOPED_TRACE(Case.Name);
    test::TWidgetFixture F;
    ASSERT_TRUE(F.Bus.AttachInstance("S1", "TMP3"));
    ASSERT_TRUE(F.Threads.Start("S1", std::make_unique<TAJAXWidgetShellThread>(
                                          F.Bus, "TMP3", Case.Command, true, nullptr, TClockSource::Real())));
    // Gives the program time to start, and the shell time to set its trap, so that the interrupt
    // meets a running program.
    TVThread::Sleep(100);
    // This is how the thread learns that the browser is gone; nothing else tells it to stop.
    F.Bus.DestroyInstance("S1", "TMP3");
    // The wait is given its own limit, because the program deaf to SIGINT ends only after the
    // grace time.
    ASSERT_TRUE(test::AllWorkersEnded(F.Threads, 10));
    EXPECT_TRUE(NoChildren());
  }
}

TEST(AjaxShellThread, HundredAbandonedRunsLeaveNoChildOrWorker)
{
  test::TTerminalProgramsRunner Runner;
  test::TWidgetFixture F;
  // The runs are spread over eight sessions, for example I = 9 uses session S1 with instance TMP9,
  // and the program prints far too much to end by itself in time.
  for (int32_t I = 0; I < 100; ++I)
  {
    const std::string Instance = "TMP" + std::to_string(I);
    ASSERT_TRUE(F.Bus.AttachInstance("S" + std::to_string(I % 8), Instance));
    // The start below has to succeed, so the loop first waits until fewer than MaxShells shells
    // are running.
    while (F.Threads.RunningShells() >= TAjaxWidgetThreads::MaxShells)
      TVThread::Sleep(5);
    ASSERT_TRUE(F.Threads.Start("S" + std::to_string(I % 8), std::make_unique<TAJAXWidgetShellThread>(
                                                                 F.Bus, Instance, "seq 1 1000000000", true,
                                                                 nullptr, TClockSource::Real())));
    // Comes straight after the start, so the instance may vanish before, while or after the
    // program is started; none of these may leave a child.
    F.Bus.DestroyInstance("S" + std::to_string(I % 8), Instance);
  }
  ASSERT_TRUE(test::AllWorkersEnded(F.Threads));
  EXPECT_TRUE(NoChildren());
}

TEST(AjaxShellThread, DaemonStopEndsRunningPrograms)
{
  test::TTerminalProgramsRunner Runner;
  test::TWidgetFixture F;
  for (int32_t I = 0; I < 4; ++I)
  {
    const std::string Instance = "TMP" + std::to_string(I);
    ASSERT_TRUE(F.Bus.AttachInstance("S1", Instance));
    ASSERT_TRUE(F.Threads.Start("S1", std::make_unique<TAJAXWidgetShellThread>(
                                          F.Bus, Instance, "sleep 30", true, nullptr, TClockSource::Real())));
  }
  // Has to return with the work done: the next lines check at once, without waiting, that no
  // worker and no child remains, although the programs would sleep for 30 seconds.
  F.Threads.StopAll();
  EXPECT_EQ(F.Threads.Running(), 0);
  EXPECT_TRUE(NoChildren());
}

TEST(AjaxShellThread, ProgramsStartOnlyThroughTheProcessRunner)
{
  test::TFakeCommandRunner Fake;
  test::TWidgetFixture F;
  ASSERT_TRUE(F.Bus.AttachInstance("S1", "TMP3"));
  ASSERT_TRUE(
      F.Threads.Start("S1", std::make_unique<TAJAXWidgetShellThread>(F.Bus, "TMP3", "ping -c 3 \"a b\"", true,
                                                                     nullptr, TClockSource::Real())));
  ASSERT_TRUE(test::AllWorkersEnded(F.Threads));
  // The quotes are gone and "a b" is a single argument, so the runner receives finished words and
  // not a line to be parsed.
  EXPECT_EQ(Fake.TerminalCommands(), (std::vector<std::vector<std::string>>{{"ping", "-c", "3", "a b"}}));
  // The recording runner starts nothing: the run ends with the reason.
  EXPECT_EQ(Fragments(F.PollAll("S1"), "TMP3"),
            (std::vector<std::string>{"\"closed\": true, \"ol\": \"Unable to start ping.\""}));
}

TEST(AjaxShellThread, ArgumentsReachTheProgramAsTheyAre)
{
  test::TTerminalProgramsRunner Runner;
  test::TWidgetFixture F;
  ASSERT_TRUE(F.Bus.AttachInstance("S1", "TMP3"));
  ASSERT_TRUE(F.Threads.Start("S1", std::make_unique<TAJAXWidgetShellThread>(
                                        F.Bus, "TMP3",
                                        std::vector<std::string>{"printf", "%s|\\n", "a b", "$(x);\"y\""},
                                        true, [](std::string&) { return true; })));
  ASSERT_TRUE(test::AllWorkersEnded(F.Threads));
  // Words given as a vector are not split again. printf repeats its format for each argument, so
  // the two arguments give two lines, and "$(x)" comes out as it went in. The backslashes before
  // the quotes come from the escaping of the pushed text.
  EXPECT_EQ(Fragments(F.PollAll("S1"), "TMP3"),
            (std::vector<std::string>{"\"ol\": \"a b|\"", "\"ol\": \"$(x);\\\"y\\\"|\"",
                                      "\"closed\": true, \"ol\": \" \""}));
}

TEST(AjaxShellThread, OutputBeyondTheLimitStopsTheProgram)
{
  test::TTerminalProgramsRunner Runner;
  for (const bool Lines : {true, false})
  {
    SCOPED_TRACE(Lines ? "lines" : "raw text");
    test::TWidgetFixture F;
    ASSERT_TRUE(F.Bus.AttachInstance("S1", "TMP3"));
    // Left empty for the second round, which makes the thread push raw text.
    TConfigToolLineFilter Filter;
    if (Lines)
      Filter = [](std::string&) { return true; };
    // Endless output: only the limit ends it.
    ASSERT_TRUE(F.Threads.Start("S1", std::make_unique<TAJAXWidgetShellThread>(
                                          F.Bus, "TMP3", std::vector<std::string>{"seq", "1", "inf"}, true,
                                          Filter, TClockSource::Real(), 10000)));
    ASSERT_TRUE(test::AllWorkersEnded(F.Threads));
    const std::vector<std::string> Pushed = Fragments(F.PollAll("S1"), "TMP3");
    // At least the message about the limit and the closing fragment, which the checks below take
    // from the end of the list.
    ASSERT_GE(Pushed.size(), 2u);
    // The program's bytes: each fragment's text without its key and quotes,
    // an escape counted once; lines count their line end.
    size_t Total = 0;
    for (const std::string& Fragment : Pushed)
    {
      // The first colon followed by a blank and a quote opens the text, in the closing fragment
      // too, because "closed" is followed by true without a quote.
      const std::string Text = Fragment.substr(Fragment.find(": \"") + 3);
      // For "ol": "12" the text is 12 and a quote: 3 - 1 for the quote, no backslash, + 1 for the
      // line end makes the 3 bytes the program wrote.
      Total +=
          Text.size() - 1 - static_cast<size_t>(std::count(Text.begin(), Text.end(), '\\')) + (Lines ? 1 : 0);
    }
    // The limit, the last line and the closing blank; a piece that would pass
    // the limit (at most one read of the terminal) is not pushed.
    EXPECT_LE(Total, 10000u + 60);
    // The message has 38 characters and the closing blank is one; with a line end counted for each
    // that is 41, within the 60 allowed above. This lower bound shows that the program was not
    // stopped much too early.
    EXPECT_GT(Total, 10000u - 4096);
    EXPECT_EQ(Pushed[Pushed.size() - 2], "\"ol\": \"Output stopped: more than 10000 bytes.\"");
    EXPECT_EQ(Pushed.back(), "\"closed\": true, \"ol\": \" \"");
    EXPECT_TRUE(NoChildren());
  }
}

} // namespace
} // namespace corvalin
