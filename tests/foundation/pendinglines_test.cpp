#include "foundation/pendinglines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvalin
{

namespace
{

std::string Text(const TPendingLines& Lines)
{
  const TPendingLines::TBytes Bytes = Lines.Bytes();
  return std::string(Bytes.First) + std::string(Bytes.Second);
}

} // namespace

TEST(PendingLines, KeepsTheNewestLinesInOrderWhateverTheBoundAndTheWrap)
{
  struct TCase
  {
    const char* Name;
    size_t MaxLines, MaxBytes, InitialBytes;
    std::vector<std::string> Appended;
    std::string Kept;
    bool Wrapped; // whether the kept bytes come in two pieces
  };
  const std::vector<TCase> Cases = {
      {"below both bounds", 8, 64, 64, {"a", "bc", ""}, "a\nbc\n\n", false},
      {"line bound", 2, 64, 64, {"a", "b", "c", "d"}, "c\nd\n", false},
      // 8 bytes: "ccc" goes where "aaa" was, after "bbb".
      {"line bound wraps", 2, 8, 8, {"aaa", "bbb", "ccc"}, "bbb\nccc\n", true},
      // "d" and "e" lie on both sides of the 8 bytes' end when "ffff" makes
      // the ring grow: the kept bytes are put in order.
      {"growth of a wrapped ring", 3, 64, 8, {"a", "b", "c", "d", "e", "ffff"}, "d\ne\nffff\n", false},
      {"byte bound drops as many as needed",
       100,
       12,
       12,
       {"ab", "cd", "ef", "ghijklm"},
       "ef\nghijklm\n",
       true},
      {"byte bound exactly full", 100, 9, 9, {"ab", "cd", "ef"}, "ab\ncd\nef\n", false},
      {"a line longer than the bound is cut", 100, 6, 6, {"ab", "0123456789"}, "01234\n", false},
      {"a line just fitting the bound", 100, 6, 6, {"ab", "01234"}, "01234\n", false},
      // A message may carry a line feed: the file then holds two lines, and
      // the bound and the drops count what the file holds.
      {"a line feed inside a line counts as a line", 2, 64, 64, {"a\nb", "c"}, "b\nc\n", false},
      {"growth fits a long line",
       100,
       1000,
       4,
       {"a", std::string(300, 'x')},
       "a\n" + std::string(300, 'x') + "\n",
       false},
  };
  for (const TCase& Case : Cases)
  {
    SCOPED_TRACE(Case.Name);
    TPendingLines Lines(Case.MaxLines, Case.MaxBytes, Case.InitialBytes);
    for (const std::string& Line : Case.Appended)
      Lines.Append(Line);
    EXPECT_EQ(Text(Lines), Case.Kept);
    EXPECT_EQ(Lines.Size(), Case.Kept.size());
    size_t Count = 0;
    for (char C : Case.Kept)
      Count += C == '\n';
    EXPECT_EQ(Lines.Lines(), Count);
    EXPECT_EQ(!Lines.Bytes().Second.empty(), Case.Wrapped);
    EXPECT_LE(Lines.Capacity(), Case.MaxBytes);
  }
}

TEST(PendingLines, FullRingKeepsWrappingWithoutGrowing)
{
  // 10 bytes, lines of 2 to 4 bytes with their line feed: the start walks
  // round the ring many times and every state holds the newest lines.
  TPendingLines Lines(100, 10, 10);
  std::vector<std::string> All;
  bool SawWrap = false;
  for (int I = 0; I < 200; ++I)
  {
    All.push_back(std::string(static_cast<size_t>(1 + I % 3), static_cast<char>('a' + I % 26)));
    Lines.Append(All.back());
    SawWrap |= !Lines.Bytes().Second.empty();
    std::string Expected;
    for (size_t K = All.size(); K-- > 0 && Expected.size() + All[K].size() + 1 <= 10;)
      Expected = All[K] + "\n" + Expected;
    ASSERT_EQ(Text(Lines), Expected) << "after line " << I;
  }
  EXPECT_TRUE(SawWrap);
  EXPECT_EQ(Lines.Capacity(), 10u);
}

TEST(PendingLines, ClearStartsAgainAtTheBeginningAndKeepsTheRoom)
{
  TPendingLines Lines(1000, 1 << 20, 4096);
  EXPECT_EQ(Lines.Capacity(), 0u) << "nothing allocated before the first line";
  EXPECT_TRUE(Lines.Bytes().First.empty());
  const std::string Line(300, 'x');
  for (int Round = 0; Round < 500; ++Round)
  {
    for (int I = 0; I < 20; ++I)
      Lines.Append(Line);
    ASSERT_TRUE(Lines.Bytes().Second.empty());
    ASSERT_EQ(Lines.Size(), 20 * 301u);
    Lines.Clear();
    ASSERT_TRUE(Lines.Empty());
    ASSERT_EQ(Lines.Size(), 0u);
  }
  EXPECT_EQ(Lines.Capacity(), 8192u) << "grown once from 4096 to hold 20 lines, then reused";
}

} // namespace corvalin
