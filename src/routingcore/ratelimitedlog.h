// One kind of event that outside traffic can cause at line rate (a refused
// frame, a corrupt slice, a drop for want of room): every event is counted,
// at most a few lines per window go out, and the events whose lines were
// held back are reported in one line when a later window opens. A flood of
// bad input must neither flood the log nor slow the packets: lines never
// wait for a log entry (one that finds none is counted as lost), and a
// line costs its formatting only when it goes out.
//
// Windows run on the clock the owner injects. One thread uses an instance;
// nothing here throws or blocks.
#pragma once

#include "foundation/log.h"
#include "foundation/monotonicclock.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace corvalin
{

class TRateLimitedLog
{
public:
  // Reason names the event; it opens the lines Count writes and the
  // summary of held-back lines.
  TRateLimitedLog(std::string Reason, const TClockSource& Clock, int32_t LinesPerWindow = 10,
                  int32_t WindowMs = 1000, TLogSeverity Severity = lsWarning);

  // Counts one event; true when its line may go out now (the caller writes
  // it, with Write).
  bool Allow();
  // Counts one event and, when allowed, writes Reason followed by Details.
  template <typename... TArgs>
  void Count(const TArgs&... Details)
  {
    if (Allow())
      Write(FormatLogPieces(FReason, Details...));
  }
  // A line at the instance's severity (or the given one), without waiting.
  void Write(std::string_view Line) { Write(FSeverity, Line); }
  void Write(TLogSeverity Severity, std::string_view Line);
  // The summary of a window that has ended, when it held lines back (Allow
  // writes it too, at the first event after the window).
  void Flush();

  const std::string& Reason() const { return FReason; }
  // Events counted.
  uint64_t Total() const { return FTotal; }
  // Events whose line the rate held back.
  uint64_t Suppressed() const { return FSuppressedTotal; }
  // Lines (event lines and summaries) that found no free log entry.
  uint64_t Lost() const { return FLost; }

private:
  void OpenWindow(int64_t Now);

  std::string FReason;
  const TClockSource& FClock;
  int32_t FLinesPerWindow;
  int32_t FWindowMs;
  TLogSeverity FSeverity;
  int64_t FWindowStart = 0;
  bool FStarted = false;
  int32_t FLinesInWindow = 0;
  uint64_t FSuppressedInWindow = 0;
  uint64_t FTotal = 0;
  uint64_t FSuppressedTotal = 0;
  uint64_t FLost = 0;
};

} // namespace corvalin
