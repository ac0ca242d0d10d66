/*
 * Pins how a command line is cut into an upper-cased word and its rest, how argument text is
 * split, and what a stream delimiter is made of. The first two tests run tables of cases; the last
 * seeds the process-wide random state, because the delimiter draws on it.
 */
#include "cli/clilinesplit.h"

#include "cli/streamdelimiter.h"
#include "foundation/randomgenerator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvalin::test
{
namespace
{

TEST(CLILineSplit, CommandWordAndRest)
{
  struct TCase
  {
    std::string Line, Word, Rest;
  };
  // One blank ends the word and is dropped, so "USER  root" leaves " root". A leading blank or a
  // tab stays in the word, and bytes outside ASCII are not upper-cased.
  for (const TCase& Case : {TCase{"set a b  c", "SET", "a b  c"}, TCase{"pwd", "PWD", ""},
                            TCase{"USER  root", "USER", " root"}, TCase{" x", " X", ""}, TCase{"", "", ""},
                            TCase{"cd\tx", "CD\tX", ""}, TCase{"\xC3\xA4rger x", "\xC3\xA4RGER", "x"}})
  {
    std::string Word, Rest;
    SplitCLILine(Case.Line, Word, Rest);
    EXPECT_EQ(Word, Case.Word) << Case.Line;
    EXPECT_EQ(Rest, Case.Rest) << Case.Line;
  }
}

TEST(CLILineSplit, ArgumentsQuotedAndPlain)
{
  struct TCase
  {
    std::string Text;
    std::vector<std::string> Items;
    std::string First, Others;
  };
  for (const TCase& Case : {
           TCase{"  a   b\tc ", {"a", "b", "c"}, "a", "b c"},
           TCase{"\"a b\" \"say \"\"hi\"\"\"", {"a b", "say \"hi\""}, "\"a b\"", "\"say \"\"hi\"\"\""},
           TCase{"path \"\"", {"path", ""}, "path", "\"\""},
           TCase{"path \"two words\"", {"path", "two words"}, "path", "\"two words\""},
           TCase{"\"open", {"open"}, "open", ""},
           TCase{"", {}, "", ""},
           TCase{"a\"b c", {"a\"b", "c"}, "a\"b", "c"},
       })
  {
    EXPECT_EQ(SplitCLIArguments(Case.Text), Case.Items) << Case.Text;
    // Items lose their quotes, but the first and other arguments keep them when closed, so the
    // others can be split again.
    EXPECT_EQ(GetFirstArgument(Case.Text), Case.First) << Case.Text;
    EXPECT_EQ(GetOtherArguments(Case.Text), Case.Others) << Case.Text;
  }
}

TEST(CLIStreamDelimiter, TwelveHexDigitsFromTheTimeAndTheRandomState)
{
  SetRandomState(1);
  const std::string First = MakeStreamDelimiter("2026-12-14_150102");
  EXPECT_EQ(First.size(), 12u);
  EXPECT_EQ(First.find_first_not_of("0123456789ABCDEF"), std::string::npos) << First;
  EXPECT_EQ(First[0], '0') << "the ELF hash never passes 28 bits";
  // xorshift of 1 is 0x42021; its upper 16 bits are 0x0004.
  EXPECT_EQ(First.substr(8), "0004");
  // The same time gives the same first eight digits; only the last four move on.
  const std::string Second = MakeStreamDelimiter("2026-12-14_150102");
  EXPECT_EQ(Second.substr(0, 8), First.substr(0, 8));
  EXPECT_NE(Second, First);
  // Later tests in this process start from the usual state again.
  SetRandomState(InitialRandomState);
}

} // namespace
} // namespace corvalin::test
