/*
 * Checks the conversions between addresses and text, the comparisons and the arithmetic on a type
 * that holds either an IPv4 or an IPv6 address. Expected values come mostly from the V4 and V6
 * helpers, which parse with inet_pton, so the project's own parsers are not measured against
 * themselves. In the parsing tables a null expectation means that the input must be refused. IPv4
 * values, masks and ports are passed in network byte order.
 */
#include "foundation/ipaddress.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>

namespace corvalin
{

namespace
{

TIPv4orV6Address V6(const char* Text)
{
  TIPv4orV6Address A{};
  EXPECT_EQ(inet_pton(AF_INET6, Text, A.Bytes), 1) << Text;
  return A;
}

TIPv4orV6Address V4(const char* Text)
{
  // V stays in network order, as inet_pton writes it. IPv4ToAddress belongs to the code under
  // test, so comparisons built on V4 rely on it.
  uint32_t V = 0;
  EXPECT_EQ(inet_pton(AF_INET, Text, &V), 1) << Text;
  return IPv4ToAddress(V);
}

TEST(IPv4Text, ParsesOnlyFourDecimalOctets)
{
  // Leading zeros do not mean octal: "010" is 10. An octet above 255 or an empty one is refused.
  struct
  {
    const char* Text;
    const char* Expected; // nullptr: refused
  } Cases[] = {
      {"10.1.2.3", "10.1.2.3"},    {"0.0.0.0", "0.0.0.0"}, {"255.255.255.255", "255.255.255.255"},
      {"010.001.2.3", "10.1.2.3"}, {"10.1.2", nullptr},    {"10.1.2.3.4", nullptr},
      {"10.1.2.256", nullptr},     {"10..2.3", nullptr},   {"", nullptr},
      {"10.1.2.3.", nullptr},      {".10.1.2", nullptr},   {"a.b.c.d", nullptr},
      {"10.1.2.-3", nullptr},      {" 10.1.2.3", nullptr}, {"10.1.2.99999999999", nullptr},
  };
  for (const auto& C : Cases)
  {
    // The marker value shows that a refused text leaves the output alone.
    uint32_t V = 0xDEADBEEF;
    EXPECT_EQ(StrToIPv4(C.Text, V), C.Expected != nullptr) << C.Text;
    if (C.Expected)
    {
      EXPECT_EQ(IPv4ToAddress(V), V4(C.Expected)) << C.Text;
    }
    else
    {
      EXPECT_EQ(V, 0xDEADBEEFu) << C.Text;
    }
  }
  EXPECT_EQ(StrToIPv4Value("192.168.1.1"), htonl(0xC0A80101));
  EXPECT_EQ(StrToIPv4Value("nonsense"), 0u);
}

TEST(IPv6Text, ExpandsAndParsesTheDocumentedForms)
{
  // "::" may stand for a single group, as in "::2:3:4:5:6:7:8", but not for none: eight groups
  // followed by "::" are refused. So are a second "::" and a dotted IPv4 tail.
  struct
  {
    const char* Text;
    const char* Expected; // nullptr: refused
  } Cases[] = {
      {"::", "::"},
      {"1::", "1::"},
      {"::8", "::8"},
      {"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8"},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"fe80::1", "fe80::1"},
      {"FE80::ABCD", "fe80::abcd"},
      {"2001:db8::8:800:200c:417a", "2001:db8::8:800:200c:417a"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      // A single stray ':' at one end stands for a zero group.
      {":1:2:3:4:5:6:7", "0:1:2:3:4:5:6:7"},
      {"1:2:3", nullptr},
      {"1::2::3", nullptr},
      {"12345::", nullptr},
      {"", nullptr},
      {":::", nullptr},
      {"1:::2", nullptr},
      {"1:2:3:4:5:6:7:8:9", nullptr},
      {"1:2:3:4:5:6:7:8::", nullptr},
      {"g::", nullptr},
      {"::1.2.3.4", nullptr},
  };
  for (const auto& C : Cases)
  {
    TIPv4orV6Address A{};
    bool Ok = StrToIPv6(C.Text, A);
    EXPECT_EQ(Ok, C.Expected != nullptr) << C.Text;
    if (C.Expected)
    {
      EXPECT_EQ(A, V6(C.Expected)) << C.Text;
    }
    TIPv4orV6Address B{};
    EXPECT_EQ(TryStrToIPv6(C.Text, B), Ok) << C.Text;
  }
  // "1::" has one group, so seven zeros are filled in. Text without "::" comes back as it is even
  // when too short, and two "::" give an empty string.
  EXPECT_EQ(ExpandIPv6Str("1::"), "1:0:0:0:0:0:0:0");
  EXPECT_EQ(ExpandIPv6Str("::"), "0:0:0:0:0:0:0:0");
  EXPECT_EQ(ExpandIPv6Str("1:2"), "1:2");
  EXPECT_EQ(ExpandIPv6Str("1::2::3"), "");
}

TEST(IPv6Text, FailedParseLeavesOutputUntouched)
{
  // Starts from a nonzero address, because a zeroed one could not show whether a failed parse
  // clears its output.
  TIPv4orV6Address A = V6("fe80::1");
  EXPECT_FALSE(StrToIPv6("1:2:3", A));
  EXPECT_EQ(A, V6("fe80::1"));
  EXPECT_FALSE(StrToAddress("10.1.2", A));
  EXPECT_EQ(A, V6("fe80::1"));
}

TEST(IPv6Text, FormatsWithTheLongestZeroRun)
{
  // The longest run of zero groups is shortened, the first one on a tie: 0:0:1:0:0:2:0:0 becomes
  // "::1:0:0:2:0:0". A run of one is shortened too, and the all-zero address is written "::0".
  struct
  {
    const char* Address;
    const char* Text;
  } Cases[] = {
      {"::", "::0"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"fe80::1", "fe80::1"},
      {"2001:db8:0:0:8:800:200c:417a", "2001:db8::8:800:200c:417a"},
      {"1:0:2:3:4:5:6:7", "1::2:3:4:5:6:7"},
      {"1:0:0:2:0:0:0:0", "1:0:0:2::"},
      {"0:1:0:2:0:3:0:4", "::1:0:2:0:3:0:4"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      {"0:0:1:0:0:2:0:0", "::1:0:0:2:0:0"},
      {"ABCD:EF01::", "abcd:ef01::"},
      {"1:2:3:4:5:6:7:0", "1:2:3:4:5:6:7::"},
  };
  for (const auto& C : Cases)
  {
    TIPv4orV6Address A = V6(C.Address);
    EXPECT_EQ(IPv6ToStr(A), C.Text) << C.Address;
    EXPECT_EQ(IPv6PtrToStr(A), C.Text) << C.Address;
    EXPECT_EQ(IPv6ToShortStr(A), C.Text) << C.Address;
    // Every text we write reads back as the same address.
    TIPv4orV6Address Back{};
    EXPECT_TRUE(StrToIPv6(C.Text, Back)) << C.Text;
    EXPECT_EQ(Back, A) << C.Text;
  }
}

TEST(AddressText, FamilyFollowsTheFirstTwelveBytes)
{
  TIPv4orV6Address A{};
  ASSERT_TRUE(StrToAddress("10.0.0.1", A));
  EXPECT_TRUE(IsIPv4Address(A));
  EXPECT_EQ(A, V4("10.0.0.1"));
  EXPECT_EQ(AddressToStr(A), "10.0.0.1");

  ASSERT_TRUE(StrToAddress("::1", A));
  EXPECT_FALSE(IsIPv4Address(A));
  EXPECT_EQ(AddressToStr(A), "::1");

  ASSERT_TRUE(StrToAddress("::", A));
  EXPECT_TRUE(IsIPv4Address(A));
  EXPECT_EQ(AddressToStr(A), "0.0.0.0");

  ASSERT_TRUE(StrToAddress("fe80::1", A));
  EXPECT_FALSE(IsIPv4Address(A));
  EXPECT_EQ(AddressToStr(A), "fe80::1");
  EXPECT_FALSE(StrToAddress("", A));
}

TEST(AddressText, IPv4PortAndMACTexts)
{
  EXPECT_EQ(IPv4ToStr(htonl(0xC0A80101)), "192.168.1.1");
  EXPECT_EQ(IPv4ToShortStr(htonl(0x0A000001)), "10.0.0.1");
  EXPECT_EQ(IPv4ToStr(0), "0.0.0.0");
  EXPECT_EQ(IPv4ToStr(0xFFFFFFFF), "255.255.255.255");
  EXPECT_EQ(PortToStr(htons(8080)), "8080");
  EXPECT_EQ(PortToStr(0), "0");
  TMACAddress M{{0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}};
  EXPECT_EQ(MACToStr(M), "00:1A:2B:3C:4D:5E");
}

TEST(AddressCompare, EqualityZeroAndOrder)
{
  TIPv4orV6Address Zero{}, A = V6("fe80::1"), B = V6("fe80::2");
  EXPECT_TRUE(IsZeroAddress(Zero));
  EXPECT_TRUE(IsZeroAddressPtr(Zero));
  EXPECT_FALSE(IsZeroAddress(A));
  TIPv4orV6Address C = A;
  ClearAddress(C);
  EXPECT_TRUE(IsZeroAddressPtr(C));
  C = A;
  InitAddress(C);
  EXPECT_TRUE(IsZeroAddress(C));

  EXPECT_TRUE(AddressesEqual(A, V6("fe80::1")));
  EXPECT_FALSE(AddressesEqualPtr(A, B));
  EXPECT_EQ(CompareAddresses(A, B), -1);
  EXPECT_EQ(CompareAddresses(B, A), 1);
  EXPECT_EQ(CompareAddresses(A, A), 0);
  EXPECT_EQ(CompareAddresses(V4("10.0.0.2"), V4("10.0.0.10")), -1);
  EXPECT_EQ(CompareAddresses(V4("10.0.1.0"), V4("10.0.0.255")), 1);
  EXPECT_EQ(CompareAddressBytes(V4("10.0.1.0"), V4("10.0.0.255")), 1);
  EXPECT_TRUE(AddressLessOrEqual(A, A));
  EXPECT_TRUE(AddressLessOrEqual(A, B));
  EXPECT_FALSE(AddressLessOrEqual(B, A));
}

TEST(AddressArithmetic, MasksNetworksAndOffsets)
{
  EXPECT_EQ(AndAddress(V4("10.1.2.3"), V4("255.255.0.0")), V4("10.1.0.0"));
  EXPECT_TRUE(AddressInNetwork(V4("10.1.2.3"), V4("255.0.0.0"), V4("10.0.0.0")));
  EXPECT_FALSE(AddressInNetworkPtr(V4("11.1.2.3"), V4("255.0.0.0"), V4("10.0.0.0")));
  EXPECT_TRUE(AddressInNetworkPtr(V6("fd00::5"), V6("ffff:ffff::"), V6("fd00::")));

  EXPECT_EQ(IPv4AddOffset(StrToIPv4Value("10.0.0.255"), 1), StrToIPv4Value("10.0.1.0"));
  EXPECT_EQ(IPv4AddOffset(StrToIPv4Value("10.0.1.0"), -1), StrToIPv4Value("10.0.0.255"));
  EXPECT_EQ(IPv4AddOffset(StrToIPv4Value("255.255.255.255"), 2), StrToIPv4Value("0.0.0.1"));

  EXPECT_EQ(AddressAddOffset(V4("10.0.0.255"), 1), V4("10.0.1.0"));
  EXPECT_EQ(AddressAddOffset(V6("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"), 1), TIPv4orV6Address{});
  // The carry passes from the low 32 bits into the group above. The -1 on the next line adds
  // 0xFFFFFFFF, whereas IPv4AddOffset above steps back by one.
  EXPECT_EQ(AddressAddOffset(V6("fe80::ffff:ffff"), 1), V6("fe80::1:0:0"));
  EXPECT_EQ(AddressAddOffset(V6("fe80::"), -1), V6("fe80::ffff:ffff")); // offset read as unsigned

  TIPv4orV6Address D = SubtractAddresses(V6("fe80::105"), V6("fe80::100"));
  EXPECT_EQ(D, V6("::5"));
  uint32_t Count = 99;
  EXPECT_TRUE(AddressToOffset(D, Count));
  EXPECT_EQ(Count, 5u);
  // Bits above the low 32 make the conversion fail, and unlike the parsers it then overwrites its
  // output, with 0.
  EXPECT_FALSE(AddressToOffset(V6("1::5"), Count));
  EXPECT_EQ(Count, 0u);
  EXPECT_TRUE(AddressToOffset(V6("::1"), Count));
  EXPECT_EQ(Count, 1u);
  EXPECT_EQ(SubtractAddresses(V4("10.0.1.0"), V4("10.0.0.255")), V4("0.0.0.1"));
  // The borrow runs through the whole address: 1:0:0:0:0:0:0:0 less 1.
  EXPECT_EQ(SubtractAddresses(V6("fe81::"), V6("fe80::1")), V6("0:ffff:ffff:ffff:ffff:ffff:ffff:ffff"));
}

TEST(AddressArithmetic, PrefixLengths)
{
  EXPECT_EQ(IPv4MaskToPrefixLength(StrToIPv4Value("255.255.255.0")), 24);
  EXPECT_EQ(IPv4MaskToPrefixLength(StrToIPv4Value("255.255.255.255")), 32);
  EXPECT_EQ(IPv4MaskToPrefixLength(0), 0);
  EXPECT_EQ(IPv4MaskToPrefixLength(StrToIPv4Value("255.0.255.0")), 8); // stops at the first zero bit
  EXPECT_EQ(AddressMaskToPrefixLength(V6("ffff:ffff:ffff:ffff::")), 64);
  EXPECT_EQ(AddressMaskToPrefixLength(V4("255.255.255.0")), 24);
  EXPECT_EQ(AddressMaskToPrefixLength(V6("ffff:fff0::")), 28);
  EXPECT_EQ(MaskPtrToPrefixLength(V6("ffff:ffff:ffff:ffff::")), 64);
}

TEST(AddressArithmetic, LinkLocalFromMAC)
{
  // The MAC is split around ff:fe and bit 0x02 of its first byte is flipped: 0x52 becomes 0x50,
  // and 0x00 becomes 0x02, which shows as "21a" together with the next byte.
  struct
  {
    TMACAddress MAC;
    const char* Expected;
  } Cases[] = {
      {{{0x52, 0x54, 0x00, 0x12, 0x34, 0x56}}, "fe80::5054:ff:fe12:3456"},
      {{{0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}}, "fe80::21a:2bff:fe3c:4d5e"},
  };
  for (const auto& C : Cases)
  {
    // Not initialised here, so the function has to write all sixteen bytes, the zero ones too.
    TIPv4orV6Address A;
    MACToLinkLocalIPv6(A, C.MAC);
    EXPECT_EQ(IPv6ToStr(A), C.Expected);
  }
}

} // namespace

} // namespace corvalin
