// A system program on a pseudo-terminal, its output streamed to the caller.
// It starts through the process's command runner (StartOnTerminal: the
// terminal's other side in raw mode as its standard input, output and error,
// a session of its own, the default handling of the signals a user sends, no
// other descriptor of the daemon), so tests decide what may run. It is
// started from an argument list, never through a shell, so no word of the
// user's can turn into a second command. Output reaches the caller as it
// comes, each line feed turned into CR LF. The caller is asked on every pass
// whether to interrupt: the program then gets SIGINT (again on every pass
// while the caller keeps asking to stop it hard), and one that outlives a
// hard stop by KillAfterMs is killed. The program is always reaped.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace corvalin
{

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
  // No pseudo-terminal could be opened, or the program could not be started.
  ptCannotRun,
};

TPTYResult RunProgramOnPTY(const std::vector<std::string>& Argv, const TPTYRun& Run, int& ExitStatus);

// Every LF of Text as CR LF.
std::string WithCRLF(const std::string& Text);

} // namespace corvalin
