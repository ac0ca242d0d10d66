/*
 * Checks the command tables and the result texts of the CLI. The word, completion and argument
 * count tables are all indexed by the command's enum value, so their order has to follow the enum.
 */
#include "cli/clitypes.h"

#include <gtest/gtest.h>

#include <string>

namespace corvalin::test
{
namespace
{

TEST(CLITypes, CommandWordsAreFoundInAnyLetterCaseAndExactlyOnly)
{
  struct TCase
  {
    std::string Word;
    bool Found;
    TCLICommands Index;
  };
  // The word has to match as a whole: "SET " with its blank and "LISTS" are not found.
  for (const TCase& Case :
       {TCase{"USER", true, ccUSER}, TCase{"setlines", true, ccSETLINES}, TCase{"Exit", true, ccEXIT},
        TCase{"ls", true, ccLS}, TCase{"HELP", false, ccUSER}, TCase{"SET ", false, ccUSER},
        TCase{"", false, ccUSER}, TCase{"LISTS", false, ccUSER}})
  {
    TCLICommands Index = ccUSER;
    EXPECT_EQ(LookupCLICommand(Case.Word, Index), Case.Found) << Case.Word;
    // The index means something only when the lookup succeeds.
    if (Case.Found)
    {
      EXPECT_EQ(Index, Case.Index) << Case.Word;
    }
  }
  for (int32_t I = 0; I < CLICommandCount; ++I)
  {
    TCLICommands Index;
    ASSERT_TRUE(LookupCLICommand(CLICommandWords[I], Index));
    EXPECT_EQ(Index, I);
  }
}

TEST(CLITypes, CompletionHintsMarkTheCommandsThatNameAMember)
{
  for (TCLICommands Command : {ccSET, ccSETLINES, ccEXECUTE, ccTOOL})
    EXPECT_EQ(CLICommandCompletionFlags[Command], 1) << CLICommandWords[Command];
  EXPECT_EQ(CLICommandArgumentCounts[ccSET], 2);
  EXPECT_EQ(CLICommandArgumentCounts[ccSETLINES], 2);
  for (TCLICommands Command : {ccPWD, ccNOP, ccEXIT})
    EXPECT_EQ(CLICommandArgumentCounts[Command], 0) << CLICommandWords[Command];
}

TEST(CLITypes, ResultTexts)
{
  EXPECT_EQ(GetCLIResultText(100), "Not authenticated, please log in first");
  EXPECT_EQ(GetCLIResultText(120), "Timeout after inactivity");
  EXPECT_EQ(GetCLIResultText(163), "The specified value is illegal for this property.");
  EXPECT_EQ(GetCLIResultText(177), "A function does not have a maximum value");
  EXPECT_EQ(GetCLIResultText(105), "Too many sessions are open, please try again later");
  EXPECT_EQ(GetCLIResultText(121), "No login within the time allowed");
  EXPECT_EQ(GetCLIResultText(164), "The function could not be carried out.");
  // Codes below, between and just past the known ones, and a negative one, fall back to the same
  // text.
  for (int32_t Code : {0, 99, 133, 144, 178, -1})
    EXPECT_EQ(GetCLIResultText(Code), "Unknown Error") << Code;
}

} // namespace
} // namespace corvalin::test
