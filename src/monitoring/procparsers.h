// Parsers of the kernel's text files that the health monitor reads: a
// process's /proc/<pid>/stat line, /proc/meminfo, /proc/cpuinfo and the
// single values of hardware-monitoring files. The kernel writes them, but a
// file system can hold anything under those names (a container's /proc, a
// broken driver), so each parser reads only inside the text it is given,
// never throws and refuses what does not fit. fuzz/procstat.cpp runs them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvalin
{

// One line of /proc/<pid>/stat.
struct TProcStat
{
  static constexpr size_t NumberCount = 32;
  // The command name is the kernel's 15 characters; a longer one is cut here.
  static constexpr size_t MaxCommandLength = 64;

  int32_t Pid = 0;
  std::string Command;
  char State = 0;
  // The fields from the parent process identifier to the wait channel, in
  // the order of the line. Signed: some are negative (priority, nice); a
  // value beyond the signed range (an unlimited resource limit) reads as
  // INT64_MAX.
  std::array<int64_t, NumberCount> Numbers{};

  // The 24th field of the line: the resident set size in pages.
  int64_t ResidentPages() const { return Numbers[20]; }
};

// The line as the kernel writes it: "pid (command) state n1 n2 ...". The
// command may hold blanks and parentheses (it ends at the last ")"). False
// when the pid, the command, the state or any of the 32 numbers is missing or
// malformed; Stat is then left as it was.
bool ParseProcStat(std::string_view Text, TProcStat& Stat);

// The "MemAvailable:" figure of /proc/meminfo in KiB; -1 when the text has no
// such line (kernels before 3.14) or it does not read as "<digits> kB".
int64_t ParseMemAvailableKiB(std::string_view Text);

// The highest "cpu MHz" of /proc/cpuinfo, taken to the nearest whole number
// (ties to even); -1 when no line gives one. A line counts when it contains
// "cpu MHz" and a colon; the number starts two characters after the colon.
int32_t ParseCPUSpeed(std::string_view Text);

// A hardware-monitoring value file (millidegrees): the trimmed text as a
// whole number; -1 when it is not one (or does not fit 32 bits).
int32_t ParseSensorValue(std::string_view Text);

// The text with blanks, tabs and line ends cut from both ends.
std::string_view TrimKernelText(std::string_view Text);

} // namespace corvalin
