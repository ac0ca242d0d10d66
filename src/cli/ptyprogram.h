// A system program on a pseudo-terminal, its output streamed to the caller.
// The program gets the terminal's slave side (in raw mode) as its standard
// input, output and error, a session of its own and the default handling of
// the signals a user sends; it inherits no other descriptor of the daemon. It
// is started from an argument list, never through a shell, so no word of the
// user's can turn into a second command. Output reaches the caller as it
// comes, each line feed turned into CR LF. The caller is asked on every pass
// whether to interrupt: the program then gets SIGINT (again on every pass
// while the caller keeps asking to stop it hard), and one that outlives a
// hard stop by KillAfterMs is killed. The program is always reaped.
#pragma once

#include "foundation/processwide.h"

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace corvalin
{

// How a program is started on the terminal; the system's by default. Tests
// publish their own with a TPublishGuard on ProcessPTYLauncher().
class TPTYLauncher
{
public:
  virtual ~TPTYLauncher() = default;
  // Starts Argv[0], searched on the PATH, with Terminal as its standard
  // input, output and error; the process id, or -1 with errno set when it
  // cannot be started (also when the program cannot be executed).
  virtual pid_t Launch(const std::vector<std::string>& Argv, int Terminal);
};

TProcessWide<TPTYLauncher>& ProcessPTYLauncher();
// The published launcher, else the system's.
TPTYLauncher& PTYLauncher();

enum TPTYInterrupt : uint8_t
{
  piNone,
  // The user asked once (Ctrl-C): one SIGINT.
  piOnce,
  // The session is going: SIGINT on every pass, SIGKILL after KillAfterMs.
  piHard,
};

struct TPTYRun
{
  // Asked on every pass.
  std::function<TPTYInterrupt()> Interrupt;
  // Each piece of output, line feeds already CR LF.
  std::function<void(const std::string&)> Output;
  uint32_t PollMs = 20;
  uint32_t KillAfterMs = 5000;
};

enum TPTYResult : uint8_t
{
  // The program ran; ExitStatus holds its wait status.
  ptRan,
  // No pseudo-terminal could be opened.
  ptNoTerminal,
  // The program could not be started.
  ptCannotRun,
};

TPTYResult RunProgramOnPTY(const std::vector<std::string>& Argv, const TPTYRun& Run, int& ExitStatus);

// Every LF of Text as CR LF.
std::string WithCRLF(const std::string& Text);

} // namespace corvalin
