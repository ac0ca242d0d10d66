// The plain HTML live log ("logwatcher"): the lines the log keeps, then
// every new line as it is logged, until the browser closes the window.
//
// The logging thread never writes to a browser: the window's listener only
// puts the formatted line into the window's bounded queue (1,000 lines) and
// wakes the tool's request thread (once per batch), which sends what is queued, escaped for
// HTML, and looks at the connection at least every 100 ms. A browser that
// stops reading lets its queue fill; then further lines are dropped and
// counted, the window gets a last line saying so and its page ends. Lines
// logged between the history's copy and the listener's start are neither
// lost nor shown twice: the listener starts first and the queue skips what
// the history already showed.
#pragma once

#include "foundation/logentry.h"
#include "webui/htmlconfigtool.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace corvalin
{

// The lines of one window between the logging thread and the window's
// request thread.
class TLogWatcherQueue
{
public:
  static constexpr size_t DefaultCapacity = 1000;
  // How long the reader lets a batch gather once its first line came.
  static constexpr int32_t GatherMs = 20;

  struct TLine
  {
    int64_t Sequence;
    std::string Text;
  };

  explicit TLogWatcherQueue(size_t Capacity = DefaultCapacity) : FCapacity(Capacity) {}

  // Logging thread: never waits for the reader. Once the queue was full it
  // stays closed and only counts what it drops.
  void Push(int64_t Sequence, std::string_view Text);
  // Reader: waits up to WaitMs for a line (or the overflow), lets more gather
  // for up to GatherMs, then takes all that are queued.
  void Take(std::vector<TLine>& Lines, int32_t WaitMs);
  bool Overflowed() const;
  uint64_t Dropped() const;

private:
  const size_t FCapacity;
  mutable std::mutex FMutex;
  std::condition_variable FWake;
  std::deque<TLine> FLines;
  bool FOverflowed = false;
  uint64_t FDropped = 0;
};

class TConfigLogwatcherTool : public THTMLConfigTool
{
public:
  static constexpr int32_t WaitMs = 100;
  // Windows open at once over all browsers; each holds a web connection
  // thread for as long as it is open.
  static constexpr int32_t MaxOpenWatchers = 32;

  TConfigLogwatcherTool(const THTMLToolEnvironment& Environment, THTTPConnection& Request,
                        std::string UserName, size_t QueueCapacity = TLogWatcherQueue::DefaultCapacity);
  std::string HandleRequest() override;

private:
  void OnLog(TLogSeverity Severity, const TLogEntry& Entry, std::string_view Line);
  // Sends the history; the number of its last line (-1 without one).
  int64_t SendHistory(TLogging& Logging);
  // Follows the queue until the browser goes or the queue overflowed.
  void Follow(int64_t ShownUpTo);

  TLogWatcherQueue FQueue;
};

} // namespace corvalin
