// A registered receiver of every kept log entry, such as the web interface's
// live log view. A listener is a function and the object it works on; two
// listeners are the same when both are equal.
#pragma once

#include "foundation/logentry.h"

#include <string_view>

namespace corvalin
{

struct TLogListener
{
  // Entry and Line are valid only during the call, which runs on the logging
  // thread and must not block it for long.
  using TCode = void (*)(void* Object, TLogSeverity Severity, const TLogEntry& Entry, std::string_view Line);

  TCode Code = nullptr;
  void* Object = nullptr;

  bool operator==(const TLogListener&) const = default;

  // A listener that calls Object->Method: one function per class and method,
  // so the same pair always gives an equal listener.
  template <class T, void (T::*Method)(TLogSeverity, const TLogEntry&, std::string_view)>
  static TLogListener Of(T* Object)
  {
    return {&Call<T, Method>, Object};
  }

private:
  template <class T, void (T::*Method)(TLogSeverity, const TLogEntry&, std::string_view)>
  static void Call(void* Object, TLogSeverity Severity, const TLogEntry& Entry, std::string_view Line)
  {
    (static_cast<T*>(Object)->*Method)(Severity, Entry, Line);
  }
};

} // namespace corvalin
