#include "cli/ptyprogram.h"

#include "foundation/log.h"
#include "foundation/monotonicclock.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace corvalin
{

namespace
{

class TDescriptor
{
public:
  explicit TDescriptor(int Fd = -1) : FFd(Fd) {}
  ~TDescriptor() { Close(); }
  TDescriptor(const TDescriptor&) = delete;
  TDescriptor& operator=(const TDescriptor&) = delete;
  int Get() const { return FFd; }
  void Close()
  {
    if (FFd >= 0)
      ::close(FFd);
    FFd = -1;
  }

private:
  int FFd;
};

// The program leads a session and a process group of its own: a signal goes
// to the whole group, as the terminal's Ctrl-C would, so that what the
// program started ends with it.
void SignalProgram(pid_t Child, int Signal)
{
  if (::kill(-Child, Signal) != 0)
    ::kill(Child, Signal);
}

// Reaps the child: at once when it has ended, else after a grace time, else
// by force, so that no zombie stays behind.
int Reap(pid_t Child)
{
  int Status = 0;
  const int64_t Deadline = GetMonotonicMilliseconds() + 2000;
  for (;;)
  {
    const pid_t Done = ::waitpid(Child, &Status, WNOHANG);
    if (Done == Child)
      return Status;
    if (Done < 0 && errno != EINTR)
      return 0;
    if (GetMonotonicMilliseconds() >= Deadline)
      break;
    SleepMilliseconds(10);
  }
  SignalProgram(Child, SIGKILL);
  while (::waitpid(Child, &Status, 0) < 0)
    if (errno != EINTR)
      return 0;
  return Status;
}

TPTYLauncher GSystemLauncher;

} // namespace

pid_t TPTYLauncher::Launch(const std::vector<std::string>& Argv, int Terminal)
{
  if (Argv.empty())
  {
    errno = ENOENT;
    return -1;
  }
  std::vector<char*> Args;
  for (const std::string& Arg : Argv)
    Args.push_back(const_cast<char*>(Arg.c_str()));
  Args.push_back(nullptr);

  posix_spawn_file_actions_t Actions;
  posix_spawnattr_t Attr;
  if (int Error = posix_spawn_file_actions_init(&Actions); Error != 0)
  {
    errno = Error;
    return -1;
  }
  if (int Error = posix_spawnattr_init(&Attr); Error != 0)
  {
    posix_spawn_file_actions_destroy(&Actions);
    errno = Error;
    return -1;
  }
  for (int Target : {0, 1, 2})
    posix_spawn_file_actions_adddup2(&Actions, Terminal, Target);
  // Nothing of the daemon's (sockets, keys, the configuration) reaches the program.
  posix_spawn_file_actions_addclosefrom_np(&Actions, 3);
  sigset_t Empty, Defaults;
  sigemptyset(&Empty);
  sigemptyset(&Defaults);
  // The daemon may ignore or catch these; the program must stop on them.
  for (int Signal : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGPIPE, SIGCHLD})
    sigaddset(&Defaults, Signal);
  posix_spawnattr_setsigmask(&Attr, &Empty);
  posix_spawnattr_setsigdefault(&Attr, &Defaults);
  posix_spawnattr_setflags(&Attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
  pid_t Child = -1;
  const int Error = posix_spawnp(&Child, Args[0], &Actions, &Attr, Args.data(), environ);
  posix_spawnattr_destroy(&Attr);
  posix_spawn_file_actions_destroy(&Actions);
  if (Error != 0)
  {
    errno = Error;
    return -1;
  }
  return Child;
}

TProcessWide<TPTYLauncher>& ProcessPTYLauncher()
{
  static TProcessWide<TPTYLauncher> Slot;
  return Slot;
}

TPTYLauncher& PTYLauncher()
{
  TPTYLauncher* Published = ProcessPTYLauncher().Get();
  return Published ? *Published : GSystemLauncher;
}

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
  TDescriptor Master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (Master.Get() < 0)
  {
    Log(lsDebug, "[SSHCLI] Error #1 opening master PTY.");
    return ptNoTerminal;
  }
  if (::grantpt(Master.Get()) != 0)
  {
    Log(lsDebug, "[SSHCLI] Error #2 opening master PTY.");
    return ptNoTerminal;
  }
  if (::unlockpt(Master.Get()) != 0)
  {
    Log(lsDebug, "[SSHCLI] Error #3 opening master PTY.");
    return ptNoTerminal;
  }
  char SlaveName[128];
  if (::ptsname_r(Master.Get(), SlaveName, sizeof SlaveName) != 0)
  {
    Log(lsDebug, "[SSHCLI] Error #4 opening the slave PTY.");
    return ptNoTerminal;
  }
  TDescriptor Slave(::open(SlaveName, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (Slave.Get() < 0)
  {
    Log(lsDebug, "[SSHCLI] Error #4 opening the slave PTY.");
    return ptNoTerminal;
  }
  termios Settings;
  if (::tcgetattr(Slave.Get(), &Settings) == 0)
  {
    ::cfmakeraw(&Settings);
    ::tcsetattr(Slave.Get(), TCSANOW, &Settings);
  }

  const pid_t Child = PTYLauncher().Launch(Argv, Slave.Get());
  Slave.Close();
  if (Child < 0)
    return ptCannotRun;

  int64_t HardSince = -1;
  char Buffer[4096];
  for (;;)
  {
    const TPTYInterrupt Interrupt = Run.Interrupt ? Run.Interrupt() : piNone;
    if (Interrupt != piNone)
    {
      Log(lsDebug, "[SSHCLI] SIGINT to pid " + std::to_string(Child));
      SignalProgram(Child, SIGINT);
      if (Interrupt == piHard)
      {
        const int64_t Now = GetMonotonicMilliseconds();
        if (HardSince < 0)
          HardSince = Now;
        else if (Now - HardSince >= 2 * int64_t{Run.KillAfterMs})
          break; // something outside the group keeps the terminal: the session does not wait for it
        else if (Now - HardSince >= Run.KillAfterMs)
          SignalProgram(Child, SIGKILL);
      }
    }
    pollfd Poll{Master.Get(), POLLIN, 0};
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
    const ssize_t Count = ::read(Master.Get(), Buffer, sizeof Buffer);
    if (Count < 0 && (errno == EINTR || errno == EAGAIN))
      continue;
    // EIO (or an end): every holder of the terminal has closed it.
    if (Count <= 0)
      break;
    if (Run.Output)
      Run.Output(WithCRLF(std::string(Buffer, static_cast<size_t>(Count))));
  }
  Master.Close();
  ExitStatus = Reap(Child);
  return ptRan;
}

} // namespace corvalin
