// What the application server does to its own process: forking into the
// background, a new session, and ending at once without clean-up. Every
// action goes through the host actions (foundation/hostactions.h), so that
// unit tests can walk the daemon's life cycle inside the test program.
#pragma once

#include <cstdint>
#include <memory>

namespace corvalin
{

class TLogging;

// Sleeps through the host actions (tests record instead of waiting).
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
