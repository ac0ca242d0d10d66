#include "cli/ptyprogram.h"

#include "foundation/log.h"
#include "foundation/monotonicclock.h"
#include "foundation/systemcommands.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace corvalin
{

namespace
{

// A program that ended by itself, or left the terminal, gets this long to be
// waited for before its group is killed.
constexpr int64_t ReapGraceMs = 2000;

} // namespace

std::string WithCRLF(const std::string& Text)
{
  std::string Out;
  Out.reserve(Text.size() + Text.size() / 16);
  for (char C : Text)
  {
    if (C == '\n')
      Out += '\r';
    Out += C;
  }
  return Out;
}

TPTYResult RunProgramOnPTY(const std::vector<std::string>& Argv, const TPTYRun& Run, int& ExitStatus)
{
  ExitStatus = 0;
  TTerminalProcess Process;
  // errno tells the caller why.
  if (Argv.empty())
  {
    errno = ENOENT;
    return ptCannotRun;
  }
  if (!SystemCommandRunner().StartOnTerminal(Argv, Process))
    return ptCannotRun;
  const pid_t Child = Process.Pid;
  int64_t HardSince = -1;
  char Buffer[4096];
  for (;;)
  {
    const TPTYInterrupt Interrupt = Run.Interrupt ? Run.Interrupt() : piNone;
    if (Interrupt != piNone)
    {
      Log(lsDebug, "[SSHCLI] SIGINT to pid " + std::to_string(Child));
      SignalTerminalProgram(Child, SIGINT);
      if (Interrupt == piHard)
      {
        const int64_t Now = GetMonotonicMilliseconds();
        if (HardSince < 0)
          HardSince = Now;
        else if (Now - HardSince >= 2 * int64_t{Run.KillAfterMs})
          break; // something outside the group keeps the terminal: the session does not wait for it
        else if (Now - HardSince >= Run.KillAfterMs)
          SignalTerminalProgram(Child, SIGKILL);
      }
    }
    pollfd Poll{Process.Master, POLLIN, 0};
    const int Ready = ::poll(&Poll, 1, static_cast<int>(Run.PollMs));
    if (Ready < 0)
    {
      if (errno == EINTR)
        continue;
      Log(lsDebug, "[SSHCLI]: Error #1 while reading from subprocess.");
      break;
    }
    if (Ready == 0)
      continue;
    const ssize_t Count = ::read(Process.Master, Buffer, sizeof Buffer);
    if (Count < 0 && (errno == EINTR || errno == EAGAIN))
      continue;
    // EIO (or an end): every holder of the terminal has closed it.
    if (Count <= 0)
      break;
    if (Run.Output)
      Run.Output(WithCRLF(std::string(Buffer, static_cast<size_t>(Count))));
  }
  ::close(Process.Master);
  ExitStatus = ReapTerminalProgram(Child, ReapGraceMs);
  return ptRan;
}

} // namespace corvalin
