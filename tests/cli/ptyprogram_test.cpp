// Programs on a pseudo-terminal: raw output with CR LF line ends, nothing of
// the daemon's descriptors inherited, interrupts, programs that cannot start
// or will not stop. Only harmless programs of the system run here.
#include "cli/ptyprogram.h"

#include "tests/support/terminalrunner.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

namespace corvalin
{

namespace
{

// Published for each test: the programs these tests run, and names that
// cannot be executed; the runner turns anything else away.
class PTYProgram : public ::testing::Test
{
protected:
  test::TTerminalProgramsRunner Runner{
      {"printf", "test", "sleep", "sh", "/nonexistent/program", "corvalin-no-such-program", "/dev/null"}};
};

struct TRunResult
{
  TPTYResult Result;
  int Status = 0;
  std::string Output;
  int Passes = 0;
};

TRunResult RunOnTerminal(const std::vector<std::string>& Argv,
                         std::function<TPTYInterrupt(int Pass)> Interrupt = {}, uint32_t KillAfterMs = 5000)
{
  TRunResult R{};
  TPTYRun Run;
  Run.Interrupt = [&]
  {
    ++R.Passes;
    return Interrupt ? Interrupt(R.Passes) : piNone;
  };
  Run.Output = [&](const std::string& Text) { R.Output += Text; };
  Run.KillAfterMs = KillAfterMs;
  R.Result = RunProgramOnPTY(Argv, Run, R.Status);
  return R;
}

TEST_F(PTYProgram, OutputArrivesWithCRLFFromARawTerminal)
{
  // A cooked terminal would add its own CR before each LF.
  const TRunResult R = RunOnTerminal({"printf", "one\\ntwo\\n\\nlast"});
  ASSERT_EQ(R.Result, ptRan);
  EXPECT_EQ(R.Output, "one\r\ntwo\r\n\r\nlast");
  EXPECT_TRUE(WIFEXITED(R.Status) && WEXITSTATUS(R.Status) == 0);
  EXPECT_EQ(WithCRLF("a\nb\r\n"), "a\r\nb\r\r\n");
}

TEST_F(PTYProgram, WordsReachTheProgramAsTheyAreWithoutShell)
{
  const TRunResult R = RunOnTerminal({"printf", "%s|", "a b", "$(id)", "; echo x", "'q'"});
  ASSERT_EQ(R.Result, ptRan);
  EXPECT_EQ(R.Output, "a b|$(id)|; echo x|'q'|");
}

TEST_F(PTYProgram, TheProgramInheritsNoDescriptorOfTheDaemon)
{
  const int Open = ::open("/dev/null", O_RDONLY); // deliberately without O_CLOEXEC
  ASSERT_GE(Open, 3);
  const TRunResult R = RunOnTerminal({"test", "-e", "/proc/self/fd/" + std::to_string(Open)});
  ::close(Open);
  ASSERT_EQ(R.Result, ptRan);
  ASSERT_TRUE(WIFEXITED(R.Status));
  EXPECT_EQ(WEXITSTATUS(R.Status), 1);
  // The terminal is its standard input.
  const TRunResult Terminal = RunOnTerminal({"test", "-t", "0"});
  EXPECT_TRUE(WIFEXITED(Terminal.Status) && WEXITSTATUS(Terminal.Status) == 0);
}

TEST_F(PTYProgram, AProgramThatCannotStartIsTold)
{
  for (const char* Program : {"/nonexistent/program", "corvalin-no-such-program", "/dev/null"})
    EXPECT_EQ(RunOnTerminal({Program}).Result, ptCannotRun) << Program;
  EXPECT_EQ(RunOnTerminal({}).Result, ptCannotRun);
}

TEST_F(PTYProgram, CtrlCInterruptsOnce)
{
  const TRunResult R = RunOnTerminal({"sleep", "30"}, [](int Pass) { return Pass == 3 ? piOnce : piNone; });
  ASSERT_EQ(R.Result, ptRan);
  ASSERT_TRUE(WIFSIGNALED(R.Status));
  EXPECT_EQ(WTERMSIG(R.Status), SIGINT);
}

TEST_F(PTYProgram, TheSignalsDefaultsAreRestoredForTheProgram)
{
  // A daemon that ignores SIGINT must not hand that on.
  struct sigaction Ignore = {}, Old = {};
  Ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGINT, &Ignore, &Old);
  const TRunResult R = RunOnTerminal({"sleep", "30"}, [](int Pass) { return Pass == 2 ? piOnce : piNone; });
  ::sigaction(SIGINT, &Old, nullptr);
  ASSERT_TRUE(WIFSIGNALED(R.Status));
  EXPECT_EQ(WTERMSIG(R.Status), SIGINT);
}

TEST_F(PTYProgram, AProgramThatIgnoresInterruptsIsKilledWhenTheSessionGoes)
{
  std::string Output;
  TPTYRun Run;
  // Hard stops only once the program ignores them.
  Run.Interrupt = [&Output] { return Output.empty() ? piNone : piHard; };
  Run.Output = [&Output](const std::string& Text) { Output += Text; };
  Run.KillAfterMs = 200;
  TRunResult R{};
  R.Result = RunProgramOnPTY({"sh", "-c", "trap '' INT; echo ready; sleep 30"}, Run, R.Status);
  ASSERT_EQ(R.Result, ptRan);
  EXPECT_EQ(Output, "ready\r\n");
  ASSERT_TRUE(WIFSIGNALED(R.Status));
  EXPECT_EQ(WTERMSIG(R.Status), SIGKILL);
}

} // namespace

} // namespace corvalin
