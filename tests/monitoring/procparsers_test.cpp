// The kernel text parsers and the bounded file reader: what the kernel writes
// and what a broken or hostile file system may hold under the same names.
#include "monitoring/procfiles.h"
#include "monitoring/procparsers.h"
#include "tests/support/tempfolder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <string>

namespace corvalin
{
namespace
{

// A real line of a 6.x kernel (52 fields), the daemon's own.
const std::string KernelStatLine =
    "4242 (corvalind) S 1 4242 4242 0 -1 4194624 2735 0 0 0 12 34 0 0 20 0 9 0 123456 283115520 1543 "
    "18446744073709551615 94000000000000 94000000100000 140730000000000 0 0 0 0 4096 0 0 0 0 17 3 0 0 0 0 0 "
    "94000000200000 94000000210000 94000001000000 140730000001000 140730000001100 140730000001100 "
    "140730000002000 0\n";

// Numbers starts at the fourth field of the line, right after the state, so field n is Numbers[n -
// 4]. The resident pages are field 24, thus Numbers[20], and the limit checked last is field 25.
// The line has more numbers than the parser demands, and the extra ones do no harm.
TEST(ProcStatParser, ReadsTheKernelsLine)
{
  TProcStat Stat;
  ASSERT_TRUE(ParseProcStat(KernelStatLine, Stat));
  EXPECT_EQ(Stat.Pid, 4242);
  EXPECT_EQ(Stat.Command, "corvalind");
  EXPECT_EQ(Stat.State, 'S');
  EXPECT_EQ(Stat.Numbers[0], 1);  // parent
  EXPECT_EQ(Stat.Numbers[4], -1); // terminal process group
  EXPECT_EQ(Stat.ResidentPages(), 1543);
  // An unlimited resident-set limit is beyond the signed range.
  EXPECT_EQ(Stat.Numbers[21], std::numeric_limits<int64_t>::max());
}

TEST(ProcStatParser, ACommandWithBlanksAndParenthesesEndsAtTheLastOne)
{
  TProcStat Stat;
  const std::string Numbers =
      " 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25 26 27 28 29 30 31 32";
  // The command may itself hold parentheses, so its end is the last closing one in the line;
  // stopping at the first would give "a" and take the state from the wrong place. The numbers
  // count up from 1, so the resident pages at Numbers[20] read 21.
  ASSERT_TRUE(ParseProcStat("7 (a) b (c)) R" + Numbers, Stat));
  EXPECT_EQ(Stat.Command, "a) b (c)");
  EXPECT_EQ(Stat.State, 'R');
  EXPECT_EQ(Stat.ResidentPages(), 21);
}

TEST(ProcStatParser, RefusesWhatDoesNotFitAndKeepsTheRecord)
{
  const std::string Numbers31 =
      " 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25 26 27 28 29 30 31";
  // With " 32" appended the numbers are complete, so those texts fail for their damaged front part
  // alone. The process id must be a non-negative value that fits 32 bits. The last text needs its
  // explicit length of 12, or the NUL would end it early.
  const std::string Cases[] = {
      "",
      "\n",
      "x (a) S" + Numbers31 + " 32",
      "-5 (a) S" + Numbers31 + " 32",
      "99999999999 (a) S" + Numbers31 + " 32",
      "1 a S" + Numbers31 + " 32",
      "1 (a S" + Numbers31 + " 32",
      "1 (a)S" + Numbers31 + " 32",
      "1 (a) " + Numbers31 + " 32",
      "1 (a) S" + Numbers31,            // one number short
      "1 (a) S" + Numbers31 + " x",     // not a number
      "1 (a) S" + Numbers31 + " 32x",   // trailing garbage
      "1 (a) S" + Numbers31 + " -",     // a sign alone
      std::string("1 (a) S 1\0 2", 12), // a NUL inside
  };
  for (const std::string& Text : Cases)
  {
    TProcStat Stat;
    // A mark that a failed parse must leave untouched, so a caller keeps its earlier record.
    Stat.Pid = 77;
    EXPECT_FALSE(ParseProcStat(Text, Stat)) << Text;
    EXPECT_EQ(Stat.Pid, 77) << Text;
  }
}

TEST(ProcStatParser, AHugeCommandIsCut)
{
  const std::string Numbers =
      " 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25 26 27 28 29 30 31 32";
  TProcStat Stat;
  // Only the stored command is shortened; the parser still finds the parenthesis behind all 100000
  // characters and reads the numbers after it.
  ASSERT_TRUE(ParseProcStat("1 (" + std::string(100000, 'c') + ") S" + Numbers, Stat));
  EXPECT_EQ(Stat.Command.size(), TProcStat::MaxCommandLength);
}

TEST(MemInfoParser, TakesMemAvailableOrNothing)
{
  struct TCase
  {
    const char* Text;
    int64_t KiB;
  };
  // Zero is a valid reading, and -1 stands for none. The key must open its line, the unit must be
  // kB, and a negative or overflowing number counts as no reading.
  const TCase Cases[] = {
      {"MemTotal:       16314276 kB\nMemFree:          551212 kB\nMemAvailable:    9876543 kB\n", 9876543},
      {"MemAvailable: 0 kB", 0},
      {"MemTotal:       16314276 kB\nMemFree:          551212 kB\nBuffers: 1 kB\n", -1}, // before 3.14
      {"MemAvailable:    -5 kB\n", -1},
      {"MemAvailable:    12 MB\n", -1},
      {"MemAvailable:\n", -1},
      {"MemAvailable: 99999999999999999999999 kB\n", -1},
      {" MemAvailable: 5 kB\n", -1},
      {"", -1},
  };
  for (const TCase& Case : Cases)
    EXPECT_EQ(ParseMemAvailableKiB(Case.Text), Case.KiB) << Case.Text;
}

TEST(CPUInfoParser, TheHighestClockToTheNearestEven)
{
  struct TCase
  {
    const char* Text;
    int32_t MHz;
  };
  // Halves go to the even neighbour: 2000.5 gives 2000 and 2001.5 gives 2002. An unreadable clock
  // line is passed over, so "fast" followed by 800.2 gives 800. Values that are not a number or do
  // not fit give -1, as does a text without a usable line.
  const TCase Cases[] = {
      {"processor\t: 0\ncpu MHz\t\t: 1999.500\nprocessor\t: 1\ncpu MHz\t\t: 2400.000\n", 2400},
      {"cpu MHz\t\t: 2000.5\n", 2000},
      {"cpu MHz\t\t: 2001.5\n", 2002},
      {"cpu MHz\t\t: fast\ncpu MHz\t\t: 800.2\n", 800},
      {"cpu MHz\t\t:\n", -1},
      {"cpu MHz 1000\n", -1},
      {"cpu MHz\t\t: 1e30\n", -1},
      {"cpu MHz\t\t: nan\n", -1},
      {"model name\t: Example\n", -1},
      {"", -1},
  };
  for (const TCase& Case : Cases)
    EXPECT_EQ(ParseCPUSpeed(Case.Text), Case.MHz) << Case.Text;
}

TEST(SensorValueParser, AWholeNumberOrMinusOne)
{
  EXPECT_EQ(ParseSensorValue("45000\n"), 45000);
  // Negative temperatures are valid, so a true reading of -1 cannot be told from a failure.
  EXPECT_EQ(ParseSensorValue("  -2000 \n"), -2000);
  EXPECT_EQ(ParseSensorValue(""), -1);
  EXPECT_EQ(ParseSensorValue("45.5"), -1);
  EXPECT_EQ(ParseSensorValue("hot"), -1);
  // Beyond the range of a signed 32-bit number.
  EXPECT_EQ(ParseSensorValue("99999999999"), -1);
}

TEST(KernelFileReader, ReadsWithinItsLimit)
{
  TTempFolder Folder;
  Folder.WriteFile("big", std::string(1 << 20, '7'));
  Folder.WriteFile("empty", "");
  std::string Text;
  // A file longer than the limit is no failure: the first 100 of its 1048576 bytes are returned.
  ASSERT_TRUE(ReadKernelFile(Folder.File("big"), Text, 100));
  EXPECT_EQ(Text, std::string(100, '7'));
  EXPECT_TRUE(ReadKernelFile(Folder.File("empty"), Text, 100));
  // The string still held the sevens of the read before, so this also shows that it is cleared.
  EXPECT_EQ(Text, "");
  EXPECT_FALSE(ReadKernelFile(Folder.File("missing"), Text, 100));
  // A FIFO planted under the name must not make the reader wait.
  ASSERT_EQ(::mkfifo(Folder.File("fifo").c_str(), 0600), 0);
  // Opening a FIFO for reading normally blocks until a writer comes. Here the call has to return
  // at once and report an empty text.
  EXPECT_TRUE(ReadKernelFile(Folder.File("fifo"), Text, 100));
  EXPECT_EQ(Text, "");
}

TEST(ProcStatReader, ReadsAProcessOfTheFixtureTree)
{
  TTempFolder Folder;
  Folder.WriteFile("proc/4242/stat", KernelStatLine);
  Folder.WriteFile("proc/5/stat", "garbage");
  TProcStat Stat;
  EXPECT_TRUE(ReadProcStat(4242, Stat, Folder.File("proc")));
  EXPECT_EQ(Stat.ResidentPages(), 1543);
  // An unreadable record and an absent process both give false.
  EXPECT_FALSE(ReadProcStat(5, Stat, Folder.File("proc")));
  EXPECT_FALSE(ReadProcStat(6, Stat, Folder.File("proc")));
  EXPECT_EQ(ReadProcFileText(6, "stat", Folder.File("proc")), "");
  char Buffer[8];
  // The result is a byte count, with -1 for failure. Here it equals the buffer's size, so a caller
  // must go by the count and not look for a terminator.
  EXPECT_EQ(ReadProcFile(Folder.File("proc"), 4242, "stat", Buffer, sizeof Buffer), 8);
  EXPECT_EQ(ReadProcFile(Folder.File("proc"), 6, "stat", Buffer, sizeof Buffer), -1);
}

TEST(ProcStatReader, ReadsThisProcess)
{
  TProcStat Stat;
  // Without a root argument the reader uses the running system's own process tree.
  ASSERT_TRUE(ReadProcStat(static_cast<int32_t>(::getpid()), Stat));
  EXPECT_EQ(Stat.Pid, static_cast<int32_t>(::getpid()));
  EXPECT_GT(Stat.ResidentPages(), 0);
}

} // namespace
} // namespace corvalin
