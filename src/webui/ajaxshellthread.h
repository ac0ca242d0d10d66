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
// The program runs without a shell: the command line is split into words at
// blanks (double-quoted parts stay one word) and the first word is looked up
// in PATH. It starts through the process's command runner, so tests decide
// what may run.
#pragma once

#include "config/configtool.h"
#include "webui/ajaxwidgetthread.h"

#include <string>
#include <vector>

namespace corvalin
{

// The words of CommandLine: split at blanks, a double-quoted part stays one
// word (without its quotes); an unclosed quote runs to the end.
std::vector<std::string> SplitCommandLine(const std::string& CommandLine);

class TAJAXWidgetShellThread : public TAJAXWidgetThread
{
public:
  static constexpr int32_t PollMs = 100;
  static constexpr int32_t KillGraceMs = 2000;
  // A line longer than this is pushed in pieces of this length.
  static constexpr size_t MaxLineLength = 4096;

  TAJAXWidgetShellThread(TAjaxMessageHandler& Bus, std::string InstanceName, std::string CommandLine,
                         bool CloseAtEnd, TConfigToolLineFilter LineFilter = {},
                         const TClockSource& Clock = TClockSource::Real());
  ~TAJAXWidgetShellThread() override;
  bool IsShell() const override { return true; }

protected:
  void Execute() override;

private:
  void Run();
  // Pushes one finished line through the filter; false when nobody listens.
  bool PushFilteredLine(std::string& Line);

  std::string FCommandLine;
  bool FCloseAtEnd;
  TConfigToolLineFilter FLineFilter;
};

} // namespace corvalin
