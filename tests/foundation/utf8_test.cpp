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

TEST(UTF8, NeverReadsPastTheBuffer)
{
  // A lead byte at the end of the given length must not look at what follows.
  const char Bytes[] = "a\xC3\xA9";
  EXPECT_FALSE(IsValidUTF8(Bytes, 2));
  EXPECT_TRUE(IsValidUTF8(Bytes, 3));
  EXPECT_TRUE(IsValidUTF8(Bytes, 0));
}

} // namespace corvalin
