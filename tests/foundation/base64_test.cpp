/*
 * Checks the standard Base64 functions and their URL variants against fixed vectors, random data
 * and malformed text. The URL form writes '-' and '_' for '+' and '/', and pads with '~' or not at
 * all. Decoding reports bad input only by returning an empty string, which is also the right
 * result for empty text, so a caller can't tell the two apart from the result.
 */
#include "foundation/base64.h"

#include <gtest/gtest.h>

#include <random>

namespace corvalin
{

namespace
{

struct TVector
{
  const char* Text;
  const char* Standard;
  const char* URL;
  const char* URLWithoutPadding;
};

// RFC 4648 section 10, with the URL-safe forms of the same data.
const TVector Vectors[] = {
    {"", "", "", ""},
    {"f", "Zg==", "Zg~~", "Zg"},
    {"fo", "Zm8=", "Zm8~", "Zm8"},
    {"foo", "Zm9v", "Zm9v", "Zm9v"},
    {"foob", "Zm9vYg==", "Zm9vYg~~", "Zm9vYg"},
    {"fooba", "Zm9vYmE=", "Zm9vYmE~", "Zm9vYmE"},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy"},
};

std::string RandomBytes(std::mt19937& Generator, size_t Length)
{
  // The length is set first and each byte is then overwritten, so zero bytes and bytes above 0x7F
  // occur too.
  std::string Bytes(Length, '\0');
  for (char& Ch : Bytes)
    Ch = static_cast<char>(Generator() & 0xFF);
  return Bytes;
}

} // namespace

TEST(Base64, RFC4648Vectors)
{
  for (const auto& Vector : Vectors)
  {
    EXPECT_EQ(Base64EncodeStr(Vector.Text), Vector.Standard);
    EXPECT_EQ(Base64DecodeStr(Vector.Standard), Vector.Text);
    EXPECT_EQ(Base64URLEncode(Vector.Text), Vector.URL);
    EXPECT_EQ(Base64URLEncode(Vector.Text, true), Vector.URLWithoutPadding);
    EXPECT_EQ(Base64URLDecode(Vector.URL), Vector.Text);
    EXPECT_EQ(Base64URLDecode(Vector.URLWithoutPadding), Vector.Text);
  }
}

TEST(Base64, URLAlphabetReplacesPlusSlashAndEquals)
{
  // The 24 bits split into the 6-bit values 62, 63, 63, 62, so both special characters of each
  // alphabet appear.
  const std::string Bytes("\xFB\xFF\xFE", 3);
  EXPECT_EQ(Base64EncodeStr(Bytes), "+//+");
  EXPECT_EQ(Base64URLEncode(Bytes), "-__-");
  EXPECT_EQ(Base64URLDecode("-__-"), Bytes);
  const std::string Zero(1, '\0');
  EXPECT_EQ(Base64URLEncode(Zero), "AA~~");
  EXPECT_EQ(Base64URLEncode(Zero, true), "AA");
  EXPECT_EQ(Base64URLDecode("AA"), Zero);
  EXPECT_EQ(Base64URLDecode("AA=="), Zero) << "standard padding is still read";
}

TEST(Base64, RandomBytesRoundTripAtEveryLength)
{
  // A fixed seed gives the same bytes in each run, so a failure can be repeated.
  std::mt19937 Generator(4648);
  for (size_t Length = 0; Length < 200; ++Length)
  {
    const std::string Bytes = RandomBytes(Generator, Length);
    const std::string Standard = Base64EncodeStr(Bytes);
    // Each started block of three bytes takes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
    EXPECT_EQ(Standard.size(), (Length + 2) / 3 * 4);
    EXPECT_EQ(Base64DecodeStr(Standard), Bytes) << Length;
    const std::string URL = Base64URLEncode(Bytes, true);
    EXPECT_EQ(URL.find_first_of("+/=~"), std::string::npos) << URL;
    EXPECT_EQ(Base64URLDecode(URL), Bytes) << Length;
    EXPECT_EQ(Base64URLDecode(Base64URLEncode(Bytes)), Bytes) << Length;
  }
}

TEST(Base64, DecodingSkipsLineBreaksAndAcceptsMissingPadding)
{
  EXPECT_EQ(Base64DecodeStr("Zm9v\r\nYmFy\n"), "foobar");
  EXPECT_EQ(Base64DecodeStr(" Zm9v YmE= "), "fooba");
  EXPECT_EQ(Base64DecodeStr("Zm9vYg"), "foob");
  EXPECT_EQ(Base64DecodeStr("Zm9vYmE"), "fooba");
}

TEST(Base64, InvalidTextDecodesToNothing)
{
  // A single character left over carries 6 bits, too few for a byte, so "Z" and "Zm9vY" fail.
  // Padding may not be followed by more data, and the standard decoder refuses '-' and '_'.
  for (const char* Text : {"Zm9v!mFy", "Zg==Zg==", "Z", "Zm9vY", "Zg===", "Z===", "Zm9-", "Zm9_", "Zg=a"})
    EXPECT_EQ(Base64DecodeStr(Text), "") << Text;
  // "A" would need three padding characters, which no valid text has.
  for (const char* Text : {"Zm9v!", "A", "Zm9vY", "Zg~~~", "Zm9vYmFy~", "Zg~~Zg~~"})
    EXPECT_EQ(Base64URLDecode(Text), "") << Text;
}

TEST(Base64, URLDecodingPadsShortTextsWithTilde)
{
  // The text is completed with '~' to a multiple of four before decoding, so
  // a partial padding is completed too.
  EXPECT_EQ(Base64URLDecode("Zg~"), "f");
  EXPECT_EQ(Base64URLDecode("Zg"), "f");
  EXPECT_EQ(Base64URLDecode("Zm8"), "fo");
  EXPECT_EQ(Base64URLDecode("Zm9vYmE~"), "fooba");
  // Standard characters survive the mapping.
  EXPECT_EQ(Base64URLDecode("+//+"), std::string("\xFB\xFF\xFE", 3));
  EXPECT_EQ(Base64URLDecode("Zg=="), "f");
}

} // namespace corvalin
