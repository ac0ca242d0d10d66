// What the application server does to its own process: forking into the
// background, a new session, and ending at once without clean-up. Every
// action is replaceable so that unit tests can walk the daemon's life cycle
// inside the test program.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>

namespace corvalin
{

class TLogging;

struct TProcessActions
{
  std::function<pid_t()> Fork;               // fork(2)
  std::function<pid_t()> SetSid;             // setsid(2)
  std::function<void(int Code)> ExitProcess; // _exit(2): no destructors, no atexit
  std::function<void(uint32_t Ms)> Sleep;
};

TProcessActions SystemProcessActions();
// Start-up or tests only, before other threads use them; returns the
// previous actions.
TProcessActions SetProcessActions(TProcessActions Actions);
TProcessActions CurrentProcessActions();
// Sleeps through the current actions (tests record instead of waiting).
void PauseProcess(uint32_t Ms);

// Ends the process at once with Code. The log first gets up to LogWaitMs to
// write out what was logged before (a line that explains the end is worth
// keeping), and standard output is flushed.
void EndProcessNow(int Code, uint32_t LogWaitMs);

// Ends the process with Code DelayMs from now; the log may use that time to
// write out what was logged before.
void EndProcessAfter(int Code, uint32_t DelayMs);

// Frees the process-wide log after up to FlushWaitMs for its last lines;
// kept apart from EndProcessNow, which may run on another thread meanwhile.
void FreeProcessLog(std::unique_ptr<TLogging>& Logging, uint32_t FlushWaitMs);

} // namespace corvalin
