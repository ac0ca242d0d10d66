#include "foundation/log.h"

#include "foundation/floattext.h"
#include "foundation/logsink.h"

#include <atomic>
#include <cstdio>

namespace corvalin {

namespace {
std::atomic<TLogSink*> GLogSink{nullptr};

constexpr std::string_view CSeverityNames[8] = {"Emergency", "Alert",   "Critical",      "Error",
                                                "Warning",   "Notice", "Informational", "Debug"};
constexpr std::string_view CSeverityPaddedNames[8] = {"Emergency", "Alert    ", "Critical ", "Error    ",
                                                      "Warning  ", "Notice   ", "Info     ", "Debug    "};
} // namespace

std::string_view SeverityName(TLogSeverity Severity)
{
  return Severity <= lsDebug ? CSeverityNames[Severity] : std::string_view();
}

std::string_view SeverityPaddedName(TLogSeverity Severity)
{
  return Severity <= lsDebug ? CSeverityPaddedNames[Severity] : std::string_view();
}

TLogSink* SetLogSink(TLogSink* Sink)
{
  return GLogSink.exchange(Sink, std::memory_order_acq_rel);
}

TLogSink* GetLogSink()
{
  return GLogSink.load(std::memory_order_acquire);
}

void Log(TLogSeverity Severity, std::string_view Message, bool SplitLines)
{
  TLogSink* Sink = GetLogSink();
  if (!Sink)
    return;
  if (!SplitLines || Message.find_first_of("\r\n") == std::string_view::npos)
  {
    Sink->Add(Severity, Message);
    return;
  }
  // Split at CR, LF or CR LF; empty lines are logged too.
  size_t Start = 0;
  for (size_t I = 0; I < Message.size(); ++I)
  {
    char C = Message[I];
    if (C != '\r' && C != '\n')
      continue;
    Sink->Add(Severity, Message.substr(Start, I - Start));
    if (C == '\r' && I + 1 < Message.size() && Message[I + 1] == '\n')
      ++I;
    Start = I + 1;
  }
  if (Start < Message.size())
    Sink->Add(Severity, Message.substr(Start));
}

void LogLines(TLogSeverity Severity, const std::vector<std::string>& Lines)
{
  for (const std::string& Line : Lines)
    Log(Severity, Line, false);
}

void LogInternalError(std::string_view Code, std::string_view Text)
{
  std::string Line = "Internal Error - Code ";
  Line += Code;
  Line += "; Message: ";
  Line += Text;
  Log(lsCritical, Line, false);
}

void LogInternalException(std::string_view Code, const std::exception& E)
{
  LogInternalError(Code, E.what());
}

void LogHexDump(const void* Buffer, int32_t Length, std::string_view Prefix)
{
  if (Length < 1 || !Buffer)
    return;
  static const char Hex[] = "0123456789ABCDEF";
  const auto* P = static_cast<const uint8_t*>(Buffer);
  std::string Line(Prefix);
  for (int32_t I = 0; I < Length; ++I)
  {
    if (Line.size() + 3 > 255)
    {
      Log(lsDebug, Line, false);
      Line.assign(Prefix);
    }
    Line += Hex[P[I] >> 4];
    Line += Hex[P[I] & 15];
    Line += ' ';
  }
  Log(lsDebug, Line, false);
}

namespace logfmt {
void Append(std::string& Out, std::string_view Text) { Out.append(Text); }
void Append(std::string& Out, const char* Text)
{
  if (Text)
    Out.append(Text);
}
void Append(std::string& Out, const std::string& Text) { Out.append(Text); }
void Append(std::string& Out, char C) { Out.push_back(C); }
void Append(std::string& Out, bool B) { Out.append(B ? "-1" : "0"); }
void Append(std::string& Out, int64_t V) { Out.append(std::to_string(V)); }
void Append(std::string& Out, uint64_t V) { Out.append(std::to_string(V)); }
void Append(std::string& Out, double V) { Out.append(FloatToStrGeneral(V, 15)); }
void Append(std::string& Out, const void* P)
{
  char Buf[24];
  std::snprintf(Buf, sizeof Buf, "$%016llX", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(P)));
  Out.append(Buf);
}
} // namespace logfmt

} // namespace corvalin
