// Running the system's tools (ip, ifconfig, iptables, init scripts), starting
// detached scripts, replacing the daemon by a new process and writing values
// into /proc. What the commands say is decided by their callers.
//
// A command succeeds only when it ran and exited with code 0; callers that
// report success test that, never merely that a shell could start. Arguments
// that come from configuration or users go through the argv forms, which run
// the program without a shell, or through QuoteShellArgument.
#pragma once

#include "foundation/monotonicclock.h"
#include "foundation/processwide.h"

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace corvalin
{

// A program started on a pseudo-terminal: the master side its output is read
// from, and the child to signal and reap.
struct TTerminalProcess
{
  int Master = -1;
  pid_t Pid = -1;
};

// How commands reach the system. Tests install a runner of their own so that
// nothing they run touches the host.
class TSystemCommandRunner
{
public:
  virtual ~TSystemCommandRunner() = default;
  // Wait status of "/bin/sh -c Command"; -1 with errno set when it could not
  // be started.
  virtual int RunShell(const std::string& Command);
  // Wait status of Argv[0] (looked up in PATH when it holds no "/") run with
  // Argv and no shell; -1 with errno set when it could not be started.
  virtual int RunArgv(const std::vector<std::string>& Argv);
  // RunArgv, with what the program wrote to its standard output in Output:
  // at most MaxCommandOutput bytes are kept, the rest is read and dropped.
  virtual int RunArgvForOutput(const std::vector<std::string>& Argv, std::string& Output);
  // Starts "/bin/sh -c Command" as an orphan that inherits no descriptors
  // beyond 0..2 and returns without waiting for it. False when the first fork
  // failed.
  virtual bool RunDetached(const std::string& Command);
  // Ends this process with exit code 0 and runs the command 2000 ms later in
  // a child that inherits no descriptors beyond 0..2. The system's runner does
  // not return.
  virtual void ExecNewProcess(const std::string& Command);
  // Starts Argv[0] (looked up in PATH when it holds no "/") with Argv and no
  // shell, in a session of its own whose controlling terminal is a new
  // pseudo-terminal in raw mode on its descriptors 0..2. Process gets the
  // terminal's master side (close-on-exec; the caller closes it) and the
  // child's pid, which the caller reaps. The program inherits no descriptor
  // beyond 0..2 and the default handling of the signals a user sends. False
  // with errno set when the terminal or the fork failed or the program
  // cannot be executed (nothing is left to reap then).
  virtual bool StartOnTerminal(const std::vector<std::string>& Argv, TTerminalProcess& Process);

protected:
  // fork(2); the one place the runner forks, so tests can make it fail.
  virtual pid_t Fork();
};

// A program started on a terminal leads a session and a process group of
// its own: Signal goes to the whole group, as the terminal's interrupt key
// would, so what the program started hears it too; a child that has not
// made its session yet gets it alone.
void SignalTerminalProgram(pid_t Pid, int Signal);
// Waits for such a program without hanging on one that outlives its
// terminal: it gets GraceMs (on Clock) before its group is killed, at once
// when Killed says that was done already. Its wait status; 0 when there was
// nothing to wait for.
int ReapTerminalProgram(pid_t Pid, int64_t GraceMs, const TClockSource& Clock = TClockSource::Real(),
                        bool Killed = false);

// The runner commands go through: the one published here (a test's fake,
// installed with a TPublishGuard for the test's life), else the system's.
TProcessWide<TSystemCommandRunner>& ProcessCommandRunner();
TSystemCommandRunner& SystemCommandRunner();

// What RunArgvForOutput keeps of a program's output.
inline constexpr size_t MaxCommandOutput = 1 << 20;

// True when the wait status says the command ran and exited with code 0.
bool CommandSucceeded(int Status);

// The raw wait status of "/bin/sh -c Command". Unless Quiet, a command that
// could not start, exited with a code other than 0 or was killed is logged
// at Error.
int RunSystemCommand(const std::string& Command, bool Quiet = false);
// RunSystemCommand, then CommandSucceeded.
bool RunSystemCommandOk(const std::string& Command);

// The same for a program run without a shell: Argv[0] is the program.
int RunProgram(const std::vector<std::string>& Argv, bool Quiet = false);
bool RunProgramOk(const std::vector<std::string>& Argv, bool Quiet = false);

// The tools, each with a command line built by the caller (the shell reads
// Args) or with one argument per element (no shell). True when the tool
// succeeded.
bool RunIfconfig(const std::string& Args, bool Quiet = false);
bool RunIp(const std::string& Args, bool Quiet = false);
bool RunIptables(const std::string& Args, bool Quiet = false);
bool RunIp6tables(const std::string& Args, bool Quiet = false);
bool RunIfconfigArgv(const std::vector<std::string>& Args, bool Quiet = false);
bool RunIpArgv(const std::vector<std::string>& Args, bool Quiet = false);
bool RunIptablesArgv(const std::vector<std::string>& Args, bool Quiet = false);
bool RunIp6tablesArgv(const std::vector<std::string>& Args, bool Quiet = false);
// Deletes every copy of one filter rule, quietly, at most MaxCopies: a rule
// an earlier run or a repeated switch added twice goes with the rest, and a
// tool that keeps answering success cannot hold the caller. DeleteArgs is the
// whole argument list ("-D", chain, match...); the text form is read by the
// shell as RunIptables reads it. Returns the number of copies deleted.
int DeleteFilterRuleCopies(bool IPv6, const std::vector<std::string>& DeleteArgs, int MaxCopies = 16);
int DeleteIptablesRuleCopies(const std::string& DeleteArgs, int MaxCopies = 16);
// The rules of one filter chain as "iptables -S CHAIN" lists them, a line
// each (the chain's policy line first); false, quietly, when the listing
// could not be had.
bool ListFilterRules(bool IPv6, const std::string& Chain, std::vector<std::string>& Lines);

// The daemon forks; the child forks again and ends at once; the grandchild
// runs the command as an orphan. Returns once the first child has ended;
// false (and logged) when it could not fork.
bool RunDetached(const std::string& Command);
// Replaces the daemon by a new process running Command (through the runner).
// When fork fails, "System call #3 failed" is logged at Critical and the
// daemon ends all the same.
void ExecNewProcess(const std::string& Command);

// Writes Text into the file at Path (created with mode 0644 or truncated).
// Errors are ignored: a missing /proc entry simply stays as it is.
void WriteProcFile(const std::string& Path, const std::string& Text);
void WriteProcFileInt(const std::string& Path, int32_t Value);

} // namespace corvalin
