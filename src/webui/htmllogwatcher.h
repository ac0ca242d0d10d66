// The plain HTML live log ("logwatcher"): the lines the log keeps, then
// every new line as it is logged, until the browser closes the window.
//
// The logging thread never writes to a browser, nor does it do anything per
// window: one feed (TLogWindowFeed) reads the log's tail for every open
// window and hands each its lines as page text, escaped for HTML; the
// window's request thread only sends what came and looks at the connection
// at least every 100 ms. A window may fall 1,000 lines behind; a browser that
// stops reading for longer gets the lines up to that bound, then a last line
// counting the dropped ones, and its page ends. Lines logged between the
// history's copy and the window's start are neither lost nor shown twice:
// the window attaches to the feed first and skips what the history already
// showed.
#pragma once

#include "webui/htmlconfigtool.h"
#include "webui/logwindowfeed.h"

#include <cstdint>
#include <string>

namespace corvalin
{

class TConfigLogwatcherTool : public THTMLConfigTool
{
public:
  static constexpr int32_t WaitMs = 100;
  // Windows open at once over all browsers; each holds a web connection
  // thread for as long as it is open.
  static constexpr int32_t MaxOpenWatchers = 32;

  TConfigLogwatcherTool(const THTMLToolEnvironment& Environment, THTTPConnection& Request,
                        std::string UserName, size_t QueueCapacity = TLogWindowFeed::DefaultCapacity);
  std::string HandleRequest() override;

private:
  // Sends the history; the number of its last line (-1 without one).
  int64_t SendHistory(TLogging& Logging);
  // Sends the window's lines until the browser goes or the window fell
  // behind.
  void Follow(TLogWindowFeed::TWindow& Window, int64_t ShownUpTo);

  const size_t FQueueCapacity;
};

} // namespace corvalin
