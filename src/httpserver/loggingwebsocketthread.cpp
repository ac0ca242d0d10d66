#include "httpserver/loggingwebsocketthread.h"

#include "foundation/log.h"
#include "foundation/logging.h"

namespace corvalin
{

TWebsocketWithLoggingThread::TWebsocketWithLoggingThread(
    std::string ClassName, std::string Subprotocol, const TClockSource& Clock, const TRandomSource& Random,
    const TWebsocketThreadLimits& Limits, std::vector<std::string> AcceptedRealms, TLogging* Logging)
    : TSessionBasedWebsocketThread(std::move(ClassName), std::move(Subprotocol), Clock, Random, Limits,
                                   std::move(AcceptedRealms)),
      FLogging(Logging)
{
}

TWebsocketWithLoggingThread::~TWebsocketWithLoggingThread()
{
  StopLogBroadcast();
}

void TWebsocketWithLoggingThread::StartLogBroadcast()
{
  if (FLogging != nullptr && !FListening)
    FListening = FLogging->RegisterListener(
        TLogListener::Of<TWebsocketWithLoggingThread, &TWebsocketWithLoggingThread::OnLog>(this));
}

void TWebsocketWithLoggingThread::StopLogBroadcast()
{
  // Once this returns the listener no longer runs.
  if (FListening)
    FLogging->UnregisterListener(
        TLogListener::Of<TWebsocketWithLoggingThread, &TWebsocketWithLoggingThread::OnLog>(this));
  FListening = false;
}

void TWebsocketWithLoggingThread::BeforeShutdown()
{
  StopLogBroadcast();
  TSessionBasedWebsocketThread::BeforeShutdown();
}

void TWebsocketWithLoggingThread::OnLog(TLogSeverity Severity, const TLogEntry& Entry, std::string_view Line)
{
  (void)Severity;
  (void)Line;
  // No websocket: the record is not kept for later ones.
  if (ConnectionCount() == 0)
    return;
  std::string Text = FormatLogRecord(Entry);
  if (!Text.empty())
    QueueLogText(std::move(Text));
}

void TWebsocketWithLoggingThread::QueueLogText(std::string Text)
{
  bool WasEmpty;
  {
    std::lock_guard Guard(FQueueMutex);
    WasEmpty = FQueue.empty();
    if (FQueue.size() >= LogQueueCapacity)
    {
      FQueue.pop_front();
      FDroppedLogTexts.fetch_add(1, std::memory_order_relaxed);
    }
    FQueue.push_back(std::move(Text));
  }
  // A queue that held texts already has a turn coming: the push that found
  // it empty woke the thread, which empties it only in that turn.
  if (WasEmpty)
    Wake();
}

void TWebsocketWithLoggingThread::Idle(int64_t Now)
{
  TSessionBasedWebsocketThread::Idle(Now);
  FTexts.clear();
  {
    std::lock_guard Guard(FQueueMutex);
    FTexts.swap(FQueue);
  }
  // Lines that came while the last ones were sent go out together, framed
  // once for every websocket.
  if (!FTexts.empty())
  {
    FBatch.Clear();
    for (const std::string& Text : FTexts)
      FBatch.AddMessage(woText, Text);
    ForEachOpen([this](TWebsocketConnection& Connection) { SendLocked(Connection, FBatch); });
  }
  ReportDrops(Now);
}

void TWebsocketWithLoggingThread::ReportDrops(int64_t Now)
{
  const uint64_t Dropped = FDroppedLogTexts.load(std::memory_order_relaxed);
  if (Dropped == FReportedDrops || (FDropsReported && Now - FLastDropReport < DropReportMs))
    return;
  LogFmt(lsWarning, "[WebSocket] ", Dropped - FReportedDrops,
         " log lines were not pushed to the websockets: they came faster than they could be sent");
  FReportedDrops = Dropped;
  FLastDropReport = Now;
  FDropsReported = true;
}

} // namespace corvalin
