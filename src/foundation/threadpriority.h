// Nice levels of single threads. A thread that others wait for (the log's
// writer, the feed of the live log windows) runs a few levels above the bulk
// work it shares its CPUs with, where the process may raise it.
#pragma once

namespace corvalin
{

// Raises the calling thread Steps nice levels (not above -20) where the
// process may (with CAP_SYS_NICE, or within its RLIMIT_NICE); leaves it as
// it is otherwise. Returns the thread's nice level after the call.
int RaiseCallingThreadPriority(int Steps);

} // namespace corvalin
