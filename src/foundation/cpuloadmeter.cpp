#include "foundation/cpuloadmeter.h"

#include "foundation/cpuusagemonitor.h"
#include "foundation/log.h"
#include "foundation/textfile.h"

#include <sched.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <system_error>

namespace corvalin
{

namespace
{

constinit std::atomic<int32_t> GCurrentLoad{0};
constinit std::atomic<int32_t> GAverageLoad{0};
constinit std::atomic<int32_t> GOwnLoad{-1};

// Real counters (clock ticks since boot) stay far below this; a longer
// number is taken as this value, so that sums of a line's counters and the
// percentage arithmetic cannot overflow.
constexpr int64_t CounterCeiling = int64_t(1) << 50;

// The whole-number value of Word (digits only; 0 when it has none), at
// most CounterCeiling.
int64_t WordValue(const char* Begin, const char* End)
{
  int64_t value = 0;
  for (const char* p = Begin; p < End; ++p)
  {
    if (!std::isdigit(static_cast<unsigned char>(*p)))
      return 0;
    value = std::min(value * 10 + (*p - '0'), CounterCeiling);
  }
  return value;
}

} // namespace

bool ReadProcStatText(std::string& Text)
{
  try
  {
    Text = FileToString("/proc/stat");
    return true;
  }
  catch (const std::system_error&)
  {
    return false;
  }
}

bool ReadOwnProcessTicks(int64_t& Ticks)
{
  std::string text;
  try
  {
    text = FileToString("/proc/self/stat");
  }
  catch (const std::system_error&)
  {
    return false;
  }
  // The command name may hold spaces and parentheses: the fields count from
  // the last ")". User and system time are fields 14 and 15, the 12th and
  // 13th word after it.
  const size_t close = text.rfind(')');
  if (close == std::string::npos)
    return false;
  const char* p = text.data() + close + 1;
  const char* end = text.data() + text.size();
  int64_t words[13] = {};
  for (int32_t i = 0; i < 13; ++i)
  {
    while (p < end && *p == ' ')
      ++p;
    const char* word = p;
    while (p < end && *p != ' ' && *p != '\n')
      ++p;
    if (word == p)
      return false;
    words[i] = WordValue(word, p);
  }
  Ticks = words[11] + words[12];
  return true;
}

std::vector<int32_t> AffinityCores()
{
  std::vector<int32_t> cores;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0)
    for (int32_t cpu = 0; cpu < CPU_SETSIZE; ++cpu)
      if (CPU_ISSET(cpu, &set))
        cores.push_back(cpu);
  if (cores.empty())
    for (int32_t cpu = 0; cpu < GetProcessorCount(); ++cpu)
      cores.push_back(cpu);
  return cores;
}

TCPULoadMeter::TCPULoadMeter(TProcStatReader Reader, std::vector<int32_t> Cores, TOwnTimeReader OwnTime)
    : FReader(std::move(Reader)), FOwnTime(std::move(OwnTime))
{
  if (Cores.empty())
    Cores = AffinityCores();
  std::sort(Cores.begin(), Cores.end());
  Cores.erase(std::unique(Cores.begin(), Cores.end()), Cores.end());
  FCores = std::vector<TCoreLoad>(Cores.size());
  for (size_t i = 0; i < Cores.size(); ++i)
    FCores[i].Number = Cores[i];
  LogFmt(lsInformational, "This router has ", FCores.size(), " CPU cores available.");
}

int32_t TCPULoadMeter::CoreLoad(int32_t Index) const
{
  if (Index < 0 || Index >= CoreCount())
    return -1;
  return FCores[size_t(Index)].Load.load(std::memory_order_relaxed);
}

