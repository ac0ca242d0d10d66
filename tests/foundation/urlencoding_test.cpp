/*
 * Checks URL encoding and decoding against fixed examples and against an expected text built
 * separately for each of the 256 byte values. Letters and digits stay, a space becomes a plus, and
 * other bytes become a percent sign with two uppercase hex digits. Decoding also accepts lowercase
 * digits.
 */
#include "foundation/urlencoding.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace corvalin
{

TEST(URLEncoding, Examples)
{
  EXPECT_EQ(URLDecode("a%2Fb"), "a/b");
  EXPECT_EQ(URLDecode("a%2fb"), "a/b");
  EXPECT_EQ(URLDecode("a+b"), "a b");
  EXPECT_EQ(URLEncode("a b/c"), "a+b%2Fc");
  EXPECT_EQ(URLEncode("-._~"), "%2D%2E%5F%7E");
  EXPECT_EQ(URLEncode("\xC3\xA9"), "%C3%A9");
  // The length is given because the expected text holds a NUL, which would otherwise end it after
  // two bytes.
  EXPECT_EQ(URLDecode("%C3%A9%00x"), std::string("\xC3\xA9\0x", 4));
}

TEST(URLEncoding, EncodeTableOfEveryByte)
{
  for (int Byte = 0; Byte < 256; ++Byte)
  {
    const std::string Text(1, static_cast<char>(Byte));
    std::string Expected;
    if ((Byte >= '0' && Byte <= '9') || (Byte >= 'A' && Byte <= 'Z') || (Byte >= 'a' && Byte <= 'z'))
      Expected = Text;
    else if (Byte == ' ')
      Expected = "+";
    else
    {
      char Hex[4];
      std::snprintf(Hex, sizeof Hex, "%%%02X", Byte);
      Expected = Hex;
    }
    EXPECT_EQ(URLEncode(Text), Expected) << Byte;
    EXPECT_EQ(URLDecode(Expected), Text) << Byte;
  }
}

TEST(URLEncoding, AllBytesRoundTrip)
{
  std::string All;
  for (int Byte = 0; Byte < 256; ++Byte)
    All += static_cast<char>(Byte);
  EXPECT_EQ(URLDecode(URLEncode(All)), All);
}

TEST(URLEncoding, PercentWithoutTwoHexDigitsIsCopied)
{
  const struct
  {
    const char* Text;
    // A copied percent sign uses up only itself: in "%%41" the second one still starts an escape
    // and gives 'A'.
    const char* Decoded;
  } Cases[] = {{"%", "%"},     {"a%", "a%"},   {"%4", "%4"},     {"a%4", "a%4"}, {"%G1", "%G1"},
               {"%1G", "%1G"}, {"%%41", "%A"}, {"100%", "100%"}, {"%+", "% "},   {"%4+", "%4 "}};
  for (const auto& Case : Cases)
    EXPECT_EQ(URLDecode(Case.Text), Case.Decoded) << Case.Text;
}

} // namespace corvalin
