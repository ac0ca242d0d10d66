/*
 * Checks the BER writers, the ordering and matching of names, and the reader against encodings
 * written out by hand. The writers append to a string, which Hex turns into the form used in the
 * tables. Where a separate length function exists, its result is compared with the size really
 * written, so the two cannot drift apart. The reader is fed raw bytes instead, mostly to see what
 * it refuses.
 */
#include "foundation/hextext.h"
#include "monitoring/snmpber.h"
#include "monitoring/snmpoid.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace corvalin
{
namespace
{

// Bytes as hexadecimal digits with a blank between bytes, as the cases read.
std::string Hex(const std::string& Bytes)
{
  // Two digits stand for one byte, hence the step of two below; a blank goes before each pair
  // except the first.
  const std::string Digits = StringToHex(Bytes);
  std::string Out;
  for (size_t I = 0; I < Digits.size(); I += 2)
    Out += (I ? " " : "") + Digits.substr(I, 2);
  return Out;
}

TEST(SNMPEncoding, IntegersTakeTheirMinimalTwosComplement)
{
  // The top bit of the first content octet is the sign. 128 is 80 in hexadecimal and would read as
  // -128, so it takes a leading 00, while -128 itself fits in one octet.
  const struct
  {
    int64_t Value;
    const char* Encoded;
  } Cases[] = {
      {0, "02 01 00"},
      {127, "02 01 7f"},
      {128, "02 02 00 80"},
      {-128, "02 01 80"},
      {-129, "02 02 ff 7f"},
      {32767, "02 02 7f ff"},
      {-32768, "02 02 80 00"},
      {8388608, "02 04 00 80 00 00"},
      {-1, "02 01 ff"},
      {2147483647, "02 04 7f ff ff ff"},
      {-2147483648LL, "02 04 80 00 00 00"},
  };
  for (const auto& Case : Cases)
  {
    std::string Out;
    AppendBERInteger(Out, Case.Value);
    EXPECT_EQ(Hex(Out), Case.Encoded) << Case.Value;
    // The length includes the tag and length octets: 3 for the value 0.
    EXPECT_EQ(BERIntegerLength(Case.Value), Out.size()) << Case.Value;
  }
}

TEST(SNMPEncoding, UnsignedTypesNeverReadAsNegative)
{
  // The same sign rule applies to the unsigned types, so a value with its top bit set gains a 00.
  // A 32-bit value can thus take five content octets and a 64-bit one nine.
  const struct
  {
    uint8_t Tag;
    uint64_t Value;
    const char* Encoded;
  } Cases[] = {
      {stCounter32, 0, "41 01 00"},
      {stCounter32, 127, "41 01 7f"},
      {stCounter32, 128, "41 02 00 80"},
      {stCounter32, 0x7FFFFFFF, "41 04 7f ff ff ff"},
      {stCounter32, 0x80000000, "41 05 00 80 00 00 00"},
      {stGauge32, 0xFFFFFFFF, "42 05 00 ff ff ff ff"},
      {stTimeTicks, 0x800000, "43 04 00 80 00 00"},
      {stCounter64, 0x800000, "46 04 00 80 00 00"},
      {stCounter64, 0xFFFFFFFFFFFFFFFFull, "46 09 00 ff ff ff ff ff ff ff ff"},
      {stCounter64, 0x100000000ull, "46 05 01 00 00 00 00"},
  };
  for (const auto& Case : Cases)
  {
    std::string Out;
    AppendBERUnsigned(Out, Case.Tag, Case.Value);
    EXPECT_EQ(Hex(Out), Case.Encoded) << Case.Value;
  }
}

TEST(SNMPEncoding, IpAddressesAreAlwaysFourOctets)
{
  std::string Out;
  // The leading zero octet stays, unlike in an integer, and the highest octet goes first:
  // 0xC0A80A01 is 192.168.10.1.
  AppendBERIpAddress(Out, 0x00010203);
  EXPECT_EQ(Hex(Out), "40 04 00 01 02 03");
  Out.clear();
  AppendBERIpAddress(Out, 0xC0A80A01);
  EXPECT_EQ(Hex(Out), "40 04 c0 a8 0a 01");
}

TEST(SNMPEncoding, OctetStringHeadersGrowWithTheirLength)
{
  // Up to 127 the length is one octet. Above that, 81 or 82 tells how many length octets follow:
  // 128 gives 81 80 and 256 gives 82 01 00.
  const struct
  {
    size_t Length;
    const char* Header;
  } Cases[] = {{0, "04 00"}, {127, "04 7f"}, {128, "04 81 80"}, {255, "04 81 ff"}, {256, "04 82 01 00"}};
  for (const auto& Case : Cases)
  {
    std::string Out;
    ASSERT_TRUE(AppendBEROctetString(Out, std::string(Case.Length, 'x')));
    EXPECT_EQ(Hex(Out.substr(0, Out.size() - Case.Length)), Case.Header);
  }
  std::string Out;
  // 65536 would need a third length octet. The refusal must leave the output untouched.
  EXPECT_FALSE(AppendBEROctetString(Out, std::string(65536, 'x')));
  EXPECT_TRUE(Out.empty());
}

TEST(SNMPEncoding, ObjectIdentifiersAndTheirEncodedLength)
{
  // The first two numbers share one value, 40 times the first plus the second: 1.3 gives 43, or
  // 2b, and 2.100 gives 180, which takes two octets, 81 34. The other numbers go out in groups of
  // seven bits. An empty name is written like 0.0.
  const struct
  {
    std::vector<uint32_t> SubIds;
    const char* Encoded;
  } Cases[] = {
      {{1, 3, 6, 1, 2, 1, 1, 1, 0}, "06 08 2b 06 01 02 01 01 01 00"},
      {{1, 3, 6, 1, 4, 1, 32473}, "06 08 2b 06 01 04 01 81 fd 59"},
      {{1, 3, 4294967295u}, "06 06 2b 8f ff ff ff 7f"},
      {{0, 0}, "06 01 00"},
      {{}, "06 01 00"},
      {{2, 100, 3}, "06 03 81 34 03"},
  };
  for (const auto& Case : Cases)
  {
    std::string Out;
    ASSERT_TRUE(AppendBEROID(Out, Case.SubIds));
    EXPECT_EQ(Hex(Out), Case.Encoded);
    EXPECT_EQ(SNMPOIDEncodedLength(Case.SubIds), Out.size());
  }
  // A content above 65535 bytes cannot be encoded.
  std::vector<uint32_t> Huge(14000, 0xFFFFFFFFu);
  // The name needs a valid start. The other 13998 numbers take five octets each, which with the
  // first octet makes 69991. A length of 0 then means that the name cannot be encoded.
  Huge[0] = 1;
  Huge[1] = 3;
  EXPECT_EQ(SNMPOIDEncodedLength(Huge), 0);
  std::string Out;
  EXPECT_FALSE(AppendBEROID(Out, Huge));
}

TEST(SNMPEncoding, NamesOrderPositionByPositionUnsigned)
{
  const TSNMPOID A = MakeSNMPOID({1, 3, 6, 1});
  const TSNMPOID B = MakeSNMPOID({1, 3, 6, 1, 0});
  const TSNMPOID C = MakeSNMPOID({1, 3, 6, 2});
  // As a signed number this last part would be negative and sort before 2.
  const TSNMPOID D = MakeSNMPOID({1, 3, 6, 0x80000000u});
  EXPECT_EQ(CompareSNMPOID(A, B), -1); // a prefix sorts first
  EXPECT_EQ(CompareSNMPOID(B, A), 1);
  EXPECT_EQ(CompareSNMPOID(B, C), -1);
  EXPECT_EQ(CompareSNMPOID(C, D), -1); // unsigned
  EXPECT_EQ(CompareSNMPOID(C, MakeSNMPOID({1, 3, 6, 2})), 0);
  EXPECT_EQ(SNMPOIDText(ConcatSNMPOID(A, MakeSNMPOID({2, 1}))), "1.3.6.1.2.1");
  // Two header octets and five of content. The lengths of the parts, 5 and 3, do not simply add
  // up, because each counts its own header and joins its first two numbers.
  EXPECT_EQ(ConcatSNMPOID(A, MakeSNMPOID({2, 1})).EncodedLength, 7);
}

TEST(SNMPEncoding, PatternsMatchWithWildcards)
{
  // The wildcard stands for exactly one number. A longer name still matches, as the pattern is a
  // prefix, but a name that ends before the pattern does not.
  const TSNMPOID Pattern = MakeSNMPOID({1, 3, 6, 1, 2, 1, 2, 2, 1, SNMPOIDWildcard, 7});
  EXPECT_TRUE(SNMPOIDMatchesPattern(Pattern, MakeSNMPOID({1, 3, 6, 1, 2, 1, 2, 2, 1, 10, 7})));
  EXPECT_TRUE(SNMPOIDMatchesPattern(Pattern, MakeSNMPOID({1, 3, 6, 1, 2, 1, 2, 2, 1, 1, 7, 5})));
  EXPECT_FALSE(SNMPOIDMatchesPattern(Pattern, MakeSNMPOID({1, 3, 6, 1, 2, 1, 2, 2, 1, 1, 8})));
  EXPECT_FALSE(SNMPOIDMatchesPattern(Pattern, MakeSNMPOID({1, 3, 6, 1, 2, 1, 2, 2, 1, 1})));
}

TEST(SNMPEncoding, TheReaderStaysInsideItsBuffer)
{
  // Header forms: short, one and two length octets, indefinite as 0, three refused.
  const struct
  {
    // Built with explicit sizes, since some of the cases contain zero bytes that would end a C
    // string.
    std::string Bytes;
    bool Accepted;
    size_t Length;
  } Cases[] = {
      {std::string("\x30\x05", 2), true, 5},
      {std::string("\x30\x81\x90", 3), true, 0x90},
      {std::string("\x30\x82\x01\x00", 4), true, 256},
      {std::string("\x30\x80", 2), true, 0},
      {std::string("\x30\x83\x00\x01\x00", 5), false, 0},
      {std::string("\x30\x82\x01", 3), false, 0},
      {std::string("\x30", 1), false, 0},
      {std::string("\x46\x01", 2), false, 0}, // Counter64 is not accepted in requests
      {std::string("\x44\x01", 2), false, 0}, // nor Opaque
  };
  for (const auto& Case : Cases)
  {
    TBERReader Reader(reinterpret_cast<const uint8_t*>(Case.Bytes.data()), Case.Bytes.size());
    uint8_t Tag = 0;
    size_t Length = 0;
    // Only the header is read: the first case announces five bytes of content that are not there
    // and is still accepted.
    EXPECT_EQ(Reader.ReadHeader(Tag, Length), Case.Accepted) << Hex(Case.Bytes);
    if (Case.Accepted)
    {
      EXPECT_EQ(Length, Case.Length) << Hex(Case.Bytes);
    }
  }
  // Names: an open group or a sub-identifier above 32 bits is refused.
  const std::string Open("\x2b\x86", 2);
  // The five octets after 2b carry 0x10 shifted left by 28 bits, which is 2 to the power of 32,
  // one more than a sub-identifier can hold.
  const std::string TooBig("\x2b\x90\x80\x80\x80\x00", 6);
  std::vector<uint32_t> SubIds;
  TBERReader OpenReader(reinterpret_cast<const uint8_t*>(Open.data()), Open.size());
  // The last octet, 86, has its top bit set and so promises another one that never comes.
  EXPECT_FALSE(OpenReader.ReadOID(Open.size(), SubIds));
  TBERReader BigReader(reinterpret_cast<const uint8_t*>(TooBig.data()), TooBig.size());
  EXPECT_FALSE(BigReader.ReadOID(TooBig.size(), SubIds));
}

} // namespace
} // namespace corvalin
