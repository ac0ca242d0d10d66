/*
 * Tests ReplaceString with a table of texts, patterns and flags, then with NUL bytes inside the
 * text, and checks that AssignString overwrites its target.
 */
#include "foundation/stringreplace.h"

#include <gtest/gtest.h>

namespace corvalin
{
namespace
{

TEST(StringReplace, FlagsSelectFirstOrAllAndCase)
{
  const struct
  {
    const char* Text;
    const char* Old;
    const char* New;
    // 0 replaces only the first match and respects case; the two flags change one of these each
    // and can be combined.
    TReplaceFlags Flags;
    const char* Expected;
  } Cases[] = {
      {"aXbXc", "X", "-", 0, "a-bXc"},
      {"aXbXc", "X", "-", rfReplaceAll, "a-b-c"},
      {"aXbxc", "x", "-", rfReplaceAll, "aXb-c"},
      {"aXbxc", "x", "-", rfReplaceAll | rfIgnoreCase, "a-b-c"},
      {"aXbxc", "x", "-", rfIgnoreCase, "a-bxc"},
      {"&AMP;&amp;", "&amp;", "&", rfReplaceAll | rfIgnoreCase, "&&"},
      {"aa", "a", "aa", rfReplaceAll, "aaaa"}, // replaced text is not searched again
      {"aaa", "aa", "b", rfReplaceAll, "ba"},  // matches do not overlap
      {"abc", "", "x", rfReplaceAll, "abc"},   // empty pattern changes nothing
      {"ab", "abc", "x", rfReplaceAll, "ab"},  // pattern longer than the text
      {"", "a", "b", rfReplaceAll, ""},
      {"abc", "abc", "", rfReplaceAll, ""},
      {"x\xC3\xA9x", "\xC3\x89", "E", rfReplaceAll | rfIgnoreCase, "x\xC3\xA9x"}, // only ASCII folds
      {"end.", ".", "!", rfReplaceAll, "end!"},
  };
  // Matches are taken from the left: in "aaa" the pattern "aa" uses the first two characters and
  // the last "a" stays, giving "ba".
  for (const auto& C : Cases)
    EXPECT_EQ(ReplaceString(C.Text, C.Old, C.New, C.Flags), C.Expected) << C.Text << " / " << C.Old;
}

TEST(StringReplace, KeepsEmbeddedNulBytes)
{
  const std::string Text("a\0b\0c", 5);
  // The pattern needs its length too: built from the bare literal it would be empty, and an empty
  // pattern changes nothing.
  EXPECT_EQ(ReplaceString(Text, std::string("\0", 1), "-", rfReplaceAll), "a-b-c");
}

TEST(StringReplace, AssignStringCopies)
{
  std::string Dest = "old";
  AssignString(Dest, "new");
  EXPECT_EQ(Dest, "new");
}

} // namespace
} // namespace corvalin
