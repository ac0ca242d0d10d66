#include "webui/ajaxshellthread.h"

#include "foundation/log.h"
#include "foundation/systemcommands.h"
#include "webui/ajaxmessagehandler.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

namespace corvalin
{

namespace
{

// The child's process group: it leads a session of its own, so a signal to
// the group reaches what it started too, like a terminal's interrupt key. A
// child that has not made its session yet is signalled alone.
void SignalGroup(pid_t Pid, int Signal)
{
  if (Pid > 1 && kill(-Pid, Signal) != 0)
    kill(Pid, Signal);
}

// Waits for the child without hanging on one that outlives its terminal: it
// gets KillGraceMs before it is killed.
void Reap(pid_t Pid, const TClockSource& Clock, bool Killed)
{
  if (Pid <= 1)
    return;
  const int64_t Deadline = Clock.Milliseconds() + TAJAXWidgetShellThread::KillGraceMs;
  int Status;
  for (;;)
  {
    const pid_t Done = waitpid(Pid, &Status, WNOHANG);
    if (Done == Pid || (Done < 0 && errno != EINTR))
      return;
    if (!Killed && Clock.Milliseconds() >= Deadline)
    {
      SignalGroup(Pid, SIGKILL);
      Killed = true;
    }
    if (Killed)
    {
      while (waitpid(Pid, &Status, 0) < 0 && errno == EINTR)
      {
      }
      return;
    }
    Clock.Sleep(10);
  }
}

} // namespace

std::vector<std::string> SplitCommandLine(const std::string& CommandLine)
{
  std::vector<std::string> Words;
  std::string Word;
  bool InWord = false;
  bool Quoted = false;
  for (char C : CommandLine)
  {
    if (C == '"')
    {
      Quoted = !Quoted;
      InWord = true;
    }
    else if (C == ' ' && !Quoted)
    {
      if (InWord)
        Words.push_back(std::move(Word));
      Word.clear();
      InWord = false;
    }
    else
    {
      Word += C;
      InWord = true;
    }
  }
  if (InWord)
    Words.push_back(std::move(Word));
  return Words;
}

TAJAXWidgetShellThread::TAJAXWidgetShellThread(TAjaxMessageHandler& Bus, std::string InstanceName,
                                               std::string CommandLine, bool CloseAtEnd,
                                               TConfigToolLineFilter LineFilter, const TClockSource& Clock)
    : TAJAXWidgetThread(Bus, std::move(InstanceName), Clock, "TAJAXWidgetShellThread"),
      FCommandLine(std::move(CommandLine)), FCloseAtEnd(CloseAtEnd), FLineFilter(std::move(LineFilter))
{
}

TAJAXWidgetShellThread::~TAJAXWidgetShellThread()
{
  Terminate();
  WaitFor();
}

void TAJAXWidgetShellThread::Execute()
{
  SetStarted();
  try
  {
    Run();
  }
  catch (const std::exception&)
  {
    PushLine("Internal error.", true);
  }
}

bool TAJAXWidgetShellThread::PushFilteredLine(std::string& Line)
{
  const bool Pushed = !FLineFilter(Line) || PushLine(Line);
  Line.clear();
  return Pushed;
}

void TAJAXWidgetShellThread::Run()
{
  const std::vector<std::string> Argv = SplitCommandLine(FCommandLine);
  TTerminalProcess Process;
  if (Argv.empty() || !SystemCommandRunner().StartOnTerminal(Argv, Process))
  {
    Log(lsDebug, "[WEB] Error #1 opening master PTY.");
    return;
  }
  bool Interrupted = false;
  bool Killed = false;
  int64_t InterruptedAt = 0;
  std::string Line;
  char Buffer[4096];
  for (;;)
  {
    if (!Interrupted && (Terminated() || !Bus().HasListener(InstanceName())))
    {
      SignalGroup(Process.Pid, SIGINT);
      Interrupted = true;
      InterruptedAt = Clock().Milliseconds();
    }
    if (Interrupted && !Killed && Clock().Milliseconds() - InterruptedAt >= KillGraceMs)
    {
      SignalGroup(Process.Pid, SIGKILL);
      Killed = true;
    }
    pollfd Wait{Process.Master, POLLIN, 0};
    const int Ready = poll(&Wait, 1, PollMs);
    if (Ready < 0)
    {
      if (errno == EINTR)
        continue;
      Log(lsDebug, "[WEB]: Error #1 while reading from subprocess.");
      break;
    }
    if (Ready == 0)
      continue;
    const ssize_t Count = read(Process.Master, Buffer, sizeof(Buffer));
    if (Count < 0 && (errno == EINTR || errno == EAGAIN))
      continue;
    // EIO: every descriptor of the terminal's other side has closed.
    if (Count <= 0)
      break;
    // Once interrupted nothing is pushed: the output is only drained.
    if (Interrupted)
      continue;
    const std::string_view Data(Buffer, static_cast<size_t>(Count));
    if (!FLineFilter)
    {
      // Text up to a zero byte, as a terminal shows it.
      const size_t Zero = Data.find('\0');
      if (Zero != 0)
        PushText(std::string(Data.substr(0, Zero)));
      continue;
    }
    for (char C : Data)
    {
      if (C == '\n')
        PushFilteredLine(Line);
      else
      {
        Line += C;
        if (Line.size() >= MaxLineLength)
          PushFilteredLine(Line);
      }
    }
  }
  // A last line without its line end is output too.
  if (FLineFilter && !Line.empty() && !Interrupted)
    PushFilteredLine(Line);
  close(Process.Master);
  Reap(Process.Pid, Clock(), Killed);
  if (FCloseAtEnd)
    PushLine(" ", true);
}

} // namespace corvalin
