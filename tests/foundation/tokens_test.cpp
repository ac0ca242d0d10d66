/*
 * Checks the helpers that trim, cut and split strings, mostly with tables whose rows hold an input
 * and its exact result. The trimmers and CopyFrom return their result, while DeleteFirstChar,
 * DeleteFrom, the fetchers and SplitAt change the string they are given. Tests of the second group
 * compare what is left in the string, and what was taken out where the helper hands it over.
 */
#include "foundation/tokens.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace corvalin
{

TEST(TrimBlanks, OnlySpaceAndTabAreBlanks)
{
  // The line feed stands before the last two blanks, so trimming from the right stops there and
  // keeps it.
  const std::string Text = " \t a b\n \t";
  EXPECT_EQ(TrimLeftBlanks(Text), "a b\n \t");
  EXPECT_EQ(TrimRightBlanks(Text), " \t a b\n");
  EXPECT_EQ(TrimBlanks(Text), "a b\n");
  EXPECT_EQ(TrimBlanks(" \t "), "");
  EXPECT_EQ(TrimBlanks(""), "");
}

TEST(DeleteFirstChar, RemovesOneCharacter)
{
  std::string Text = "ab";
  DeleteFirstChar(Text);
  EXPECT_EQ(Text, "b");
  DeleteFirstChar(Text);
  DeleteFirstChar(Text);
  EXPECT_EQ(Text, "");
}

TEST(FetchToken, CutsTokenAfterTokenFromTheFront)
{
  using TCut = std::function<void(std::string&, std::string&)>;
  const TCut BySpace = [](std::string& Text, std::string& Token) { FetchToken(Text, Token, ' '); };
  const TCut ByComma = [](std::string& Text, std::string& Token) { FetchToken(Text, Token, ','); };
  const TCut Word = [](std::string& Text, std::string& Token) { FetchWord(Text, Token); };
  const TCut WordUpper = [](std::string& Text, std::string& Token) { FetchWordUpper(Text, Token); };
  const struct
  {
    const char* Name;
    TCut Cut;
    std::string Text;
    // Token and remaining text after each call.
    std::vector<std::pair<std::string, std::string>> Steps;
  } Cases[] = {
      // The space delimiter trims first, so repeated blanks give no empty tokens.
      {"space", BySpace, "  get  /index  ", {{"get", " /index"}, {"/index", ""}, {"", ""}}},
      {"space, tabs", BySpace, "\tget\t", {{"get", ""}}},
      // Other delimiters keep empty tokens and blanks.
      {"comma", ByComma, " a,,b ", {{" a", ",b "}, {"", "b "}, {"b ", ""}}},
      // FetchWord does not trim.
      {"word", Word, " get /x", {{"", "get /x"}, {"get", "/x"}, {"/x", ""}}},
      {"upper", WordUpper, "get /x", {{"GET", "/x"}, {"/X", ""}}},
      {"upper, ASCII only", WordUpper, "\xC3\xA9t\xC3\xA9 z", {{"\xC3\xA9T\xC3\xA9", "z"}}},
  };
  for (const auto& Case : Cases)
  {
    // Both strings live through all steps of a case, since each call works on what the last one
    // left. In "comma", the first call takes " a" and leaves ",b ", the second takes an empty
    // token and leaves "b ".
    std::string Text = Case.Text, Token;
    for (const auto& [ExpectedToken, ExpectedText] : Case.Steps)
    {
      Case.Cut(Text, Token);
      EXPECT_EQ(Token, ExpectedToken) << Case.Name;
      EXPECT_EQ(Text, ExpectedText) << Case.Name;
    }
  }
}

TEST(CopyFromDeleteFrom, OneBasedPositionsAndTheirEnds)
{
  const std::string Text = "abc";
  const struct
  {
    // Counts from one: 2 in "abc" starts at 'b'. Zero and below act like 1, and a position past
    // the end copies and deletes nothing.
    int64_t Position;
    const char* Copied;
    const char* Kept;
  } Cases[] = {{-1, "abc", ""}, {0, "abc", ""}, {1, "abc", ""}, {2, "bc", "a"},
               {3, "c", "ab"},  {4, "", "abc"}, {99, "", "abc"}};
  for (const auto& Case : Cases)
  {
    EXPECT_EQ(CopyFrom(Text, Case.Position), Case.Copied) << Case.Position;
    std::string Cut = Text;
    DeleteFrom(Cut, Case.Position);
    EXPECT_EQ(Cut, Case.Kept) << Case.Position;
    // Both functions must cut at the same point: for 3, "ab" plus "c" gives "abc" again.
    EXPECT_EQ(Cut + CopyFrom(Text, Case.Position), Text) << Case.Position;
  }
}

TEST(SplitAt, HeadBeforeFirstSeparatorOrWholeText)
{
  const struct
  {
    const char* Text;
    const char* Head;
    const char* Rest;
  } Cases[] = {
      {":name", "", "name"}, {"user", "user", "user"}, {"a:b:c", "a", "b:c"}, {"a:", "a", ""}, {"", "", ""}};
  for (const auto& Case : Cases)
  {
    // Head starts filled, so the empty head of ":name" shows that SplitAt overwrites it.
    std::string Text = Case.Text, Head = "old";
    SplitAt(Head, Text, ':');
    EXPECT_EQ(Head, Case.Head) << Case.Text;
    EXPECT_EQ(Text, Case.Rest) << Case.Text;
  }
}

TEST(SplitTextLines, SplitsAtLineFeedsAndDropsTheCarriageReturnBeforeThem)
{
  using TLines = std::vector<std::string>;
  EXPECT_EQ(SplitTextLines(""), TLines{});
  EXPECT_EQ(SplitTextLines("a"), TLines{"a"});
  EXPECT_EQ(SplitTextLines("a\n"), TLines{"a"});
  // The last \r is dropped although no line feed follows it; the one between b and c stays.
  EXPECT_EQ(SplitTextLines("a\r\n\nb\rc\r"), (TLines{"a", "", "b\rc"}));
  EXPECT_EQ(SplitTextLines("\n\n"), (TLines{"", ""}));
}

} // namespace corvalin
