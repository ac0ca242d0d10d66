// A program run on a pseudo-terminal whose output is pushed to the browser as
// it comes: line by line through a line filter, or as raw text without one.
//
// States of the runner:
// | state       | left when                                   | to          |
// |-------------|---------------------------------------------|-------------|
// | reading     | nobody listens any more, or daemon stopping | interrupted |
// | reading     | the terminal reports the child's end        | reaping     |
// | interrupted | (one SIGINT sent to the child's group)      |             |
// |             | output ends                                 | reaping     |
// |             | KillGraceMs without an end (SIGKILL, once)  | reaping     |
// | reaping     | the child has been waited for               | done        |
// Timers: every PollMs the listener and the stop flag are looked at again;
// KillGraceMs after the interrupt the group is killed.
//
// The program runs without a shell: it is given as a list of arguments, or
// as a command line split into words at blanks (double-quoted parts stay one
// word); the first word is looked up in PATH. Its output is bounded: past
// the limit it is interrupted as when the browser goes. It starts through the process's command runner, so
// tests decide what may run.
#pragma once

#include "config/configtool.h"
#include "webui/ajaxwidgetthread.h"

#include <functional>
#include <string>
#include <vector>

namespace corvalin
{

// The words of CommandLine: split at blanks, a double-quoted part stays one
// word (without its quotes); an unclosed quote runs to the end.
std::vector<std::string> SplitCommandLine(const std::string& CommandLine);

// Runs a short program on a pseudo-terminal for a reply that waits for it:
// each output line (without its line end, at most MaxLine bytes, through
// Filter when one is given) goes to Sink until the output ends, Sink answers
// false, MaxLines lines went out or TimeoutMs passed; then the program's group
// is killed. The child is always reaped. False when it could not start.
bool RunProgramForLines(const std::vector<std::string>& Argv, const TConfigToolLineFilter& Filter,
                        const std::function<bool(const std::string&)>& Sink, int32_t TimeoutMs = 10000,
                        size_t MaxLines = 10000, const TClockSource& Clock = TClockSource::Real());

class TAJAXWidgetShellThread : public TAJAXWidgetThread
{
public:
  static constexpr int32_t PollMs = 100;
  static constexpr int32_t KillGraceMs = 2000;
  // A line longer than this is pushed in pieces of this length.
  static constexpr size_t MaxLineLength = 4096;
  // Output a run may push; past it the program is interrupted like a run
  // whose browser has gone, and a last line says why.
  static constexpr size_t DefaultOutputLimit = 1 << 20;

  TAJAXWidgetShellThread(TAjaxMessageHandler& Bus, std::string InstanceName, std::string CommandLine,
                         bool CloseAtEnd, TConfigToolLineFilter LineFilter = {},
                         const TClockSource& Clock = TClockSource::Real());
  // The program and its arguments as they are: nothing is split or parsed.
  TAJAXWidgetShellThread(TAjaxMessageHandler& Bus, std::string InstanceName, std::vector<std::string> Argv,
                         bool CloseAtEnd, TConfigToolLineFilter LineFilter = {},
                         const TClockSource& Clock = TClockSource::Real(),
                         size_t OutputLimit = DefaultOutputLimit);
  ~TAJAXWidgetShellThread() override;
  bool IsShell() const override { return true; }

protected:
  void Execute() override;

private:
  void Run();
  // Pushes one finished line through the filter; false when nobody listens.
  bool PushFilteredLine(std::string& Line);
  // Counts what goes out; false once the limit is passed.
  bool WithinLimit(size_t Size);

  bool FCloseAtEnd;
  TConfigToolLineFilter FLineFilter;
  std::vector<std::string> FArgv;
  size_t FOutputLimit = DefaultOutputLimit;
  size_t FPushed = 0;
};

} // namespace corvalin
