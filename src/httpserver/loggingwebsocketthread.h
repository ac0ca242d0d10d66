// Session websockets that also carry the program's log: while a websocket is
// open, every record the log keeps is turned into a text by the subclass (on
// the logging thread, which never waits here) and queued; the websocket
// thread sends each text to every open websocket at its next turn. The queue
// holds LogQueueCapacity texts, enough for the lines that come while a busy
// machine has not yet run the woken thread (64 lasted about 3 ms at 20,000
// lines/s); when the websocket thread falls behind, the oldest go and are
// counted, and the count is logged at most once per DropReportMs. The texts
// of a turn are framed once for all websockets. A websocket that cannot take
// a text is closed like any other that does not read.
#pragma once

#include "foundation/logseverity.h"
#include "httpserver/sessionbasedwebsocketthread.h"

#include <atomic>
#include <deque>
#include <mutex>

namespace corvalin
{

class TLogging;
struct TLogEntry;

class TWebsocketWithLoggingThread : public TSessionBasedWebsocketThread
{
public:
  static constexpr size_t LogQueueCapacity = 1024;
  static constexpr int64_t DropReportMs = 10000;

  // Listens to Logging (the process's log by default; none without one)
  // once the subclass calls StartLogBroadcast.
  TWebsocketWithLoggingThread(std::string ClassName, std::string Subprotocol, const TClockSource& Clock,
                              const TRandomSource& Random, const TWebsocketThreadLimits& Limits,
                              std::vector<std::string> AcceptedRealms, TLogging* Logging);
  ~TWebsocketWithLoggingThread() override;

  uint64_t DroppedLogTexts() const { return FDroppedLogTexts.load(std::memory_order_relaxed); }
  // Any thread: queues Text for every open websocket (what the listener does
  // with a formatted record).
  void QueueLogText(std::string Text);

protected:
  // The most derived constructor calls it last: records reach
  // FormatLogRecord only from then on.
  void StartLogBroadcast();
  void BeforeShutdown() override;
  void Idle(int64_t Now) override;
  // On the logging thread: the text for Record, empty for none.
  virtual std::string FormatLogRecord(const TLogEntry& Record) = 0;

private:
  void OnLog(TLogSeverity Severity, const TLogEntry& Entry, std::string_view Line);
  void StopLogBroadcast();
  void ReportDrops(int64_t Now);

  TLogging* FLogging;
  bool FListening = false;
  std::mutex FQueueMutex;
  std::deque<std::string> FQueue;
  std::atomic<uint64_t> FDroppedLogTexts{0};
  // This thread only: what a turn sends, kept to reuse the memory.
  std::deque<std::string> FTexts;
  TWebSocketFrameBatch FBatch;
  uint64_t FReportedDrops = 0;
  int64_t FLastDropReport = 0;
  bool FDropsReported = false;
};

} // namespace corvalin
