#include "webui/htmllogwatcher.h"

#include "foundation/currentthread.h"
#include "foundation/escaping.h"
#include "foundation/log.h"
#include "foundation/logging.h"

#include <chrono>

namespace corvalin
{

namespace
{

// The listener is registered for exactly as long as this lives, also when
// the browser's end throws out of the loop.
class TListening
{
public:
  TListening(TLogging& Logging, const TLogListener& Listener) : FLogging(Logging), FListener(Listener)
  {
    FRegistered = FLogging.RegisterListener(FListener);
  }
  ~TListening()
  {
    if (FRegistered)
      FLogging.UnregisterListener(FListener);
  }
  TListening(const TListening&) = delete;
  TListening& operator=(const TListening&) = delete;
  bool Registered() const { return FRegistered; }

private:
  TLogging& FLogging;
  TLogListener FListener;
  bool FRegistered = false;
};

} // namespace

void TLogWatcherQueue::Push(int64_t Sequence, std::string_view Text)
{
  bool Wake = false;
  {
    std::lock_guard Guard(FMutex);
    if (FOverflowed || FLines.size() >= FCapacity)
    {
      Wake = !FOverflowed;
      FOverflowed = true;
      ++FDropped;
    }
    else
    {
      // Waking the reader for every line cost the logging thread a context
      // switch per line and window; it is woken only for the first line of
      // a batch and when the queue is half full.
      Wake = FLines.empty() || FLines.size() + 1 == FCapacity / 2;
      FLines.push_back({Sequence, std::string(Text)});
    }
  }
  if (Wake)
    FWake.notify_one();
}

void TLogWatcherQueue::Take(std::vector<TLine>& Lines, int32_t WaitMs)
{
  Lines.clear();
  std::unique_lock Guard(FMutex);
  FWake.wait_for(Guard, std::chrono::milliseconds(WaitMs), [this] { return !FLines.empty() || FOverflowed; });
  // The first line woke us: let the lines logged just after it join the
  // batch, so a busy log wakes the reader at most every GatherMs.
  if (!FLines.empty() && !FOverflowed && WaitMs > 0)
    FWake.wait_for(Guard, std::chrono::milliseconds(GatherMs),
                   [this] { return FOverflowed || FLines.size() >= FCapacity / 2; });
  Lines.reserve(FLines.size());
  for (TLine& Line : FLines)
    Lines.push_back(std::move(Line));
  FLines.clear();
}

bool TLogWatcherQueue::Overflowed() const
{
  std::lock_guard Guard(FMutex);
  return FOverflowed;
}

uint64_t TLogWatcherQueue::Dropped() const
{
  std::lock_guard Guard(FMutex);
  return FDropped;
}

TConfigLogwatcherTool::TConfigLogwatcherTool(const THTMLToolEnvironment& Environment,
                                             THTTPConnection& Request, std::string UserName,
                                             size_t QueueCapacity)
    : THTMLConfigTool(Environment, Request, std::move(UserName)), FQueue(QueueCapacity)
{
}

void TConfigLogwatcherTool::OnLog(TLogSeverity, const TLogEntry& Entry, std::string_view Line)
{
  FQueue.Push(Entry.SequenceNumber, Line);
}

int64_t TConfigLogwatcherTool::SendHistory(TLogging& Logging)
{
  std::vector<TLogEntry> History;
  Logging.CopyHistorySince(History, 0);
  std::string Text;
  int64_t Last = -1;
  for (const TLogEntry& Entry : History)
  {
    Text += EscapeHTML(FormatEntry(Entry));
    Text += "\r\n";
    Last = Entry.SequenceNumber;
  }
  Text += "<script type=\"text/javascript\">document.documentElement.scrollTop=document.documentElement."
          "scrollHeight-document.documentElement.clientHeight;</script>";
  SendUTF8(Text);
  return Last;
}

void TConfigLogwatcherTool::Follow(int64_t ShownUpTo)
{
  std::vector<TLogWatcherQueue::TLine> Lines;
  // The daemon's stop ends the window too: it waits for every web thread.
  while (!PeerClosed() && !CurrentThreadTerminated())
  {
    FQueue.Take(Lines, WaitMs);
    std::string Text;
    for (const TLogWatcherQueue::TLine& Line : Lines)
    {
      if (Line.Sequence <= ShownUpTo)
        continue;
      Text += EscapeHTML(Line.Text);
      Text += ScrollScript;
      Text += "\r\n";
    }
    if (!Text.empty() && !SendUTF8(Text))
      return;
    if (Lines.empty() && FQueue.Overflowed())
    {
      SendUTF8("--- " + std::to_string(FQueue.Dropped()) +
               " log lines dropped: this window did not keep up with the log and is closed. ---" +
               ScrollScript + "\r\n");
      Log(lsNotice, "[WEB] A log watcher window did not keep up with the log and was closed");
      return;
    }
  }
}

std::string TConfigLogwatcherTool::HandleRequest()
{
  if (std::string Error = CheckSourceObject(false); !Error.empty())
    return Error;
  TLogging* Logging = Environment().Logging ? Environment().Logging : GetLogging();
  if (!Logging)
    return FormatError("The log is not available");
  TCountedSlot Slot(Environment().OpenLogWatchers, MaxOpenWatchers);
  if (Slot.Refused())
    return FormatError("Too many log watchers open");
  WritePageHeader("Logwatcher");
  SendScrollFunction();
  SendUTF8("<h1>Realtime logfile viewer</h1>\r\n<pre>\r\n");
  TListening Listening(*Logging,
                       TLogListener::Of<TConfigLogwatcherTool, &TConfigLogwatcherTool::OnLog>(this));
  const int64_t ShownUpTo = SendHistory(*Logging);
  if (Listening.Registered())
    Follow(ShownUpTo);
  // No footer: the page ends with the connection.
  return {};
}

} // namespace corvalin
