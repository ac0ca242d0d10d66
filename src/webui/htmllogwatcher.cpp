/*
 * Keeps one page open and streams the log into it. HandleRequest takes a slot, attaches a window
 * to the shared feed, sends the stored history and then stays in Follow on the request's own
 * thread. The sequence number of the last history line is what joins the two parts without a gap
 * or a repeat. Slot and window are local objects, so each way out of the function gives them up.
 */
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
  // Stays -1 with an empty history, so no line counts as already shown when following starts.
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

void TConfigLogwatcherTool::Follow(TLogWindowFeed::TWindow& Window, int64_t ShownUpTo)
{
  std::vector<TLogWindowSlice> Slices;
  // The daemon's stop ends the window too: it waits for every web thread.
  while (!PeerClosed() && !CurrentThreadTerminated())
  {
    // Waits no longer than WaitMs for new lines, so the loop condition notices a closed browser or
    // a stopping daemon even while the log is quiet.
    Window.Take(Slices, WaitMs);
    for (const TLogWindowSlice& Slice : Slices)
    {
      // Leaves out what the history already showed. If the history ended at number 41 and a slice
      // holds 40 to 43, only 42 and 43 are sent.
      const std::string_view Text = Slice.TextAfter(ShownUpTo);
      if (!Text.empty() && !SendUTF8(Text))
        return;
    }
    // The batches go as soon as every window has sent them.
    Slices.clear();
    // Looked at after the slices went out, so the lines that were still queued reach the page
    // before the count of dropped ones.
    if (Window.Overflowed())
    {
      SendUTF8("--- " + std::to_string(Window.Dropped()) +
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
  TLogWindowFeed* Feed = Environment().LogWindowFeed;
  if (!Logging || !Feed)
    return FormatError("The log is not available");
  // Held until the function returns, that is, for as long as the window is open; this bounds the
  // web threads that log watchers occupy.
  TCountedSlot Slot(Environment().OpenLogWatchers, MaxOpenWatchers);
  if (Slot.Refused())
    return FormatError("Too many log watchers open");
  // Must attach before SendHistory copies the log. In the other order, a line logged between the
  // two steps would appear in neither.
  TLogWindowFeed::TWindow Window(*Feed, Logging->Tail(), FQueueCapacity);
  if (!Window.Attached())
    return FormatError("The log is not available");
  WritePageHeader("Logwatcher");
  SendScrollFunction();
  SendUTF8("<h1>Realtime logfile viewer</h1>\r\n<pre>\r\n");
  const int64_t ShownUpTo = SendHistory(*Logging);
  Follow(Window, ShownUpTo);
  // No footer: the page ends with the connection.
  return {};
}

} // namespace corvalin
