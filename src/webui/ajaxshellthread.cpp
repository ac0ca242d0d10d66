/*
 * Runs programs on a pseudo-terminal and hands on their output, in two ways. RunProgramForLines
 * works in the caller's thread and is bounded by a deadline and a number of lines.
 * TAJAXWidgetShellThread works in a thread of its own and pushes the output to a browser instance
 * until the program ends, the listener goes, the thread is told to stop or the byte limit is
 * passed. Both poll the terminal's master descriptor in short waits, and both close it before they
 * reap the child.
 */
#include "webui/ajaxshellthread.h"

#include "foundation/log.h"
#include "foundation/systemcommands.h"
#include "webui/ajaxmessagehandler.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

namespace corvalin
{

// Only the space character separates words, and a backslash has no special meaning. InWord is kept
// apart from Word so that an empty quoted part still counts: ping "" "a b"c gives three words,
// namely ping, an empty one and a bc.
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
      // A moved-from string has an unspecified value, so it must be cleared before the next word
      // is collected in it.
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

bool RunProgramForLines(const std::vector<std::string>& Argv, const TConfigToolLineFilter& Filter,
                        const std::function<bool(const std::string&)>& Sink, int32_t TimeoutMs,
                        size_t MaxLines, const TClockSource& Clock)
{
  TTerminalProcess Process;
  if (Argv.empty() || !SystemCommandRunner().StartOnTerminal(Argv, Process))
    return false;
  // One deadline for the whole run: a program that keeps printing cannot extend it.
  const int64_t Deadline = Clock.Milliseconds() + TimeoutMs;
  size_t Lines = 0;
  bool Stop = false;
  std::string Line;
  // A line through the filter to the sink; false once nothing more is wanted.
  const auto Take = [&]
  {
    // A terminal normally turns "\n" into "\r\n" on output, so the carriage return is removed
    // before the filter sees the line.
    if (!Line.empty() && Line.back() == '\r')
      Line.pop_back();
    const bool More = (Filter && !Filter(Line)) || (Sink(Line) && ++Lines < MaxLines);
    Line.clear();
    return More;
  };
  char Buffer[4096];
  while (!Stop)
  {
    const int64_t Left = Deadline - Clock.Milliseconds();
    if (Left <= 0)
      break;
    pollfd Wait{Process.Master, POLLIN, 0};
    // The wait never runs past the deadline: with 250 ms left and nothing to read, the waits are
    // about 100, 100 and 50 ms.
    const int Ready =
        poll(&Wait, 1,
             static_cast<int>(Left < TAJAXWidgetShellThread::PollMs ? Left : TAJAXWidgetShellThread::PollMs));
    if (Ready < 0 && errno != EINTR)
      break;
    if (Ready <= 0)
      continue;
    const ssize_t Count = read(Process.Master, Buffer, sizeof(Buffer));
    if (Count < 0 && (errno == EINTR || errno == EAGAIN))
      continue;
    if (Count <= 0)
    {
      // The program ended without a final line end, so the rest is passed on as a line. Leaving
      // the loop at the deadline does not come through here.
      if (!Line.empty())
        Take();
      break;
    }
    for (ssize_t I = 0; I < Count && !Stop; ++I)
    {
      if (Buffer[I] == '\n')
        Stop = !Take();
      else
      {
        Line += Buffer[I];
        // Bounds the memory for output without line ends: 5000 bytes before a line end go out as
        // 4096 and then 904.
        if (Line.size() >= TAJAXWidgetShellThread::MaxLineLength)
          Stop = !Take();
      }
    }
  }
  close(Process.Master);
  // Whatever it still does is not wanted: its output has been read.
  SignalTerminalProgram(Process.Pid, SIGKILL);
  ReapTerminalProgram(Process.Pid, TAJAXWidgetShellThread::KillGraceMs, Clock, true);
  return true;
}

// Passes no output limit on, so a run started from a command line has DefaultOutputLimit.
TAJAXWidgetShellThread::TAJAXWidgetShellThread(TAjaxMessageHandler& Bus, std::string InstanceName,
                                               std::string CommandLine, bool CloseAtEnd,
                                               TConfigToolLineFilter LineFilter, const TClockSource& Clock)
    : TAJAXWidgetShellThread(Bus, std::move(InstanceName), SplitCommandLine(CommandLine), CloseAtEnd,
                             std::move(LineFilter), Clock)
{
}

TAJAXWidgetShellThread::TAJAXWidgetShellThread(TAjaxMessageHandler& Bus, std::string InstanceName,
                                               std::vector<std::string> Argv, bool CloseAtEnd,
                                               TConfigToolLineFilter LineFilter, const TClockSource& Clock,
                                               size_t OutputLimit)
    : TAJAXWidgetThread(Bus, std::move(InstanceName), Clock, "TAJAXWidgetShellThread"),
      FCloseAtEnd(CloseAtEnd), FLineFilter(std::move(LineFilter)), FArgv(std::move(Argv)),
      FOutputLimit(OutputLimit)
{
}

// The thread must be joined here and not left to the base class: Run uses FArgv and FLineFilter,
// which are destroyed before a base destructor would run.
TAJAXWidgetShellThread::~TAJAXWidgetShellThread()
{
  Terminate();
  WaitFor();
}

// An exception that left a thread's function would end the whole process, so it is turned into a
// last line that also closes the instance.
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

// Size is counted even when the answer is false, which keeps FPushed above the limit for Run to
// see. With a limit of 100 and 90 pushed, a text of 20 makes 110 and is not sent.
bool TAJAXWidgetShellThread::WithinLimit(size_t Size)
{
  FPushed += Size;
  return FPushed <= FOutputLimit;
}

bool TAJAXWidgetShellThread::PushFilteredLine(std::string& Line)
{
  // A line the filter rejects counts as pushed and costs nothing; the 1 added to the size stands
  // for the line end.
  const bool Pushed = !FLineFilter(Line) || (WithinLimit(Line.size() + 1) && PushLine(Line));
  Line.clear();
  return Pushed;
}

void TAJAXWidgetShellThread::Run()
{
  TTerminalProcess Process;
  if (FArgv.empty() || !SystemCommandRunner().StartOnTerminal(FArgv, Process))
  {
    // Nothing will ever come for this run: the browser must hear so, or it
    // waits on an open instance for good.
    const int Error = errno;
    // errno is saved before this because building strings and logging may change it.
    const std::string Program = FArgv.empty() ? std::string("the program") : FArgv.front();
    Log(lsError, "[WEB] Unable to start " + Program + ": " + std::strerror(Error));
    PushLine("Unable to start " + Program + ".", true);
    return;
  }
  bool Interrupted = false;
  bool Killed = false;
  int64_t InterruptedAt = 0;
  std::string Line;
  char Buffer[4096];
  for (;;)
  {
    const bool OverLimit = FPushed > FOutputLimit;
    // Looked at on each pass, so about every PollMs while the program is quiet. Interrupted keeps
    // SIGINT from being sent twice.
    if (!Interrupted && (Terminated() || OverLimit || !Bus().HasListener(InstanceName())))
    {
      // Pushed directly, since WithinLimit would refuse this line too.
      if (OverLimit)
        PushLine("Output stopped: more than " + std::to_string(FOutputLimit) + " bytes.");
      SignalTerminalProgram(Process.Pid, SIGINT);
      Interrupted = true;
      InterruptedAt = Clock().Milliseconds();
    }
    // An interrupt at 5000 ms leads to SIGKILL on the first pass at 7000 ms or later. The loop
    // then goes on until the terminal reports its end.
    if (Interrupted && !Killed && Clock().Milliseconds() - InterruptedAt >= KillGraceMs)
    {
      SignalTerminalProgram(Process.Pid, SIGKILL);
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
      const std::string_view Text = Data.substr(0, Data.find('\0'));
      // The piece that crosses the limit is dropped whole, not cut to fit.
      if (!Text.empty() && WithinLimit(Text.size()))
        PushText(std::string(Text));
      continue;
    }
    for (char C : Data)
    {
      // Skips the rest of this buffer once the limit is passed; the next pass of the outer loop
      // sends the interrupt.
      if (FPushed > FOutputLimit)
        break;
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
  if (FLineFilter && !Line.empty() && !Interrupted && FPushed <= FOutputLimit)
    PushFilteredLine(Line);
  // Closing the master hangs up the terminal, so a program still attached does not block on output
  // that nobody reads while it is being reaped.
  close(Process.Master);
  ReapTerminalProgram(Process.Pid, KillGraceMs, Clock(), Killed);
  if (FCloseAtEnd)
    PushLine(" ", true);
}

} // namespace corvalin