bool TCPULoadMeter::SampleLine(const char* Line, const char* End)
{
  // "cpuN " with N a core we measure; the aggregate "cpu " line has no number.
  if (End - Line < 5 || std::strncmp(Line, "cpu", 3) != 0)
    return false;
  const char* p = Line + 3;
  const char* digits = p;
  while (p < End && std::isdigit(static_cast<unsigned char>(*p)))
    ++p;
  if (p == digits || p >= End || *p != ' ' || p - digits > 6)
    return false;
  const int64_t number = WordValue(digits, p);
  const auto found =
      std::lower_bound(FCores.begin(), FCores.end(), number,
                       [](const TCoreLoad& Core, int64_t Number) { return Core.Number < Number; });
  if (found == FCores.end() || found->Number != number)
    return false;
  TCoreLoad& core = *found;
  const int64_t previousTotal = core.Total;
  const int64_t previousIdle = core.Idle;
  int64_t total = 0;
  int64_t idle = 0;
  int32_t position = 0;
  while (p < End)
  {
    while (p < End && *p == ' ')
      ++p;
    const char* word = p;
    while (p < End && *p != ' ')
      ++p;
    if (word == p)
      break;
    const int64_t value = WordValue(word, p);
    // A corrupt line of many huge words must not overflow the sum either.
    total = std::min(total + value, CounterCeiling * 4);
    if (++position == 4)
      idle = value;
  }
  core.Total = total;
  core.Idle = idle;
  FElapsed = std::max(FElapsed, std::max<int64_t>(total - previousTotal, 0));
  // The +1 keeps a core whose counters did not move at 0 % without a
  // division by zero; a counter that went backwards counts as no time.
  const int64_t deltaTotal = std::max<int64_t>(total - previousTotal, 0) + 1;
  const int64_t deltaIdle = std::clamp<int64_t>(idle - previousIdle, 0, deltaTotal - 1) + 1;
  // In 128 bits: corrupt counters near the cap would overflow the product.
  core.Load.store(int32_t(static_cast<__int128>(deltaTotal - deltaIdle) * 100 / deltaTotal),
                  std::memory_order_relaxed);
  return true;
}

bool TCPULoadMeter::Refresh()
{
  if (FSuspended.load(std::memory_order_acquire))
    return true;
  if (!FReader || !FReader(FText))
    return false;
  const char* p = FText.data();
  const char* end = p + FText.size();
  const bool firstSample = FFirstSample;
  FElapsed = 0;
  while (p < end)
  {
    const char* lineEnd = static_cast<const char*>(std::memchr(p, '\n', size_t(end - p)));
    if (lineEnd == nullptr)
      lineEnd = end;
    SampleLine(p, lineEnd);
    p = lineEnd + 1;
  }
  int32_t current = 0;
  for (const TCoreLoad& core : FCores)
    current = std::max(current, core.Load.load(std::memory_order_relaxed));
  const int64_t scaled = int64_t(current) << 16;
  if (FFirstSample)
  {
    FSmoothed = scaled;
    FFirstSample = false;
  }
  else
    FSmoothed = (FSmoothed * 59 + scaled) / 60;
  const int32_t average = int32_t(FSmoothed >> 16);
  FCurrentLoad.store(current, std::memory_order_relaxed);
  FAverageLoad.store(average, std::memory_order_relaxed);
  SampleOwnTime(firstSample ? 0 : FElapsed);
  if (average >= WarnAverageFrom && average > FWarnedAverage)
  {
    LogFmt(lsWarning, "Router has an average CPU load of ", average, "%.");
    FWarnedAverage = average;
  }
  return true;
}

void TCPULoadMeter::SampleOwnTime(int64_t Elapsed)
{
  int64_t ticks = 0;
  if (!FOwnTime || !FOwnTime(ticks))
  {
    FOwnTicks = -1;
    FOwnLoad.store(-1, std::memory_order_relaxed);
    return;
  }
  // The first sample has no interval (the cores' counters run since boot).
  if (FOwnTicks >= 0 && Elapsed > 0)
    FOwnLoad.store(
        int32_t(std::min<int64_t>(std::max<int64_t>(ticks - FOwnTicks, 0) * 100 / Elapsed, 100000)),
        std::memory_order_relaxed);
  FOwnTicks = ticks;
}

void PublishProcessCPULoad(const TCPULoadFigures& Figures)
{
  GCurrentLoad.store(Figures.CurrentLoad, std::memory_order_relaxed);
  GAverageLoad.store(Figures.AverageLoad, std::memory_order_relaxed);
  GOwnLoad.store(Figures.OwnLoad, std::memory_order_relaxed);
}

TCPULoadFigures ProcessCPULoadFigures()
{
  return {GCurrentLoad.load(std::memory_order_relaxed), GAverageLoad.load(std::memory_order_relaxed),
          GOwnLoad.load(std::memory_order_relaxed)};
}

} // namespace corvalin
