// What a Log call costs the calling thread, and how many lines per second the
// logging thread keeps up with.
#include "foundation/logging.h"
#include "foundation/escaping.h"
#include "foundation/log.h"
#include "foundation/uniquedescriptor.h"
#include "webui/htmlconfigtool.h"
#include "webui/htmllogwatcher.h"
#include "webui/logwindowfeed.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{

using namespace corvalin;

// Counts processed entries so a batch can be waited for.
class TCounter
{
public:
  void Receive(TLogSeverity, const TLogEntry&, std::string_view)
  {
    std::lock_guard G(FMutex);
    ++FCount;
    FChanged.notify_all();
  }
  void WaitFor(int64_t Count)
  {
    std::unique_lock G(FMutex);
    FChanged.wait(G, [&] { return FCount >= Count; });
  }
  int64_t Count()
  {
    std::lock_guard G(FMutex);
    return FCount;
  }

private:
  std::mutex FMutex;
  std::condition_variable FChanged;
  int64_t FCount = 0;
};

// A temporary folder for the log file; left behind only if the program dies.
struct TBenchDir
{
  std::filesystem::path Path;
  TBenchDir()
  {
    std::string Template = "/tmp/corvalin-bench-log.XXXXXX";
    if (mkdtemp(Template.data()))
      Path = Template;
  }
  ~TBenchDir()
  {
    std::error_code Ignored;
    std::filesystem::remove_all(Path, Ignored);
  }
};

// The daemon's file settings: every line to the file, 20 lines a batch.
void UseDaemonFileSettings(TLogging& Logging, const TBenchDir& Dir)
{
  Logging.SetLogFileName((Dir.Path / "Corvalin_log").string());
  Logging.SetFileEnabled(true);
  Logging.SetFileLevel(lsDebug);
  Logging.SetFlushLineCount(20);
  Logging.SetFlushInterval(1000);
  Logging.SetMaxFileLines(32 * 1024);
}

const std::string Message = "[LAN] Adding route: 10.20.30.0/24 to 192.168.1.1 via tun0";

// Log on the calling thread, with the logging thread writing the file behind.
// One log for all threads of a run, made before and freed after it.
TBenchDir* GCallerDir = nullptr;
TLogging* GCallerLog = nullptr;

void StartCallerLog(const benchmark::State&)
{
  GCallerDir = new TBenchDir;
  GCallerLog = new TLogging;
  UseDaemonFileSettings(*GCallerLog, *GCallerDir);
}

void StopCallerLog(const benchmark::State&)
{
  delete GCallerLog;
  delete GCallerDir;
}

void BM_LogCallerCost(benchmark::State& state)
{
  for (auto _ : state)
    Log(lsInformational, Message);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogCallerCost)
    ->Setup(StartCallerLog)
    ->Teardown(StopCallerLog)
    ->Threads(1)
    ->Threads(4)
    ->UseRealTime();

// Log with no process-wide log: only the sink check.
void BM_LogWithoutALog(benchmark::State& state)
{
  for (auto _ : state)
    Log(lsInformational, Message);
}
BENCHMARK(BM_LogWithoutALog);

