#include "foundation/log.h"

#include "foundation/floattext.h"
#include "foundation/logsink.h"
#include "foundation/threadlogwatch.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

namespace corvalin
{

namespace
{
std::atomic<TLogSink*> GLogSink{nullptr};

// Calls in flight per generation, so that SetLogSink can wait until no call
// still uses the sink it replaced (whose owner may free it next). A call
// counts itself in the current generation before it reads the sink; the
// setter swaps the sink, starts a new generation and waits for the old one to
// drain. Later calls count in the new generation, so a steady stream of calls
// cannot starve the setter. All steps are sequentially consistent: each
// side's store must be ordered before its load of the other side's value.
//
// A call checks that the generation is still the one it counted in: a setter
// that started the next generation between the call's read and its count
// found the slot empty and went on, and the setter after it (the sink's
// removal) drains the other slot, so the call would use a sink being freed.
std::atomic<uint32_t> GSinkGeneration{0};
thread_local bool GLogWithoutWaiting = false;
std::atomic<uint32_t> GSinkCallers[2];
std::mutex GSinkSetterLock;

class TSinkUse
{
public:
  TSinkUse()
  {
    for (;;)
    {
      const uint32_t Generation = GSinkGeneration.load();
      FSlot = Generation & 1;
      GSinkCallers[FSlot].fetch_add(1);
      if (GSinkGeneration.load() == Generation)
        return;
      GSinkCallers[FSlot].fetch_sub(1);
    }
  }
  ~TSinkUse() { GSinkCallers[FSlot].fetch_sub(1); }
  TSinkUse(const TSinkUse&) = delete;
  TSinkUse& operator=(const TSinkUse&) = delete;
  TLogSink* Sink() const { return GLogSink.load(); }

private:
  uint32_t FSlot = 0;
};

constexpr std::string_view CSeverityNames[8] = {"Emergency", "Alert",  "Critical",      "Error",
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
  std::lock_guard Guard(GSinkSetterLock);
  TLogSink* Previous = GLogSink.exchange(Sink);
  const uint32_t Drained = GSinkGeneration.fetch_add(1) & 1;
  while (GSinkCallers[Drained].load() != 0)
    std::this_thread::yield();
  return Previous;
}

TLogSink* GetLogSink()
{
  return GLogSink.load(std::memory_order_acquire);
}

TLogWithoutWaiting::TLogWithoutWaiting() : FPrevious(GLogWithoutWaiting)
{
  GLogWithoutWaiting = true;
}

TLogWithoutWaiting::~TLogWithoutWaiting()
{
  GLogWithoutWaiting = FPrevious;
}

bool TryLog(TLogSeverity Severity, std::string_view Message)
{
  const TSinkUse Use;
  TLogSink* Sink = Use.Sink();
  return Sink == nullptr || Sink->TryAdd(Severity, Message);
}

void Log(TLogSeverity Severity, std::string_view Message, bool SplitLines)
{
  TThreadLogWatch::Note(Severity, Message);
  const TSinkUse Use;
  TLogSink* Sink = Use.Sink();
  if (!Sink)
    return;
  const auto Add = [&](std::string_view Line)
  {
    if (GLogWithoutWaiting)
      Sink->TryAdd(Severity, Line);
    else
      Sink->Add(Severity, Line);
  };
  if (!SplitLines || Message.find_first_of("\r\n") == std::string_view::npos)
  {
    Add(Message);
    return;
  }
  // Split at CR, LF or CR LF; empty lines are logged too.
  size_t Start = 0;
  for (size_t I = 0; I < Message.size(); ++I)
  {
    char C = Message[I];
    if (C != '\r' && C != '\n')
      continue;
    Add(Message.substr(Start, I - Start));
    if (C == '\r' && I + 1 < Message.size() && Message[I + 1] == '\n')
      ++I;
    Start = I + 1;
  }
  if (Start < Message.size())
    Add(Message.substr(Start));
}

void LogLines(TLogSeverity Severity, const std::vector<std::string>& Lines)
{
  for (const std::string& Line : Lines)
    Log(Severity, Line, false);
}

std::string InternalErrorText(std::string_view Code, std::string_view Text)
{
  std::string Line = "Internal Error - Code ";
  Line += Code;
  Line += "; Message: ";
  Line += Text;
  return Line;
}

void LogInternalError(std::string_view Code, std::string_view Text)
{
  Log(lsCritical, InternalErrorText(Code, Text), false);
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

namespace logfmt
{
void Append(std::string& Out, std::string_view Text)
{
  Out.append(Text);
}
void Append(std::string& Out, const char* Text)
{
  if (Text)
    Out.append(Text);
}
void Append(std::string& Out, const std::string& Text)
{
  Out.append(Text);
}
void Append(std::string& Out, char C)
{
  Out.push_back(C);
}
void Append(std::string& Out, bool B)
{
  Out.append(B ? "-1" : "0");
}
void Append(std::string& Out, int64_t V)
{
  Out.append(std::to_string(V));
}
void Append(std::string& Out, uint64_t V)
{
  Out.append(std::to_string(V));
}
void Append(std::string& Out, double V)
{
  Out.append(FloatToStrGeneral(V, 15));
}
void Append(std::string& Out, const void* P)
{
  char Buf[24];
  std::snprintf(Buf, sizeof Buf, "$%016llX", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(P)));
  Out.append(Buf);
}
} // namespace logfmt

} // namespace corvalin
