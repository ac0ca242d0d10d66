// The router's CPU load: the busiest core's load over the last measuring
// interval and its one-minute average, from the per-core lines of /proc/stat.
// One thread refreshes it about once a second (a tasklet, never the packet
// path); any thread reads the two figures, which are plain atomics, so the
// routing core's per-tick rules read them without a lock or a system call.
//
// It measures the cores the daemon may run on (its CPU affinity at
// creation): a core it cannot use does not limit it, and a daemon pinned to
// a few cores of a larger machine sees their load, not the neighbours'.
//
// It starts suspended: the start-up resumes it once the services run, so the
// first sample measures each core since boot.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace corvalin
{

struct TCPULoadFigures
{
  int32_t CurrentLoad = 0; // percent
  int32_t AverageLoad = 0; // percent
  // What the daemon itself used in the last interval, percent of one core
  // (above 100 on several); -1 when not measured. A busy core says the
  // router is overloaded only when the load is the daemon's own: on a machine
  // that others share, theirs would hold back what the daemon could do.
  int32_t OwnLoad = -1;
};

// Fills Text with the text of /proc/stat; false when it cannot be read.
using TProcStatReader = std::function<bool(std::string& Text)>;
bool ReadProcStatText(std::string& Text);
// The CPU time this process used so far (user and system, clock ticks as in
// /proc/stat); false when it cannot be read.
using TOwnTimeReader = std::function<bool(int64_t& Ticks)>;
bool ReadOwnProcessTicks(int64_t& Ticks);

class TCPULoadMeter
{
public:
  static constexpr int32_t WarnAverageFrom = 75;
  static constexpr int32_t RefreshIntervalMs = 1000;

  // Cores: the core numbers to measure; empty: the process's CPU affinity
  // (all online cores when that cannot be read).
  // OwnTime: the process's CPU time; none leaves OwnLoad at -1.
  explicit TCPULoadMeter(TProcStatReader Reader = &ReadProcStatText, std::vector<int32_t> Cores = {},
                         TOwnTimeReader OwnTime = {});

  // One measurement; nothing while suspended or when /proc/stat cannot be
  // read (false).
  bool Refresh();
  void Resume() { FSuspended.store(false, std::memory_order_release); }
  void Suspend() { FSuspended.store(true, std::memory_order_release); }

  int32_t CoreCount() const { return int32_t(FCores.size()); }
  // The busiest core's load in the last interval, percent.
  int32_t CurrentLoad() const { return FCurrentLoad.load(std::memory_order_relaxed); }
  // About the last minute (each sample weighs a sixtieth), percent.
  int32_t AverageLoad() const { return FAverageLoad.load(std::memory_order_relaxed); }
  int32_t OwnLoad() const { return FOwnLoad.load(std::memory_order_relaxed); }
  TCPULoadFigures Figures() const { return {CurrentLoad(), AverageLoad(), OwnLoad()}; }
  // Core Index's load (0-based), -1 beyond the cores measured.
  int32_t CoreLoad(int32_t Index) const;

private:
  struct TCoreLoad
  {
    int32_t Number = 0;
    int64_t Total = 0;
    int64_t Idle = 0;
    std::atomic<int32_t> Load{0};
  };
  // Takes the sample of the core a "cpuN " line names; false for other lines.
  bool SampleLine(const char* Line, const char* End);

  // The process's share of the interval the cores' counters span.
  void SampleOwnTime(int64_t Elapsed);

  TProcStatReader FReader;
  TOwnTimeReader FOwnTime;
  int64_t FOwnTicks = -1;
  int64_t FElapsed = 0; // the last refresh's largest counter step of a core
  std::atomic<int32_t> FOwnLoad{-1};
  std::vector<TCoreLoad> FCores;
  std::string FText;
  std::atomic<bool> FSuspended{true};
  bool FFirstSample = true;
  int64_t FSmoothed = 0; // 16 fraction bits
  int32_t FWarnedAverage = 0;
  std::atomic<int32_t> FCurrentLoad{0};
  std::atomic<int32_t> FAverageLoad{0};
};

// The cores this process may run on, ascending; all online cores when the
// affinity cannot be read.
std::vector<int32_t> AffinityCores();

// The router's CPU load as its sampler last published it: plain atomics, so
// any thread reads them without a lock and nothing dangles when the sampler
// goes (it publishes zero load then).
void PublishProcessCPULoad(const TCPULoadFigures& Figures);
TCPULoadFigures ProcessCPULoadFigures();

} // namespace corvalin
