/*
 * Checks the guessing of a text's charset from its bytes and the spelling of charset identifiers
 * in a reply. Every text of the table goes through both the memory and the stream detector, which
 * must agree.
 */
#include "foundation/streams.h"
#include "httpserver/charsets.h"

#include <gtest/gtest.h>

namespace corvalin
{
namespace
{

TEST(CharsetsTest, DetectionOfTexts)
{
  struct TCase
  {
    std::string Text;
    uint16_t Expected;
  };
  const TCase Cases[] = {
      {"plain ASCII text\r\n", csUTF8},
      {"caf\xC3\xA9", csUTF8},
      {"caf\xE9 au lait", csISO8859_1},
      {"\xE2\x82", csISO8859_1}, // a cut sequence at the real end
      {"", csNone},
  };
  for (const TCase& Case : Cases)
  {
    EXPECT_EQ(Case.Expected, DetectCharset(Case.Text.data(), Case.Text.size())) << Case.Text;
    TMemoryStream Stream(Case.Text);
    // Starting at the end shows that detection rewinds by itself; afterwards the stream must stand
    // at 0, ready to be sent.
    Stream.Seek(static_cast<int64_t>(Case.Text.size()), soBeginning);
    EXPECT_EQ(Case.Expected, DetectStreamCharset(Stream)) << Case.Text;
    EXPECT_EQ(0, Stream.Position());
  }
}

TEST(CharsetsTest, SequenceCutByTheWindowStillCountsAsUTF8)
{
  // The 65536-byte window ends inside a three-byte sequence.
  std::string Text(CharsetDetectionBytes - 1, 'a');
  // Only the lead byte E2 lies inside the window, as its last byte.
  Text += "\xE2\x82\xAC and more";
  TMemoryStream Stream(Text);
  EXPECT_EQ(csUTF8, DetectStreamCharset(Stream));
  // A real ISO-8859-1 byte at the same place is still seen.
  Text[CharsetDetectionBytes - 2] = '\xE9';
  // E9 is now followed by E2, which cannot continue a sequence.
  TMemoryStream Latin(Text);
  EXPECT_EQ(csISO8859_1, DetectStreamCharset(Latin));
}

TEST(CharsetsTest, SuffixesAndNames)
{
  EXPECT_EQ("; charset=UTF-8", CharsetSuffix(csUTF8));
  EXPECT_EQ("; charset=ISO-8859-1", CharsetSuffix(csISO8859_1));
  EXPECT_EQ("", CharsetSuffix(csNone));
  EXPECT_EQ("", CharsetSuffix(4711));
  EXPECT_EQ("UTF-8", CharsetName(695));
  EXPECT_EQ("ISO-8859-1", CharsetName(223));
}

} // namespace
} // namespace corvalin
