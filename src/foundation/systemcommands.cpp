/*
 * Runs external programs through a replaceable runner and turns their wait statuses into logged
 * errors and booleans. The free functions fetch the current runner for each command, so a
 * published one takes over from the next call on. Commands that are waited for go through
 * posix_spawn, while detached, replacing and terminal programs fork directly and prepare their
 * child by hand. Failures travel as -1 or false with the reason in errno, which must be read
 * before another call overwrites it.
 */
#include "foundation/systemcommands.h"

#include "foundation/descriptorio.h"
#include "foundation/log.h"
#include "foundation/monotonicclock.h"
#include "foundation/tokens.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string_view>

extern char** environ;

namespace corvalin
{

namespace
{

constexpr std::string_view ReportSentence = " - If you encounter this problem, please report it to Corvalin.";

// Empty until a runner is published; SystemCommandRunner then falls back to the system's own.
constinit TProcessWide<TSystemCommandRunner> GRunner;

// Arguments in the form exec wants, built before a fork: the child may only
// make async-signal-safe calls, so it must not allocate.
class TExecArguments
{
public:
  explicit TExecArguments(const std::vector<std::string>& Argv) : FStrings(Argv)
  {
    // The pointers lead into this object's own strings, so it must outlive the exec or spawn call,
    // and a copy would still point into its source.
    for (std::string& S : FStrings)
      FPointers.push_back(S.data());
    FPointers.push_back(nullptr);
  }
  char* const* Get() { return FPointers.data(); }
  const char* Program() const { return FStrings.empty() ? "" : FStrings[0].c_str(); }

private:
  std::vector<std::string> FStrings;
  std::vector<char*> FPointers;
};

// The whole command is one argument after -c, so the shell does all splitting and expansion. The
// result is built in place in the caller, which keeps its pointers valid.
TExecArguments ShellArguments(const std::string& Command)
{
  return TExecArguments({"/bin/sh", "-c", Command});
}

// Child side, after fork: every descriptor from 3 up is closed on exec, the
// signal mask and SIGPIPE are back to normal for the command.
void PrepareChild()
{
  sigset_t Empty;
  sigemptyset(&Empty);
  sigprocmask(SIG_SETMASK, &Empty, nullptr);
  struct sigaction Default = {};
  Default.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &Default, nullptr);
  // Descriptors are marked rather than closed, because StartOnTerminal still needs its terminal
  // and report pipe between this call and the exec.
  if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0)
    return;
  struct rlimit Limit;
  const int Max = getrlimit(RLIMIT_NOFILE, &Limit) == 0 && Limit.rlim_cur != RLIM_INFINITY
                      ? static_cast<int>(Limit.rlim_cur)
                      : 65536;
  // Fallback when close_range fails: with a soft limit of 1024 this marks descriptors 3 to 1023.
  for (int Fd = 3; Fd < Max; ++Fd)
    fcntl(Fd, F_SETFD, FD_CLOEXEC);
}