// Sustained rate: batches of lines logged and waited for until the logging
// thread processed the last; range(0) = 1 writes the file, 2 the console (to
// /dev/null, as the daemon does with it on), 0 only keeps the history.
void BM_LoggingThreadLinesPerSecond(benchmark::State& state)
{
  constexpr int64_t Batch = 10000;
  TBenchDir Dir;
  const TUniqueDescriptor Null(open("/dev/null", O_WRONLY | O_CLOEXEC));
  TLogging Logging(TClockSource::Real(), Null.Get());
  if (state.range(0) == 1)
    UseDaemonFileSettings(Logging, Dir);
  Logging.SetConsoleEnabled(state.range(0) == 2);
  TCounter Counter;
  Logging.RegisterListener(TLogListener::Of<TCounter, &TCounter::Receive>(&Counter));
  int64_t Expected = 0;
  for (auto _ : state)
  {
    for (int64_t I = 0; I < Batch; ++I)
      Log(lsInformational, Message);
    Expected += Batch;
    Counter.WaitFor(Expected);
  }
  state.SetItemsProcessed(Expected);
  Logging.UnregisterListener(TLogListener::Of<TCounter, &TCounter::Receive>(&Counter));
}
BENCHMARK(BM_LoggingThreadLinesPerSecond)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Log watcher windows open beside the log file: 10,000 lines/s for 3 s per
// round, rounds alternating between no window and 20 windows. range(1) picks
// how windows are fed (TBenchWatcher): 0 a tail reader per window, 1 the log
// window feed as the live log tool attaches it; the browser socket is left
// out. Every message carries the steady clock of its Log call. The logging thread's own delay is read by a
// probe listener registered before the windows: the logging thread calls it right after the line went to the
// file, so the figure includes the windows' cost of every earlier line. Figures in microseconds.
using TBenchClock = std::chrono::steady_clock;

int64_t NowNs()
{
  return std::chrono::duration_cast<std::chrono::nanoseconds>(TBenchClock::now().time_since_epoch()).count();
}

// The Log call's time from "... t=<ns>" at the end of a message or line.
int64_t SentNs(std::string_view Text)
{
  const size_t At = Text.rfind("t=");
  if (At == std::string_view::npos)
    return 0;
  int64_t Value = 0;
  for (size_t I = At + 2; I < Text.size() && Text[I] >= '0' && Text[I] <= '9'; ++I)
    Value = Value * 10 + (Text[I] - '0');
  return Value;
}

double Percentile(std::vector<int64_t>& Values, double Fraction)
{
  if (Values.empty())
    return 0;
  const size_t At =
      std::min(Values.size() - 1, static_cast<size_t>(Fraction * static_cast<double>(Values.size())));
  std::nth_element(Values.begin(), Values.begin() + static_cast<std::ptrdiff_t>(At), Values.end());
  return static_cast<double>(Values[At]) / 1000.0;
}

// Records, on the logging thread, how long each line took to reach the file.
class TLoggingThreadProbe
{
public:
  explicit TLoggingThreadProbe(size_t Expected) { FDelays.reserve(Expected); }
  void Receive(TLogSeverity, const TLogEntry& Entry, std::string_view)
  {
    const int64_t Sent = SentNs(Entry.Message());
    if (Sent == 0)
      return;
    FDelays.push_back(NowNs() - Sent);
    if (FDelays.size() == FDelays.capacity())
    {
      std::lock_guard G(FMutex);
      FDone = true;
      FChanged.notify_all();
    }
  }
  void WaitForAll()
  {
    std::unique_lock G(FMutex);
    FChanged.wait(G, [&] { return FDone; });
  }
  std::vector<int64_t>& Delays() { return FDelays; }

private:
  std::vector<int64_t> FDelays;
  std::mutex FMutex;
  std::condition_variable FChanged;
  bool FDone = false;
};

