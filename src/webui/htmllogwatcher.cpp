#include "webui/htmllogwatcher.h"

#include "foundation/currentthread.h"
#include "foundation/escaping.h"
#include "foundation/log.h"
#include "foundation/logging.h"

#include <vector>

namespace corvalin
{

TConfigLogwatcherTool::TConfigLogwatcherTool(const THTMLToolEnvironment& Environment,
                                             THTTPConnection& Request, std::string UserName,
                                             size_t QueueCapacity)
    : THTMLConfigTool(Environment, Request, std::move(UserName)), FQueueCapacity(QueueCapacity)
{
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

void TConfigLogwatcherTool::Follow(TLogTailReader& Reader, int64_t ShownUpTo)
{
  std::vector<TLogLine> Lines;
  // The daemon's stop ends the window too: it waits for every web thread.
  while (!PeerClosed() && !CurrentThreadTerminated())
  {
    Reader.Take(Lines, WaitMs);
    std::string Text;
    for (const TLogLine& Line : Lines)
    {
      if (Line.Entry.SequenceNumber <= ShownUpTo)
        continue;
      Text += EscapeHTML(Line.Line());
      Text += ScrollScript;
      Text += "\r\n";
    }
    Lines.clear();
    if (!Text.empty() && !SendUTF8(Text))
      return;
    if (Reader.Overflowed())
    {
      SendUTF8("--- " + std::to_string(Reader.Dropped()) +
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
  TLogTailReader Reader(Logging->Tail(), FQueueCapacity);
  const int64_t ShownUpTo = SendHistory(*Logging);
  Follow(Reader, ShownUpTo);
  // No footer: the page ends with the connection.
  return {};
}

} // namespace corvalin
