#include "httpserver/loggingwebsocketthread.h"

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
  {
    std::lock_guard Guard(FQueueMutex);
    if (FQueue.size() >= LogQueueCapacity)
    {
      FQueue.pop_front();
      FDroppedLogTexts.fetch_add(1, std::memory_order_relaxed);
    }
    FQueue.push_back(std::move(Text));
  }
  Wake();
}

void TWebsocketWithLoggingThread::Idle(int64_t Now)
{
  TSessionBasedWebsocketThread::Idle(Now);
  std::deque<std::string> Texts;
  {
    std::lock_guard Guard(FQueueMutex);
    Texts.swap(FQueue);
  }
  // Lines that came while the last ones were sent go out together.
  if (!Texts.empty())
    ForEachOpen([this, &Texts](TWebsocketConnection& Connection) { SendLocked(Connection, Texts); });
}

} // namespace corvalin