// Starts the program with the signal mask and SIGPIPE back to normal; 0 or
// the error number.
int StartChild(pid_t& Child, const char* Program, char* const* Argv, bool SearchPath,
               const posix_spawn_file_actions_t* Actions)
{
  posix_spawnattr_t Attr;
  if (int Error = posix_spawnattr_init(&Attr); Error != 0)
    return Error;
  sigset_t Empty, Defaults;
  sigemptyset(&Empty);
  sigemptyset(&Defaults);
  // An ignored signal stays ignored across exec, so SIGPIPE has to be reset explicitly for the
  // program.
  sigaddset(&Defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&Attr, &Empty);
  posix_spawnattr_setsigdefault(&Attr, &Defaults);
  // The mask and the default set have no effect unless these flags name them.
  posix_spawnattr_setflags(&Attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  const int Error = SearchPath ? posix_spawnp(&Child, Program, Actions, &Attr, Argv, environ)
                               : posix_spawn(&Child, Program, Actions, &Attr, Argv, environ);
  posix_spawnattr_destroy(&Attr);
  return Error;
}

int WaitForChild(pid_t Child)
{
  int Status;
  // A signal may interrupt the wait, which then starts again; any other error gives -1 with errno
  // from waitpid.
  while (waitpid(Child, &Status, 0) < 0)
  {
    if (errno != EINTR)
      return -1;
  }
  return Status;
}

int Spawn(const char* Program, char* const* Argv, bool SearchPath)
{
  pid_t Child;
  if (const int Error = StartChild(Child, Program, Argv, SearchPath, nullptr); Error != 0)
  {
    // The spawn calls return their error number instead of setting errno; storing it makes a
    // failed start look like a failed wait to callers.
    errno = Error;
    return -1;
  }
  return WaitForChild(Child);
}

// Logs a failed command unless Quiet, and passes the status on.
int ReportStatus(int Status, int Error, bool Quiet)
{
  if (Quiet)
    return Status;
  // -1 is no wait status, so it is sorted out before the macros decode the value. An exit with
  // code 2, for example, arrives as 512 and is logged as 2.
  if (Status == -1)
    LogFmt(lsError, "System call #1 failed, code: ", Error, ReportSentence);
  else if (WIFEXITED(Status) && WEXITSTATUS(Status) != 0)
    LogFmt(lsError, "Failure during system call #1, code: ", WEXITSTATUS(Status), ReportSentence);
  else if (WIFSIGNALED(Status))
    LogFmt(lsError, "Failure during system call #1, signal: ", WTERMSIG(Status), ReportSentence);
  return Status;
}

bool RunTool(const char* Tool, const std::string& Args, bool Quiet)
{
  return CommandSucceeded(RunSystemCommand(std::string(Tool) + " " + Args, Quiet));
}

bool RunToolArgv(const char* Tool, const std::vector<std::string>& Args, bool Quiet)
{
  // The tool becomes element 0 and each argument stays a separate element, so spaces and shell
  // characters in it reach the tool unchanged.
  std::vector<std::string> Argv{Tool};
  Argv.insert(Argv.end(), Args.begin(), Args.end());
  return RunProgramOk(Argv, Quiet);
}

} // namespace

int TSystemCommandRunner::RunShell(const std::string& Command)
{
  TExecArguments Argv = ShellArguments(Command);
  return Spawn(Argv.Program(), Argv.Get(), false);
}

int TSystemCommandRunner::RunArgv(const std::vector<std::string>& Argv)
{
  if (Argv.empty())
  {
    errno = EINVAL;
    return -1;
  }
  TExecArguments Exec(Argv);
  return Spawn(Exec.Program(), Exec.Get(), true);
}

int TSystemCommandRunner::RunArgvForOutput(const std::vector<std::string>& Argv, std::string& Output)
{
  Output.clear();
  if (Argv.empty())
  {
    errno = EINVAL;
    return -1;
  }
  int Pipe[2];
  // Close-on-exec keeps the original ends out of the started program and out of programs other
  // threads start meanwhile; a stray write end would hold back the end of file.
  if (pipe2(Pipe, O_CLOEXEC) != 0)
    return -1;
  posix_spawn_file_actions_t Actions;
  posix_spawn_file_actions_init(&Actions);
  // dup2 clears close-on-exec on the copy only.
  posix_spawn_file_actions_adddup2(&Actions, Pipe[1], STDOUT_FILENO);
  TExecArguments Exec(Argv);
  pid_t Child;
  const int Error = StartChild(Child, Exec.Program(), Exec.Get(), true, &Actions);
  posix_spawn_file_actions_destroy(&Actions);
  // The parent's write end has to go before reading, or the loop below would never see end of
  // file.
  close(Pipe[1]);
  if (Error != 0)
  {
    close(Pipe[0]);
    errno = Error;
    return -1;
  }
  char Buffer[4096];
  for (;;)
  {
    const ssize_t Count = read(Pipe[0], Buffer, sizeof Buffer);
    if (Count < 0 && errno == EINTR)
      continue;
    if (Count <= 0)
      break;
    // Reading goes on after the limit so that the program never blocks on a full pipe. With
    // 1048000 bytes stored, a read of 4096 adds 576, and later reads add nothing.
    Output.append(Buffer, std::min(static_cast<size_t>(Count), MaxCommandOutput - Output.size()));
  }
  close(Pipe[0]);
  // The child is reaped only after its output is drained; waiting first could deadlock once the
  // pipe is full.
  return WaitForChild(Child);
}

