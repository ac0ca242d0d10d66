// The step the daemon's stop is in (or, before a stop began, the last step of
// the start-up), kept for the forced end of a stop that hangs. That end runs
// on another thread than the steps and names what the stop waited for, so the
// record is locked and holds its own copy of the text.
#pragma once

#include <string>

namespace corvalin
{

// The main thread: the step it begins now ("Disconnecting running tunnels",
// "Freeing TRoutingCoreThread").
void EnterShutdownStep(std::string Step);
// Any thread: the latest step, empty before the first and after a clear.
std::string CurrentShutdownStep();
void ClearShutdownStep();

} // namespace corvalin
