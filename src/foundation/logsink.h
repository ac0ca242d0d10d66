// Where the Log calls deliver: the process-wide logging object installs itself
// here when it is created and removes itself when it goes. Tests install a
// capturing sink of their own.
#pragma once

#include "foundation/logseverity.h"

#include <string_view>

namespace corvalin
{

class TLogSink
{
public:
  virtual ~TLogSink() = default;
  // Called on the logging caller's thread; must only queue, never block long.
  virtual void Add(TLogSeverity Severity, std::string_view Message) = 0;
  // The same, but the line is given up (false) rather than wait for room.
  virtual bool TryAdd(TLogSeverity Severity, std::string_view Message)
  {
    Add(Severity, Message);
    return true;
  }
};

// Returns the previous sink once no Log call still uses it, so its owner may
// free it at once. Never call it from inside a sink's Add.
TLogSink* SetLogSink(TLogSink* Sink);
TLogSink* GetLogSink();

} // namespace corvalin
