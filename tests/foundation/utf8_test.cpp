#include "foundation/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace corvalin
{

TEST(UTF8, SequenceLengthOfLeadBytes)
{
  for (int Byte = 0; Byte < 256; ++Byte)
  {
    const int Expected = Byte < 0x80   ? 1
                         : Byte < 0xC0 ? -1
                         : Byte < 0xE0 ? 2
                         : Byte < 0xF0 ? 3
                         : Byte < 0xF8 ? 4
                                       : -1;
    EXPECT_EQ(UTF8SequenceLength(static_cast<uint8_t>(Byte)), Expected) << Byte;
    EXPECT_EQ(IsUTF8ContinuationByte(static_cast<uint8_t>(Byte)), Byte >= 0x80 && Byte < 0xC0) << Byte;
  }
}

TEST(UTF8, IsValidChecksCompleteSequencesOnly)
{
  const struct
  {
    std::string Bytes;
    bool Valid;
  } Cases[] = {
      {"", true},
      {"plain ASCII", true},
      {"\xC3\xA9", true},
      {"\xC3", false},
      {"\x80", false},
      {"\xF8\x88\x80\x80\x80", false},
      {"\xE2\x82\xAC", true},
      {"\xE2\x82", false},
      {"\xE2\x82\x41", false},
      {"\xF0\x9F\x98\x80", true},
      {"\xF0\x9F\x98", false},
      {"a\xC3\xA9"
       "b\xFF",
       false},
      {std::string("\0\xC3\xA9", 3), true},
      // Not looked at: overlong forms, surrogates, code points above U+10FFFF.
      {"\xC0\x80", true},
      {"\xED\xA0\x80", true},
      {"\xF5\x88\x80\x80", true},
  };
  for (const auto& Case : Cases)
    EXPECT_EQ(IsValidUTF8(Case.Bytes), Case.Valid) << ::testing::PrintToString(Case.Bytes);
}

TEST(UTF8, WellFormedRefusesOverlongSurrogatesAndOutOfRange)
{
  const struct
  {
    std::string Bytes;
    bool WellFormed;
  } Cases[] = {
      {"", true},
      {"plain", true},
      {"\xC2\x80", true},          // U+0080, the smallest two-byte form
      {"\xDF\xBF", true},          // U+07FF
      {"\xE0\xA0\x80", true},      // U+0800
      {"\xED\x9F\xBF", true},      // U+D7FF, just below the surrogates
      {"\xEE\x80\x80", true},      // U+E000, just above them
      {"\xF0\x90\x80\x80", true},  // U+10000
      {"\xF4\x8F\xBF\xBF", true},  // U+10FFFF
      {"\xC0\x80", false},         // overlong NUL
      {"\xC1\xBF", false},         // overlong
      {"\xE0\x9F\xBF", false},     // overlong three-byte
      {"\xF0\x8F\xBF\xBF", false}, // overlong four-byte
      {"\xED\xA0\x80", false},     // U+D800
      {"\xED\xBF\xBF", false},     // U+DFFF
      {"\xF4\x90\x80\x80", false}, // U+110000
      {"\xF5\x80\x80\x80", false}, // lead byte never used
      {"\xE2\x82", false},         // cut short
      {"\xE2\x82\x41", false},     // bad continuation
      {"\xCE\xBA\xE1\xBD\xB9\xCF\x83\xCE\xBC\xCE\xB5", true},
  };
  for (const auto& Case : Cases)
    EXPECT_EQ(IsWellFormedUTF8(Case.Bytes.data(), Case.Bytes.size()), Case.WellFormed)
        << ::testing::PrintToString(Case.Bytes);
  // A sequence cut by the given length is not looked at past it.
  const char Euro[] = "\xE2\x82\xAC";
  EXPECT_FALSE(IsWellFormedUTF8(Euro, 2));
}

TEST(UTF8, NeverReadsPastTheBuffer)
{
  // A lead byte at the end of the given length must not look at what follows.
  const char Bytes[] = "a\xC3\xA9";
  EXPECT_FALSE(IsValidUTF8(Bytes, 2));
  EXPECT_TRUE(IsValidUTF8(Bytes, 3));
  EXPECT_TRUE(IsValidUTF8(Bytes, 0));
}

TEST(UTF8, PrefixNeverSplitsACharacter)
{
  struct TCase
  {
    std::string Text;
    size_t MaxBytes;
    std::string Expected;
  };
  const TCase Cases[] = {
      {"abc", 5, "abc"},
      {"abc", 3, "abc"},
      {"abc", 2, "ab"},
      {"a\xC3\xA9", 2, "a"},     // two-byte character cut in half
      {"a\xE2\x82\xAC", 3, "a"}, // three-byte character, two of its bytes fit
      {"\xF0\x9F\x98\x80z", 4, "\xF0\x9F\x98\x80"},
      {"\xF0\x9F\x98\x80z", 3, ""},
      {"abc", 0, ""},
  };
  for (const auto& Case : Cases)
    EXPECT_EQ(UTF8Prefix(Case.Text, Case.MaxBytes), Case.Expected) << ::testing::PrintToString(Case.Text);
}

} // namespace corvalin
