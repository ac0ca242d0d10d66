/*
 * Tests the helpers that run shell commands and programs, list and delete filter rules, start
 * detached commands, replace the process and write proc files. Some tests start real programs and
 * compare the raw wait status, the yes-or-no answer and the logged sentence. Others hold a fake
 * runner in scope, which records each command line and answers with a status set beforehand, so no
 * real filter is touched. Work that outlives the call is observed through files in a temporary
 * folder, which the test polls for.
 */
#include "foundation/systemcommands.h"
#include "foundation/textfile.h"
#include "tests/support/capturelog.h"
#include "tests/support/fakecommandrunner.h"
#include "tests/support/tempfolder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace corvalin
{

using corvalin::test::TCaptureLog;
using corvalin::test::TFakeCommandRunner;

namespace
{

// Ends the failure lines compared in full below; the fork test matches only its beginning.
const std::string ReportSentence = " - If you encounter this problem, please report it to Corvalin.";

// Waits for a file that a detached process writes; the limit only keeps a
// broken test from hanging.
bool FileAppears(const std::filesystem::path& Path)
{
  // 6000 rounds of 10 ms give up after about a minute.
  for (int I = 0; I < 6000; ++I)
  {
    // A shell creates the target of a redirection before the command writes to it, so an empty
    // file does not count as finished.
    if (std::filesystem::exists(Path) && std::filesystem::file_size(Path) > 0)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

} // namespace

TEST(SystemCommands, StatusSuccessAndLogLineOfShellCommands)
{
  struct TCase
  {
    const char* Command;
    int Status;
    bool Ok;
    std::string Logged;
  };
  // Statuses have the form that waitpid gives: an exit code sits in the second byte, so exit 3
  // becomes 3 * 256 = 768, while death by signal 9 is the plain number 9. An empty command counts
  // as success.
  const TCase Cases[] = {
      {"true", 0, true, ""},
      {"", 0, true, ""},
      {"exit 3", 768, false, "Failure during system call #1, code: 3" + ReportSentence},
      {"kill -KILL $$", SIGKILL, false, "Failure during system call #1, signal: 9" + ReportSentence},
  };
  for (const TCase& Case : Cases)
  {
    TCaptureLog Capture;
    EXPECT_EQ(RunSystemCommand(Case.Command), Case.Status) << Case.Command;
    // Passing true keeps a failure out of the log but leaves the returned status unchanged.
    EXPECT_EQ(RunSystemCommand(Case.Command, true), Case.Status) << Case.Command;
    EXPECT_EQ(RunSystemCommandOk(Case.Command), Case.Ok) << Case.Command;
    auto Entries = Capture.Entries();
    const size_t Expected = Case.Logged.empty() ? 0 : 2; // the loud run and the Ok run
    ASSERT_EQ(Entries.size(), Expected) << Case.Command;
    for (auto& [Severity, Message] : Entries)
    {
      EXPECT_EQ(Severity, lsError);
      EXPECT_EQ(Message, Case.Logged);
    }
  }
}

TEST(SystemCommands, ProgramsRunWithoutAShellTakeTheirArgumentsLiterally)
{
  TTempFolder Dir;
  // A shell would split this name at the space and the semicolon and expand the rest; without one
  // it stays a single file name.
  const std::string Name = (Dir.Path() / "a b;touch $(echo x)*").string();
  TCaptureLog Capture;
  EXPECT_TRUE(RunProgramOk({"touch", Name}));
  EXPECT_TRUE(std::filesystem::exists(Name));
  // Exactly one entry shows that no second file came from a split or expanded name.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(Dir.Path()), {}), 1);

  EXPECT_FALSE(RunProgramOk({"false"}));
  EXPECT_EQ(RunProgram({(Dir.Path() / "no-such-program").string()}), -1);
  // The two sentences differ: "Failure during" gives the exit code of a program that ran, while
  // "failed" gives the errno of one that could not be started, here ENOENT, which is 2.
  EXPECT_EQ(Capture.Messages(),
            (std::vector<std::string>{"Failure during system call #1, code: 1" + ReportSentence,
                                      "System call #1 failed, code: 2" + ReportSentence}));
}

TEST(SystemCommands, AProgramsOutputIsReadAndBounded)
{
  TSystemCommandRunner Runner;
  // Old content makes sure that the call replaces the string instead of appending to it.
  std::string Output = "stale";
  // The doubled backslash hands printf the two characters \n, which it turns into a newline
  // itself. It repeats the format for each argument, so "a b" on one line proves that it arrived
  // as one argument.
  EXPECT_EQ(Runner.RunArgvForOutput({"printf", "%s\\n", "-P INPUT ACCEPT", "a b"}, Output), 0);
  EXPECT_EQ(Output, "-P INPUT ACCEPT\na b\n");
  // The exit code is the program's; what it said before is still there.
  EXPECT_EQ(Runner.RunArgvForOutput({"sh", "-c", "echo partial; exit 3"}, Output), 768);
  EXPECT_EQ(Output, "partial\n");
  // More than is kept: the program is read to its end, not left blocked.
  EXPECT_EQ(
      Runner.RunArgvForOutput({"head", "-c", std::to_string(MaxCommandOutput + 70000), "/dev/zero"}, Output),
      0);
  // The surplus of 70000 bytes is more than the 65536 a Linux pipe holds by default, so a reader
  // that stopped at the limit would leave head blocked on its write.
  EXPECT_EQ(Output.size(), MaxCommandOutput);
  EXPECT_EQ(Runner.RunArgvForOutput({"/no/such/program"}, Output), -1);
  // With -1 the reason is found only in errno, so cleanup inside the call must not overwrite it.
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(Output, "");
}

TEST(SystemCommands, FilterRulesAreListedALineEach)
{
  TFakeCommandRunner Runner;
  Runner.SetOutput("-P INPUT ACCEPT\n-A INPUT -p tcp -m tcp --dport 20022 -j ACCEPT\n");
  std::vector<std::string> Lines;
  ASSERT_TRUE(ListFilterRules(false, "INPUT", Lines));
  EXPECT_EQ(Lines,
            (std::vector<std::string>{"-P INPUT ACCEPT", "-A INPUT -p tcp -m tcp --dport 20022 -j ACCEPT"}));
  // The flag selects the IPv6 tool, as the recorded program paths show.
  ASSERT_TRUE(ListFilterRules(true, "FORWARD", Lines));
  EXPECT_EQ(Runner.ArgvCommands(),
            (std::vector<std::vector<std::string>>{{"/usr/sbin/iptables", "-S", "INPUT"},
                                                   {"/usr/sbin/ip6tables", "-S", "FORWARD"}}));
  // Lines was filled earlier; a failed listing must not leave old rules in it for a caller to take
  // as current.
  Runner.SetStatus(TFakeCommandRunner::ExitStatus(4));
  EXPECT_FALSE(ListFilterRules(false, "INPUT", Lines));
  EXPECT_TRUE(Lines.empty());
}

TEST(SystemCommands, ToolsRunTheirProgramAndFailWhenItFails)
{
  struct TCase
  {
    bool (*Run)(const std::string&, bool);
    bool (*RunArgv)(const std::vector<std::string>&, bool);
    std::string Program;
  };
  const TCase Cases[] = {
      {&RunIfconfig, &RunIfconfigArgv, "/sbin/ifconfig"},
      {&RunIp, &RunIpArgv, "/sbin/ip"},
      {&RunIptables, &RunIptablesArgv, "/usr/sbin/iptables"},
      {&RunIp6tables, &RunIp6tablesArgv, "/usr/sbin/ip6tables"},
  };
  for (const TCase& Case : Cases)
  {
    // A new runner and log for each tool keep the recorded commands and messages apart.
    TFakeCommandRunner Runner;
    TCaptureLog Capture;
    EXPECT_TRUE(Case.Run("route add 10.0.0.0/8 via 10.1.1.1", false));
    EXPECT_TRUE(Case.RunArgv({"route", "add", "10.0.0.0/8"}, false));
    Runner.SetStatus(TFakeCommandRunner::ExitStatus(2));
    EXPECT_FALSE(Case.Run("x", true)); // the shell started, the tool failed
    EXPECT_FALSE(Case.RunArgv({"x"}, false));
    // Unlike an exit code, -1 means that the command could not be started at all.
    Runner.SetStatus(-1);
    EXPECT_FALSE(Case.Run("x", true));

    EXPECT_EQ(Runner.ShellCommands(),
              (std::vector<std::string>{Case.Program + " route add 10.0.0.0/8 via 10.1.1.1",
                                        Case.Program + " x", Case.Program + " x"}));
    EXPECT_EQ(Runner.ArgvCommands(), (std::vector<std::vector<std::string>>{
                                         {Case.Program, "route", "add", "10.0.0.0/8"}, {Case.Program, "x"}}));
    // Only the failing argv run passes false and is logged; both failing shell runs pass true and
    // stay silent.
    EXPECT_EQ(Capture.Messages(),
              std::vector<std::string>{"Failure during system call #1, code: 2" + ReportSentence});
  }
}

TEST(SystemCommands, RuleCopiesAreDeletedUntilNoneIsLeftButNeverWithoutBound)
{
  // A filter holding a number of copies of the rule: each delete takes one,
  // then the tool fails.
  class TFilterWithCopies : public TFakeCommandRunner
  {
  public:
    int Copies = 0;
    // The base class is called first because it records the command; its status is then dropped in
    // favour of Take's.
    int RunShell(const std::string& Command) override { return Take(TFakeCommandRunner::RunShell(Command)); }
    int RunArgv(const std::vector<std::string>& Argv) override
    {
      return Take(TFakeCommandRunner::RunArgv(Argv));
    }

  private:
    // With Copies at 1 the first call returns 0 and the second exit code 1. The counter then goes
    // below zero, so later calls fail too.
    int Take(int) { return Copies-- > 0 ? 0 : ExitStatus(1); }
  };
  struct TCase
  {
    int Copies;
    int Max;
    int Deleted;
    size_t Runs;
  };
  // Three copies need four runs, as only the failing fourth shows that none is left. With 100
  // copies the limit of 16 ends the loop without any failing run.
  const TCase Cases[] = {{0, 16, 0, 1}, {1, 16, 1, 2}, {3, 16, 3, 4}, {100, 16, 16, 16}};
  for (const TCase& Case : Cases)
  {
    SCOPED_TRACE(Case.Copies);
    {
      // The deletes use up Copies, so the argv form and the shell form each get a runner of their
      // own.
      TFilterWithCopies Runner;
      Runner.Copies = Case.Copies;
      EXPECT_EQ(DeleteFilterRuleCopies(true, {"-D", "INPUT", "-j", "REJECT"}, Case.Max), Case.Deleted);
      ASSERT_EQ(Runner.ArgvCommands().size(), Case.Runs);
      EXPECT_EQ(Runner.ArgvCommands().front(),
                (std::vector<std::string>{"/usr/sbin/ip6tables", "-D", "INPUT", "-j", "REJECT"}));
    }
    {
      TFilterWithCopies Runner;
      Runner.Copies = Case.Copies;
      EXPECT_EQ(DeleteIptablesRuleCopies("-D INPUT -j REJECT", Case.Max), Case.Deleted);
      ASSERT_EQ(Runner.ShellCommands().size(), Case.Runs);
      EXPECT_EQ(Runner.ShellCommands().front(), "/usr/sbin/iptables -D INPUT -j REJECT");
    }
  }
}

TEST(SystemCommands, DetachedCommandInheritsNoDescriptors)
{
  TTempFolder Dir;
  const std::filesystem::path Out = Dir.Path() / "fds";
  // A descriptor the daemon holds open without close-on-exec.
  const int Held = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(Held, 0);
  // dup2 clears close-on-exec on the new descriptor, so 77 would pass through an exec unless the
  // helper closes it.
  ASSERT_EQ(::dup2(Held, 77), 77);
  ::close(Held);
  // The listing is written under another name and then renamed, so Out appears only once it is
  // complete.
  const std::string Tmp = (Dir.Path() / "fds.tmp").string();
  EXPECT_TRUE(RunDetached("ls /proc/$$/fd > '" + Tmp + "'; mv '" + Tmp + "' '" + Out.string() + "'"));
  ::close(77);
  ASSERT_TRUE(FileAppears(Out));
  const std::string Fds = FileToString(Out.string());
  // Guards against an empty listing, in which 77 would be missing as well.
  EXPECT_NE(Fds.find("0\n"), std::string::npos);
  EXPECT_EQ(Fds.find("77\n"), std::string::npos);
}

TEST(SystemCommands, ExecNewProcessEndsTheProcessAndRunsTheCommandLater)
{
  // The dying child must see this test's folder, so it is forked, not re-run.
  GTEST_FLAG_SET(death_test_style, "fast");
  TTempFolder Dir;
  const std::filesystem::path Out = Dir.Path() / "restarted";
  // The call ends its process, so it runs in a forked child, and the parent then waits for the
  // file the command leaves behind.
  EXPECT_EXIT(ExecNewProcess("echo restarted > '" + Out.string() + "'"), ::testing::ExitedWithCode(0), "");
  ASSERT_TRUE(FileAppears(Out));
  EXPECT_EQ(FileToString(Out.string()), "restarted\n");
}

TEST(SystemCommands, ExecNewProcessEndsTheProcessEvenWhenForkFails)
{
  // This child needs nothing from the parent's state, so it can start the test program afresh.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Fork fails; the log line goes to standard error so the parent can see it.
  class TNoForkRunner : public TSystemCommandRunner
  {
  protected:
    pid_t Fork() override
    {
      // EAGAIN is 11 on Linux, the code expected in the log line.
      errno = EAGAIN;
      return -1;
    }
  };
  class TStderrSink : public TLogSink
  {
  public:
    void Add(TLogSeverity Severity, std::string_view Message) override
    {
      // A string_view need not end in a zero byte, so its length is passed as the precision.
      std::fprintf(stderr, "%s: %.*s\n", std::string(SeverityName(Severity)).c_str(), int(Message.size()),
                   Message.data());
    }
  };
  // Runner and sink are installed in the child only. The last argument is a pattern sought in the
  // child's standard error; exit code 0 is expected although the fork failed.
  EXPECT_EXIT(
      {
        TNoForkRunner Runner;
        TStderrSink Sink;
        const TPublishGuard<TSystemCommandRunner> Installed(ProcessCommandRunner(), &Runner);
        SetLogSink(&Sink);
        ExecNewProcess("true");
      },
      ::testing::ExitedWithCode(0), "Critical: System call #3 failed, code: 11 - If you encounter");
}

TEST(SystemCommands, DetachedFailureIsReported)
{
  TFakeCommandRunner Runner;
  Runner.SetStatus(-1);
  TCaptureLog Capture;
  EXPECT_FALSE(RunDetached("anything"));
  EXPECT_EQ(Capture.Messages(), std::vector<std::string>{"System call #2 failed, code: 11" + ReportSentence});
}

TEST(SystemCommands, WriteProcFileReplacesTheValueAndIgnoresErrors)
{
  TTempFolder Dir;
  const std::string Path = (Dir.Path() / "tcp_rmem").string();
  WriteProcFile(Path, "4096 87380 524288");
  // The new value is shorter on purpose: without truncation the file would read "-426 87380
  // 524288".
  WriteProcFileInt(Path, -42);
  EXPECT_EQ(FileToString(Path), "-42");
  struct stat S;
  ASSERT_EQ(::stat(Path.c_str(), &S), 0);
  // The mask drops the file type bits; 0644 also relies on a umask, such as 022, that leaves these
  // bits alone.
  EXPECT_EQ(S.st_mode & 0777, 0644u);
  WriteProcFile((Dir.Path() / "missing" / "x").string(), "1"); // nothing happens
  EXPECT_FALSE(std::filesystem::exists(Dir.Path() / "missing"));
}

} // namespace corvalin