bool TSystemCommandRunner::RunDetached(const std::string& Command)
{
  TExecArguments Argv = ShellArguments(Command);
  const pid_t Child = Fork();
  if (Child < 0)
    return false;
  if (Child == 0)
  {
    // The middle child ends at once, so the command becomes init's orphan.
    if (fork() == 0)
    {
      PrepareChild();
      execv(Argv.Program(), Argv.Get());
    }
    // _exit skips exit handlers and the stdio buffers copied from the parent. The grandchild also
    // ends here when execv fails.
    _exit(0);
  }
  int Status;
  // Only the short-lived middle child is waited for, so it leaves no zombie and the command's own
  // run time does not matter.
  while (waitpid(Child, &Status, 0) < 0 && errno == EINTR)
  {
  }
  return true;
}

void TSystemCommandRunner::ExecNewProcess(const std::string& Command)
{
  TExecArguments Argv = ShellArguments(Command);
  // The child sleeps, then becomes the command, while the parent continues below and ends whether
  // or not the fork worked.
  const pid_t Child = Fork();
  if (Child == 0)
  {
    SleepMilliseconds(2000); // nanosleep only: safe after fork
    PrepareChild();
    execv(Argv.Program(), Argv.Get());
    _exit(0);
  }
  if (Child < 0)
    LogFmt(lsCritical, "System call #3 failed, code: ", errno, ReportSentence);
  else
    signal(SIGCHLD, SIG_IGN);
  // No static destructors while other threads still run: only the console
  // buffers are worth saving.
  std::fflush(nullptr);
  _exit(0);
}

bool TSystemCommandRunner::StartOnTerminal(const std::vector<std::string>& Argv, TTerminalProcess& Process)
{
  if (Argv.empty() || Argv[0].empty())
  {
    errno = EINVAL;
    return false;
  }
  // O_NOCTTY, here and on the slave, keeps the terminal from becoming the calling process's own
  // controlling terminal.
  const int Master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (Master < 0)
    return false;
  auto Fail = [&](int Slave)
  {
    // Closing may change errno, so the original reason is saved first and restored for the caller.
    const int Error = errno;
    if (Slave >= 0)
      close(Slave);
    close(Master);
    errno = Error;
    return false;
  };
  if (grantpt(Master) != 0 || unlockpt(Master) != 0)
    return Fail(-1);
  char SlaveName[64];
  if (ptsname_r(Master, SlaveName, sizeof(SlaveName)) != 0)
    return Fail(-1);
  const int Slave = open(SlaveName, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (Slave < 0)
    return Fail(-1);
  // Raw mode belongs to the terminal, so it is set here rather than in the
  // child, where only async-signal-safe calls are allowed.
  struct termios Attributes;
  if (tcgetattr(Slave, &Attributes) == 0)
  {
    cfmakeraw(&Attributes);
    tcsetattr(Slave, TCSANOW, &Attributes);
  }
  // The child reports a failed exec through this pipe, which a successful
  // exec closes unwritten: a program that cannot run is the caller's error,
  // not a run that ends at once.
  int Report[2];
  if (pipe2(Report, O_CLOEXEC) != 0)
    return Fail(Slave);
  TExecArguments Exec(Argv);
  const pid_t Child = Fork();
  if (Child < 0)
  {
    close(Report[0]);
    close(Report[1]);
    return Fail(Slave);
  }
  if (Child == 0)
  {
    // The new session must come first: only a session leader can take a controlling terminal. It
    // also makes the pid a group id, which SignalTerminalProgram relies on.
    setsid();
    ioctl(Slave, TIOCSCTTY, 0);
    PrepareChild();
    // A program on a terminal is interrupted like one: whatever the daemon
    // ignores, the program hears its terminal's signals.
    struct sigaction Default = {};
    Default.sa_handler = SIG_DFL;
    for (int Signal : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD})
      sigaction(Signal, &Default, nullptr);
    // The copies on 0 to 2 do not inherit close-on-exec, so they survive the exec while the
    // original slave descriptor does not.
    if (dup2(Slave, 0) >= 0 && dup2(Slave, 1) >= 0 && dup2(Slave, 2) >= 0)
    {
      if (Slave > 2)
        close(Slave);
      execvp(Exec.Program(), Exec.Get());
    }
    const int Error = errno;
    (void)!write(Report[1], &Error, sizeof(Error));
    _exit(127);
  }
  // Without this close the read below would wait forever after a successful exec, since the parent
  // itself would hold the pipe open.
  close(Report[1]);
  int Error = 0;
  ssize_t Got;
  // End of file (0) means that the exec succeeded; received bytes are the child's errno.
  while ((Got = read(Report[0], &Error, sizeof(Error))) < 0 && errno == EINTR)
  {
  }
  close(Report[0]);
  if (Got > 0)
  {
    // The failed child is reaped here because the caller gets no pid for it.
    while (waitpid(Child, nullptr, 0) < 0 && errno == EINTR)
    {
    }
    errno = Error != 0 ? Error : ENOEXEC;
    return Fail(Slave);
  }
  // With the parent's slave closed, the master can notice when the program's side has closed its
  // last copy.
  close(Slave);
  Process.Master = Master;
  Process.Pid = Child;
  return true;
}

