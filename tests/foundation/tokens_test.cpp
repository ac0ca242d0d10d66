#include "foundation/tokens.h"

#include <gtest/gtest.h>

using namespace corvalin;

TEST(TrimBlanks, OnlySpaceAndTabAreBlanks)
{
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

TEST(FetchToken, SpaceDelimiterTrimsSoRepeatedBlanksGiveNoEmptyTokens)
{
  std::string Text = "  get  /index  ";
  std::string Token;
  FetchToken(Text, Token, ' ');
  EXPECT_EQ(Token, "get");
  EXPECT_EQ(Text, " /index");
  FetchToken(Text, Token, ' ');
  EXPECT_EQ(Token, "/index");
  EXPECT_EQ(Text, "");
}

TEST(FetchToken, OtherDelimitersKeepEmptyTokensAndBlanks)
{
  std::string Text = " a,,b ";
  std::string Token;
  FetchToken(Text, Token, ',');
  EXPECT_EQ(Token, " a");
  EXPECT_EQ(Text, ",b ");
  FetchToken(Text, Token, ',');
  EXPECT_EQ(Token, "");
  EXPECT_EQ(Text, "b ");
  FetchToken(Text, Token, ',');
  EXPECT_EQ(Token, "b ");
  EXPECT_EQ(Text, "");
}

TEST(FetchWord, DoesNotTrim)
{
  std::string Text = " get /x";
  std::string Word;
  FetchWord(Text, Word);
  EXPECT_EQ(Word, "");
  EXPECT_EQ(Text, "get /x");
  FetchWordUpper(Text, Word);
  EXPECT_EQ(Word, "GET");
  EXPECT_EQ(Text, "/x");
  Text = "\xC3\xA9t\xC3\xA9 z";
  FetchWordUpper(Text, Word);
  EXPECT_EQ(Word, "\xC3\xA9T\xC3\xA9") << "only ASCII letters change";
}

TEST(CopyFromDeleteFrom, OneBasedPositionsAndTheirEnds)
{
  const std::string Text = "abc";
  const struct
  {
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
  } Cases[] = {{":name", "", "name"}, {"user", "user", "user"}, {"a:b:c", "a", "b:c"}, {"a:", "a", ""},
               {"", "", ""}};
  for (const auto& Case : Cases)
  {
    std::string Text = Case.Text, Head = "old";
    SplitAt(Head, Text, ':');
    EXPECT_EQ(Head, Case.Head) << Case.Text;
    EXPECT_EQ(Text, Case.Rest) << Case.Text;
  }
}
