// The kernel's process and CPU text files, as a container's /proc or a broken
// file system may hold them: the /proc/<pid>/stat line, /proc/stat's per-core
// lines through the CPU load meter, and the meminfo, cpuinfo and sensor value
// parsers must stay inside the text and keep their figures in range.
#include "foundation/cpuloadmeter.h"
#include "monitoring/procparsers.h"

#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
  const std::string Text(reinterpret_cast<const char*>(Data), Size);

  corvalin::TProcStat Stat;
  if (corvalin::ParseProcStat(Text, Stat) && Stat.Command.size() > corvalin::TProcStat::MaxCommandLength)
    __builtin_trap();
  corvalin::ParseMemAvailableKiB(Text);
  if (corvalin::ParseCPUSpeed(Text) < -1)
    __builtin_trap();
  corvalin::ParseSensorValue(Text);

  // Two samples of the same text, then one of the text cut in half: loads
  // stay percentages whatever the counters say.
  std::string Sample = Text;
  corvalin::TCPULoadMeter Meter(
      [&](std::string& Out)
      {
        Out = Sample;
        return true;
      },
      {0, 1, 2, 3});
  Meter.Resume();
  for (int Round = 0; Round < 3; ++Round)
  {
    if (Round == 2)
      Sample = Text.substr(0, Text.size() / 2);
    Meter.Refresh();
    for (int32_t Core = 0; Core < Meter.CoreCount(); ++Core)
      if (Meter.CoreLoad(Core) < 0 || Meter.CoreLoad(Core) > 100)
        __builtin_trap();
    if (Meter.CurrentLoad() < 0 || Meter.CurrentLoad() > 100 || Meter.AverageLoad() < 0 ||
        Meter.AverageLoad() > 100)
      __builtin_trap();
  }
  return 0;
}