void SignalTerminalProgram(pid_t Pid, int Signal)
{
  // The guard matters because kill treats 0 and -1 as targets far wider than one program: a Pid of
  // 1 would become -1, every process that may be signalled.
  if (Pid > 1 && kill(-Pid, Signal) != 0)
    kill(Pid, Signal);
}

int ReapTerminalProgram(pid_t Pid, int64_t GraceMs, const TClockSource& Clock, bool Killed)
{
  if (Pid <= 1)
    return 0;
  // With the clock at 5000 and GraceMs 300, the group is killed at the first poll at or after
  // 5300; polls are about 10 ms apart.
  const int64_t Deadline = Clock.Milliseconds() + GraceMs;
  int Status = 0;
  for (;;)
  {
    const pid_t Done = waitpid(Pid, &Status, WNOHANG);
    if (Done == Pid)
      return Status;
    // No such child is left to wait for, for instance because it was already reaped.
    if (Done < 0 && errno != EINTR)
      return 0;
    if (!Killed && Clock.Milliseconds() >= Deadline)
    {
      SignalTerminalProgram(Pid, SIGKILL);
      Killed = true;
    }
    if (Killed)
    {
      // After the kill a blocking wait replaces the polling. A caller that passes Killed as true
      // gets here on the first round if the program has not ended yet.
      while (waitpid(Pid, &Status, 0) < 0)
        if (errno != EINTR)
          return 0;
      return Status;
    }
    Clock.Sleep(10);
  }
}

pid_t TSystemCommandRunner::Fork()
{
  return fork();
}

TProcessWide<TSystemCommandRunner>& ProcessCommandRunner()
{
  return GRunner;
}

TSystemCommandRunner& SystemCommandRunner()
{
  static TSystemCommandRunner System;
  // The pointer is read once, so the test and the use below see the same runner.
  TSystemCommandRunner* Runner = GRunner.Get();
  return Runner ? *Runner : System;
}

bool CommandSucceeded(int Status)
{
  return Status != -1 && WIFEXITED(Status) && WEXITSTATUS(Status) == 0;
}

int RunSystemCommand(const std::string& Command, bool Quiet)
{
  const int Status = SystemCommandRunner().RunShell(Command);
  // errno means something only when Status is -1; ReportStatus ignores it otherwise.
  return ReportStatus(Status, errno, Quiet);
}