// One window, by mode: 0 a reader of the log's tail of its own, drained and
// escaped by the window's thread (the former tool); 1 a window of the log
// window feed, whose one thread reads and escapes for all windows while the
// window's thread only takes the page text (the tool now).
class TBenchWatcher
{
public:
  TBenchWatcher(TLogging& Logging, TLogWindowFeed& Feed, int Mode, size_t Expected) : FExpected(Expected)
  {
    FDelays.reserve(Expected);
    if (Mode == 0)
    {
      FReader = std::make_unique<TLogTailReader>(Logging.Tail());
      FThread = std::thread([this] { RunReader(); });
    }
    else
    {
      FWindow = std::make_unique<TLogWindowFeed::TWindow>(Feed, Logging.Tail());
      FThread = std::thread([this] { RunWindow(); });
    }
  }
  ~TBenchWatcher() { Stop(); }
  // Ends the loop once every expected line came, or 5 s after the call (the
  // last lines reach the tail after the probe saw them).
  void Stop()
  {
    const auto Until = TBenchClock::now() + std::chrono::seconds(5);
    while (FCount.load() < FExpected && !FGone.load() && TBenchClock::now() < Until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    FStop = true;
    if (FThread.joinable())
      FThread.join();
    FWindow.reset();
  }
  std::vector<int64_t>& Delays() { return FDelays; }

private:
  void Arrived(std::string_view Line, int64_t Now)
  {
    if (const int64_t Sent = SentNs(Line))
      FDelays.push_back(Now - Sent);
  }

  void RunReader()
  {
    std::vector<TLogLine> Lines;
    std::string Page;
    while (!FStop)
    {
      FReader->Take(Lines, TConfigLogwatcherTool::WaitMs);
      const int64_t Now = NowNs();
      Page.clear();
      for (const TLogLine& Line : Lines)
      {
        Page += EscapeHTML(Line.Line());
        Page += THTMLConfigTool::ScrollScript;
        Page += "\r\n";
        Arrived(Line.Line(), Now);
      }
      Lines.clear();
      benchmark::DoNotOptimize(Page.data());
      FCount.store(FDelays.size());
      if (FReader->Overflowed())
        FGone = true;
      if (FGone)
        return;
    }
  }

  void RunWindow()
  {
    std::vector<TLogWindowSlice> Slices;
    std::string Page;
    while (!FStop)
    {
      FWindow->Take(Slices, TConfigLogwatcherTool::WaitMs);
      const int64_t Now = NowNs();
      for (const TLogWindowSlice& Slice : Slices)
      {
        // The socket's copy of the page text.
        Page.assign(Slice.TextAfter(-1));
        benchmark::DoNotOptimize(Page.data());
        uint32_t Start = 0;
        for (uint32_t I = Slice.From; I < Slice.To; ++I)
        {
          Arrived(std::string_view(Slice.Batch->Text).substr(Start, Slice.Batch->Ends[I] - Start), Now);
          Start = Slice.Batch->Ends[I];
        }
      }
      Slices.clear();
      FCount.store(FDelays.size());
      if (FWindow->Overflowed())
        FGone = true;
      if (FGone)
        return;
    }
  }

  const size_t FExpected;
  std::unique_ptr<TLogTailReader> FReader;
  std::unique_ptr<TLogWindowFeed::TWindow> FWindow;
  std::vector<int64_t> FDelays;
  std::atomic<size_t> FCount{0};
  std::atomic<bool> FGone{false};
  std::atomic<bool> FStop{false};
  std::thread FThread;
};

struct TRoundFigures
{
  std::vector<int64_t> LoggingThread;
  std::vector<int64_t> Delivery; // all windows together
  std::vector<double> WindowP99;
  int64_t Lost = 0;
};

void RunRound(int Windows, int Mode, int64_t Lines, int64_t Rate, TRoundFigures& Figures)
{
  TBenchDir Dir;
  TLogging Logging;
  UseDaemonFileSettings(Logging, Dir);
  TLoggingThreadProbe Probe(static_cast<size_t>(Lines));
  const TLogListener ProbeListener =
      TLogListener::Of<TLoggingThreadProbe, &TLoggingThreadProbe::Receive>(&Probe);
  Logging.RegisterListener(ProbeListener);
  TLogWindowFeed Feed;
  std::vector<std::unique_ptr<TBenchWatcher>> Watchers;
  for (int I = 0; I < Windows; ++I)
    Watchers.push_back(std::make_unique<TBenchWatcher>(Logging, Feed, Mode, static_cast<size_t>(Lines)));
  // 10 lines every millisecond on a fixed schedule: a late tick catches up.
  constexpr int64_t Tick = 1000000;
  const int64_t PerTick = Rate / 1000;
  const TBenchClock::time_point Start = TBenchClock::now();
  char Text[160];
  for (int64_t Sent = 0; Sent < Lines;)
  {
    std::this_thread::sleep_until(Start + std::chrono::nanoseconds(Tick * (Sent / PerTick)));
    for (int64_t I = 0; I < PerTick && Sent < Lines; ++I, ++Sent)
    {
      std::snprintf(Text, sizeof Text, "%s n=%lld t=%lld", Message.c_str(), static_cast<long long>(Sent),
                    static_cast<long long>(NowNs()));
      Log(lsInformational, Text);
    }
  }
  Probe.WaitForAll();
  for (auto& Watcher : Watchers)
  {
    Watcher->Stop();
    std::vector<int64_t>& Delays = Watcher->Delays();
    Figures.Lost += Lines - static_cast<int64_t>(Delays.size());
    Figures.Delivery.insert(Figures.Delivery.end(), Delays.begin(), Delays.end());
    Figures.WindowP99.push_back(Percentile(Delays, 0.99));
  }
  Logging.UnregisterListener(ProbeListener);
  Figures.LoggingThread.insert(Figures.LoggingThread.end(), Probe.Delays().begin(), Probe.Delays().end());
}

void BM_LogWatcherWindows(benchmark::State& state)
{
  constexpr int Rounds = 4;
  constexpr int64_t Rate = 10000;
  constexpr int64_t Lines = 3 * Rate;
  const int Windows = static_cast<int>(state.range(0));
  const int Mode = static_cast<int>(state.range(1));
  for (auto _ : state)
  {
    TRoundFigures Without, With;
    std::vector<double> WithoutP99, WithP99;
    for (int Round = 0; Round < Rounds; ++Round)
    {
      TRoundFigures One;
      RunRound(0, Mode, Lines, Rate, One);
      WithoutP99.push_back(Percentile(One.LoggingThread, 0.99));
      Without.LoggingThread.insert(Without.LoggingThread.end(), One.LoggingThread.begin(),
                                   One.LoggingThread.end());
      TRoundFigures Two;
      RunRound(Windows, Mode, Lines, Rate, Two);
      WithP99.push_back(Percentile(Two.LoggingThread, 0.99));
      With.LoggingThread.insert(With.LoggingThread.end(), Two.LoggingThread.begin(), Two.LoggingThread.end());
      With.Delivery.insert(With.Delivery.end(), Two.Delivery.begin(), Two.Delivery.end());
      With.WindowP99.insert(With.WindowP99.end(), Two.WindowP99.begin(), Two.WindowP99.end());
      With.Lost += Two.Lost;
      std::fprintf(stderr, "round %d: logging thread p99 %.0f us without, %.0f us with %d windows\n",
                   Round + 1, WithoutP99.back(), WithP99.back(), Windows);
    }
    state.counters["lt_p50_0"] = Percentile(Without.LoggingThread, 0.50);
    state.counters["lt_p99_0"] = Percentile(Without.LoggingThread, 0.99);
    state.counters["lt_p50_w"] = Percentile(With.LoggingThread, 0.50);
    state.counters["lt_p99_w"] = Percentile(With.LoggingThread, 0.99);
    state.counters["win_p50"] = Percentile(With.Delivery, 0.50);
    state.counters["win_p99"] = Percentile(With.Delivery, 0.99);
    state.counters["win_p99_max"] =
        With.WindowP99.empty() ? 0 : *std::max_element(With.WindowP99.begin(), With.WindowP99.end());
    state.counters["lost"] = static_cast<double>(With.Lost);
  }
}
BENCHMARK(BM_LogWatcherWindows)
    ->Args({20, 0})
    ->Args({20, 1})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

// The logging thread's own work to hand one line to the windows, apart from
// the scheduling that the in-process figure above includes: 10 lines every
// millisecond for 1 s, each hand-over timed on its own, with N windows
// draining on their own threads as the tool drains. Mode 0 is the log's
// shared tail; mode 1 the former way for comparison, one copy of the line and
// one lock per window (a bounded queue each, the reader woken on a batch's
// first line). Counters: p50/p99 of one hand-over in nanoseconds.
class TCopyPerWindowQueue
{
public:
  void Push(std::string_view Text)
  {
    bool Wake;
    {
      std::lock_guard Guard(FMutex);
      if (FLines.size() >= TLogTailReader::DefaultBound)
        return;
      Wake = FLines.empty();
      FLines.emplace_back(Text);
    }
    if (Wake)
      FWake.notify_one();
  }
  void Take(std::vector<std::string>& Lines, const std::atomic<bool>& Stop)
  {
    Lines.clear();
    std::unique_lock Guard(FMutex);
    FWake.wait_for(Guard, std::chrono::milliseconds(TConfigLogwatcherTool::WaitMs),
                   [&] { return !FLines.empty() || Stop; });
    if (!FLines.empty())
      FWake.wait_for(Guard, std::chrono::milliseconds(TLogTailReader::GatherMs),
                     [&] { return FLines.size() >= TLogTailReader::DefaultBound / 2 || Stop; });
    for (std::string& Line : FLines)
      Lines.push_back(std::move(Line));
    FLines.clear();
  }

private:
  std::mutex FMutex;
  std::condition_variable FWake;
  std::deque<std::string> FLines;
};

void BM_LogLineToWindows(benchmark::State& state)
{
  const int Windows = static_cast<int>(state.range(0));
  const bool CopyPerWindow = state.range(1) != 0;
  TLogTail Tail;
  std::vector<std::unique_ptr<TCopyPerWindowQueue>> Queues;
  std::vector<std::unique_ptr<TLogTailReader>> Readers;
  std::atomic<bool> Stop{false};
  std::vector<std::thread> Threads;
  for (int I = 0; I < Windows; ++I)
  {
    if (CopyPerWindow)
    {
      Queues.push_back(std::make_unique<TCopyPerWindowQueue>());
      Threads.emplace_back(
          [&Stop, Queue = Queues.back().get()]
          {
            std::vector<std::string> Lines;
            std::string Page;
            while (!Stop)
            {
              Queue->Take(Lines, Stop);
              Page.clear();
              for (const std::string& Line : Lines)
                Page += EscapeHTML(Line);
              benchmark::DoNotOptimize(Page.data());
            }
          });
    }
    else
    {
      Readers.push_back(std::make_unique<TLogTailReader>(Tail));
      Threads.emplace_back(
          [&Stop, Reader = Readers.back().get()]
          {
            std::vector<TLogLine> Lines;
            std::string Page;
            while (!Stop && !Reader->Overflowed())
            {
              Reader->Take(Lines, TConfigLogwatcherTool::WaitMs);
              Page.clear();
              for (const TLogLine& Line : Lines)
                Page += EscapeHTML(Line.Line());
              benchmark::DoNotOptimize(Page.data());
            }
          });
    }
  }
  TLogEntry Entry{};
  Entry.Severity = lsInformational;
  Entry.SetMessage(Message);
  const std::string Line = FormatEntry(Entry);
  std::vector<int64_t> Costs;
  Costs.reserve(10000);
  for (auto _ : state)
  {
    const TBenchClock::time_point Start = TBenchClock::now();
    for (int64_t Sent = 0; Sent < 10000;)
    {
      std::this_thread::sleep_until(Start + std::chrono::microseconds(100 * Sent));
      for (int I = 0; I < 10; ++I, ++Sent)
      {
        Entry.SequenceNumber = Sent;
        const int64_t Before = NowNs();
        if (CopyPerWindow)
        {
          for (auto& Queue : Queues)
            Queue->Push(Line);
        }
        else if (Tail.HasReaders())
          Tail.Append(Entry, Line);
        Costs.push_back(NowNs() - Before);
      }
    }
  }
  Stop = true;
  for (std::thread& Thread : Threads)
    Thread.join();
  state.counters["p50_ns"] = Percentile(Costs, 0.50) * 1000;
  state.counters["p99_ns"] = Percentile(Costs, 0.99) * 1000;
}
BENCHMARK(BM_LogLineToWindows)
    ->ArgsProduct({{0, 1, 20}, {0, 1}})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

} // namespace
