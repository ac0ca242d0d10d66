// Head lines and numbers sent by HTTP servers.
#include "foundation/httpheaderlines.h"

#include <gtest/gtest.h>

#include <ostream>

namespace corvalin
{

namespace
{

// Value counts only when Result is true; the 0 in refused rows is never compared.
struct TNumberCase
{
  const char* Text;
  bool Result;
  int64_t Value;
};

// GoogleTest finds this by argument lookup, so it must stay in the namespace of TNumberCase.
// Failures then show the text rather than the bytes of the struct.
void PrintTo(const TNumberCase& Case, std::ostream* Out)
{
  *Out << ::testing::PrintToString(std::string(Case.Text));
}

class ChunkSizeTest : public ::testing::TestWithParam<TNumberCase>
{
};

TEST_P(ChunkSizeTest, ReadsHexadecimalWithinRange)
{
  // No row expects -5, so a parser that reports success without storing a number fails the
  // comparison below.
  int64_t Size = -5;
  EXPECT_EQ(ParseChunkSize(GetParam().Text, Size), GetParam().Result);
  if (GetParam().Result)
  {
    EXPECT_EQ(Size, GetParam().Value);
  }
}

// "1a;name=value" gives 1 * 16 + 10 = 26, as the text from the semicolon on is ignored. Fifteen f
// digits are accepted; sixteen would not fit a signed 64-bit number. A blank may end the number,
// but "1a zz" is refused.
INSTANTIATE_TEST_SUITE_P(Cases, ChunkSizeTest,
                         ::testing::Values(TNumberCase{"1a;name=value\r\n", true, 26},
                                           TNumberCase{"0\r\n", true, 0}, TNumberCase{" FF \r\n", true, 255},
                                           TNumberCase{"fffffffffffffff", true, 0xfffffffffffffff},
                                           TNumberCase{"ffffffffffffffff", false, 0},
                                           TNumberCase{"fffffffffffffffffff", false, 0},
                                           TNumberCase{"-1", false, 0}, TNumberCase{"zz", false, 0},
                                           TNumberCase{"1a zz", false, 0}, TNumberCase{"\r\n", false, 0},
                                           TNumberCase{"", false, 0}));

class ContentLengthTest : public ::testing::TestWithParam<TNumberCase>
{
};

TEST_P(ContentLengthTest, ReadsDecimalWithinRange)
{
  int64_t Length = -5;
  EXPECT_EQ(ParseContentLength(GetParam().Text, Length), GetParam().Result);
  if (GetParam().Result)
  {
    EXPECT_EQ(Length, GetParam().Value);
  }
}

// Eighteen nines pass. Trailing text such as "abc" refuses the whole value instead of yielding 12.
INSTANTIATE_TEST_SUITE_P(Cases, ContentLengthTest,
                         ::testing::Values(TNumberCase{"123", true, 123}, TNumberCase{" 42 ", true, 42},
                                           TNumberCase{"0", true, 0},
                                           TNumberCase{"999999999999999999", true, 999999999999999999},
                                           TNumberCase{"99999999999999999999999", false, 0},
                                           TNumberCase{"-1", false, 0}, TNumberCase{"12abc", false, 0},
                                           TNumberCase{"", false, 0}));

TEST(HeaderLinesTest, NormalisesNameAndValue)
{
  // Only the name is put in lower case; the value keeps its case, as in "UTF-8".
  EXPECT_EQ(NormaliseHeaderLine("  Content-Type:   text/html; charset=UTF-8\r\n"),
            "content-type:text/html; charset=UTF-8");
  EXPECT_EQ(NormaliseHeaderLine("X-Edge-IP:\t192.0.2.7"), "x-edge-ip:192.0.2.7");
}

TEST(HeaderLinesTest, FindsTheFirstLineOfAName)
{
  std::vector<std::string> Lines = {"Server: x", "X-Dup:  one ", "x-dup: two", "NoColon"};
  std::string Value;
  EXPECT_TRUE(FindHeaderValue(Lines, "x-dup", Value));
  EXPECT_EQ(Value, "one");
  // A line without a colon never matches, and a failed search empties Value, which still held
  // "one" here.
  EXPECT_FALSE(FindHeaderValue(Lines, "nocolon", Value));
  EXPECT_EQ(Value, "");
}

TEST(HeaderLinesTest, StatusCodeBetweenTheFirstTwoBlanks)
{
  EXPECT_EQ(StatusLineCode("HTTP/1.1 200 OK"), 200);
  // The second blank may be missing when the code ends the line.
  EXPECT_EQ(StatusLineCode("HTTP/1.1 301"), 301);
  EXPECT_EQ(StatusLineCode("HTTP/1.1 abc OK"), 0);
  EXPECT_EQ(StatusLineCode("HTTP/1.1"), 0);
  // Too many digits give 0, the same answer as for no number at all.
  EXPECT_EQ(StatusLineCode("HTTP/1.1 99999999999 OK"), 0);
}

TEST(HeaderLinesTest, TrimsControlCharacters)
{
  EXPECT_EQ(TrimControls(" \t value \r\n"), "value");
  EXPECT_EQ(TrimControls("\r\n"), "");
  // Only the line end goes here; the blank before it stays, whereas TrimControls would remove it
  // too.
  EXPECT_EQ(WithoutLineEnd("Name: v \r\n"), "Name: v ");
}

} // namespace

} // namespace corvalin