bool RunSystemCommandOk(const std::string& Command)
{
  return CommandSucceeded(RunSystemCommand(Command, false));
}

int RunProgram(const std::vector<std::string>& Argv, bool Quiet)
{
  const int Status = SystemCommandRunner().RunArgv(Argv);
  return ReportStatus(Status, errno, Quiet);
}

bool RunProgramOk(const std::vector<std::string>& Argv, bool Quiet)
{
  return CommandSucceeded(RunProgram(Argv, Quiet));
}

bool RunIfconfig(const std::string& Args, bool Quiet)
{
  // The tools are named by absolute path, so PATH does not decide which one runs.
  return RunTool("/sbin/ifconfig", Args, Quiet);
}
bool RunIp(const std::string& Args, bool Quiet)
{
  return RunTool("/sbin/ip", Args, Quiet);
}
bool RunIptables(const std::string& Args, bool Quiet)
{
  return RunTool("/usr/sbin/iptables", Args, Quiet);
}
bool RunIp6tables(const std::string& Args, bool Quiet)
{
  return RunTool("/usr/sbin/ip6tables", Args, Quiet);
}

bool RunIfconfigArgv(const std::vector<std::string>& Args, bool Quiet)
{
  return RunToolArgv("/sbin/ifconfig", Args, Quiet);
}
bool RunIpArgv(const std::vector<std::string>& Args, bool Quiet)
{
  return RunToolArgv("/sbin/ip", Args, Quiet);
}
bool RunIptablesArgv(const std::vector<std::string>& Args, bool Quiet)
{
  return RunToolArgv("/usr/sbin/iptables", Args, Quiet);
}
bool RunIp6tablesArgv(const std::vector<std::string>& Args, bool Quiet)
{
  return RunToolArgv("/usr/sbin/ip6tables", Args, Quiet);
}

int DeleteFilterRuleCopies(bool IPv6, const std::vector<std::string>& DeleteArgs, int MaxCopies)
{
  // Each success removes one copy, and the first failure ends the loop. With two copies present
  // the third call fails and the result is 2; that expected failure is why the calls are quiet.
  int Deleted = 0;
  while (Deleted < MaxCopies &&
         (IPv6 ? RunIp6tablesArgv(DeleteArgs, true) : RunIptablesArgv(DeleteArgs, true)))
    ++Deleted;
  return Deleted;
}

int DeleteIptablesRuleCopies(const std::string& DeleteArgs, int MaxCopies)
{
  int Deleted = 0;
  while (Deleted < MaxCopies && RunIptables(DeleteArgs, true))
    ++Deleted;
  return Deleted;
}

bool ListFilterRules(bool IPv6, const std::string& Chain, std::vector<std::string>& Lines)
{
  // Cleared before the tool runs, so a failed listing leaves no old lines behind.
  Lines.clear();
  std::string Output;
  const int Status = SystemCommandRunner().RunArgvForOutput(
      {IPv6 ? "/usr/sbin/ip6tables" : "/usr/sbin/iptables", "-S", Chain}, Output);
  if (!CommandSucceeded(Status))
    return false;
  Lines = SplitTextLines(Output);
  return true;
}

bool RunDetached(const std::string& Command)
{
  if (SystemCommandRunner().RunDetached(Command))
    return true;
  LogFmt(lsError, "System call #2 failed, code: ", errno, ReportSentence);
  return false;
}

void ExecNewProcess(const std::string& Command)
{
  SystemCommandRunner().ExecNewProcess(Command);
}

void WriteProcFile(const std::string& Path, const std::string& Text)
{
  const int Fd = ::open(Path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (Fd < 0)
    return;
  WriteAll(Fd, Text);
  ::close(Fd);
}

void WriteProcFileInt(const std::string& Path, int32_t Value)
{
  // The value is written as decimal text without a trailing newline.
  WriteProcFile(Path, std::to_string(Value));
}

} // namespace corvalin
