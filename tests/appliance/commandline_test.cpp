/*
 * Checks how command-line switches are recognised and how the process-wide argument list is set
 * and read back. A table of argument lists goes through the two-argument FindCmdLineSwitch, which
 * searches the list it is handed, so those cases leave the shared list alone. The last test uses
 * SetCommandLine and the one-argument lookup instead, and therefore has to put the earlier list
 * back.
 */
#include "appliance/commandline.h"

#include <gtest/gtest.h>

#include <ostream>

namespace corvalin
{

namespace
{

struct TSwitchCase
{
  std::vector<std::string> Arguments;
  const char* Switch;
  bool Expected;

  // gtest finds this friend by argument-dependent lookup and uses it in failure messages, so a
  // case reads as "corvalind /debug for DEBUG" instead of a dump of its bytes.
  friend void PrintTo(const TSwitchCase& C, std::ostream* Out)
  {
    for (const std::string& A : C.Arguments)
      *Out << A << " ";
    *Out << "for " << C.Switch;
  }
};

class CommandLineSwitches : public ::testing::TestWithParam<TSwitchCase>
{
};

} // namespace

TEST_P(CommandLineSwitches, MatchWithHyphenOrSlashInAnyCase)
{
  const TSwitchCase& Case = GetParam();
  EXPECT_EQ(FindCmdLineSwitch(Case.Arguments, Case.Switch), Case.Expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, CommandLineSwitches,
                         ::testing::Values(TSwitchCase{{"corvalind", "-DEBUG"}, "DEBUG", true},
                                           TSwitchCase{{"corvalind", "/debug"}, "DEBUG", true},
                                           TSwitchCase{{"corvalind", "-Debug"}, "DEBUG", true},
                                           TSwitchCase{{"corvalind", "/?"}, "?", true},
                                           TSwitchCase{{"corvalind", "-help"}, "HELP", true},
                                           TSwitchCase{{"corvalind", "x", "/HELP"}, "HELP", true},
                                           // without its introducer a word is no switch
                                           TSwitchCase{{"corvalind", "DEBUG"}, "DEBUG", false},
                                           TSwitchCase{{"corvalind", "--debug"}, "DEBUG", false},
                                           TSwitchCase{{"corvalind", "-debugx"}, "DEBUG", false},
                                           TSwitchCase{{"corvalind", "-"}, "DEBUG", false},
                                           // the program name itself is never a switch
                                           TSwitchCase{{"/debug"}, "DEBUG", false},
                                           TSwitchCase{{}, "DEBUG", false}));

TEST(CommandLine, SetFromArgvKeepsEveryArgument)
{
  // The list outlives this test, so it is kept here and set again at the end. The checks in
  // between are EXPECT, not ASSERT, so that a failing one still reaches the restore.
  const std::vector<std::string> Saved = CommandLine();
  const char* Argv[] = {"corvalind", "/Help", "more"};
  SetCommandLine(3, Argv);
  EXPECT_EQ(CommandLine(), (std::vector<std::string>{"corvalind", "/Help", "more"}));
  // The stored argument is "/Help", so the any-case match is covered for the shared list too.
  EXPECT_TRUE(FindCmdLineSwitch("HELP"));
  EXPECT_FALSE(FindCmdLineSwitch("DEBUG"));
  SetCommandLine(Saved);
}

} // namespace corvalin
