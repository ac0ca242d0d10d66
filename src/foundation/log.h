// The calls every thread logs through. They only queue a pooled entry for the
// logging thread, so they may be made while holding any lock. Before the
// process-wide log exists (and after it is gone) they do nothing.
#pragma once

#include "foundation/logseverity.h"

#include <concepts>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace corvalin
{

void Log(TLogSeverity Severity, std::string_view Message, bool SplitLines = false);
void LogLines(TLogSeverity Severity, const std::vector<std::string>& Lines);

// Queues the line only when the log can take it at once; false when it was
// lost (the log counts such lines). For threads that must never wait.
bool TryLog(TLogSeverity Severity, std::string_view Message);

// While one lives on a thread, every Log call of that thread is a TryLog:
// the routing core's lines never wait for a log entry, whatever code logs.
class TLogWithoutWaiting
{
public:
  TLogWithoutWaiting();
  ~TLogWithoutWaiting();
  TLogWithoutWaiting(const TLogWithoutWaiting&) = delete;
  TLogWithoutWaiting& operator=(const TLogWithoutWaiting&) = delete;

private:
  bool FPrevious;
};

// "Internal Error - Code <Code>; Message: <Text>" at Critical. Code is the
// 16-hex-digit identifier of the catch site.
void LogInternalError(std::string_view Code, std::string_view Text);
std::string InternalErrorText(std::string_view Code, std::string_view Text);
void LogInternalException(std::string_view Code, const std::exception& E);

// Prefix, then two upper-case hex digits and a blank per byte, at Debug; at
// most 85 bytes a line.
void LogHexDump(const void* Buffer, int32_t Length, std::string_view Prefix);

// Pieces of a LogFmt message, converted the way the log always has:
// integers in decimal, Booleans as "-1"/"0", floats in general format with up
// to 15 significant digits, pointers as "$" + 16 upper-case hex digits.
namespace logfmt
{
void Append(std::string& Out, std::string_view Text);
void Append(std::string& Out, const char* Text);
void Append(std::string& Out, const std::string& Text);
void Append(std::string& Out, char C);
void Append(std::string& Out, bool B);
void Append(std::string& Out, int64_t V);
void Append(std::string& Out, uint64_t V);
void Append(std::string& Out, double V);
void Append(std::string& Out, const void* P);

template <typename T>
void AppendAny(std::string& Out, const T& V)
{
  if constexpr (std::is_same_v<T, bool>)
    Append(Out, V);
  else if constexpr (std::is_same_v<T, char>)
    Append(Out, V);
  else if constexpr (std::is_enum_v<T>)
    Append(Out, static_cast<int64_t>(V));
  else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>)
    Append(Out, static_cast<int64_t>(V));
  else if constexpr (std::is_integral_v<T>)
    Append(Out, static_cast<uint64_t>(V));
  else if constexpr (std::is_floating_point_v<T>)
    Append(Out, static_cast<double>(V));
  else if constexpr (std::is_convertible_v<const T&, std::string_view>)
    Append(Out, std::string_view(V));
  else if constexpr (std::is_pointer_v<T>)
    Append(Out, static_cast<const void*>(V));
  else
    static_assert(sizeof(T) == 0, "LogFmt cannot convert this argument");
}
} // namespace logfmt

template <typename... TArgs>
std::string FormatLogPieces(const TArgs&... Args)
{
  std::string Out;
  (logfmt::AppendAny(Out, Args), ...);
  return Out;
}

// Concatenates the pieces without separators and logs the result.
template <typename... TArgs>
void LogFmt(TLogSeverity Severity, const TArgs&... Args)
{
  Log(Severity, FormatLogPieces(Args...), false);
}

template <typename... TArgs>
void LogInternalErrorFmt(std::string_view Code, const TArgs&... Args)
{
  LogInternalError(Code, FormatLogPieces(Args...));
}

} // namespace corvalin
