// What a helper deep inside a thread's work may ask about the thread it runs
// on, without being handed the thread object.
#pragma once

namespace corvalin
{

// True when called from the Execute of a TVThread that was told to
// terminate; false on any other thread. Waits inside helpers end early
// through it, so that a stop never waits out a time-out it has no use for.
bool CurrentThreadTerminated();

} // namespace corvalin
