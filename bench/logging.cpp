// What a Log call costs the calling thread, and how many lines per second the
// logging thread keeps up with.
#include "foundation/logging.h"
#include "foundation/log.h"

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>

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
// thread processed the last; range(0) = 1 writes the file, 0 only keeps the
// history.
void BM_LoggingThreadLinesPerSecond(benchmark::State& state)
{
  constexpr int64_t Batch = 10000;
  TBenchDir Dir;
  TLogging Logging;
  if (state.range(0))
    UseDaemonFileSettings(Logging, Dir);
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
BENCHMARK(BM_LoggingThreadLinesPerSecond)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
