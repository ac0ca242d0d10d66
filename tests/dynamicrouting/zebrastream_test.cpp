/*
 * Checks the message buffer that protocol messages are written to and read from, together with the
 * helpers for prefix sizes, flags and route type names. Writes append at the end, while reads move
 * a position forward and set an overrun mark when the data runs out. The stream tests fill a
 * buffer with Assign or the write calls and then check results, contents, position or mark.
 */
#include "dynamicrouting/zebraprotocol.h"
#include "dynamicrouting/zebraroutetypes.h"
#include "dynamicrouting/zebrastream.h"
#include "foundation/ipaddress.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace corvalin
{
namespace
{

std::vector<uint8_t> Bytes(const TZebraStream& Stream)
{
  return std::vector<uint8_t>(Stream.Data(), Stream.Data() + Stream.Size());
}

// A message of Size bytes (header included) whose bytes count up from 0.
TZebraStream CountingMessage(size_t Size)
{
  // The bytes 0 and 1 stand where a header has its length, so these messages suit tests of
  // position and size, not of the length field.
  std::vector<uint8_t> Data(Size);
  for (size_t i = 0; i < Size; ++i)
    Data[i] = uint8_t(i);
  TZebraStream Stream;
  Stream.Assign(Data.data(), Data.size());
  return Stream;
}

TEST(ZebraStream, HeaderAndFieldsAreBigEndianAndTheLengthIsPutInLast)
{
  TZebraStream Stream;
  Stream.WriteHeader(zcRouterIDUpdate);
  Stream.WriteByte(0xAB);
  Stream.WriteWord(0x1234);
  Stream.WriteLong(0x89ABCDEF);
  Stream.WriteQuad(0x0102030405060708ull);
  const uint8_t Raw[] = {9, 8};
  EXPECT_TRUE(Stream.WriteBytes(Raw, 2));
  // The length is known only once the body is written: 8 header bytes plus 1, 2, 4, 8 and 2 make
  // 25.
  ASSERT_TRUE(Stream.FinishMessage());
  const std::vector<uint8_t> Expected = {0,    25,   255, 3, 0, 0, 0, 22, 0xAB, 0x12, 0x34, 0x89, 0xAB,
                                         0xCD, 0xEF, 1,   2, 3, 4, 5, 6,  7,    8,    9,    8};
  EXPECT_EQ(Expected, Bytes(Stream));

  ASSERT_TRUE(Stream.SetPosition(8));
  EXPECT_EQ(0xAB, Stream.ReadByte());
  EXPECT_EQ(0x1234, Stream.ReadWord());
  EXPECT_EQ(0x89ABCDEFu, Stream.ReadLong());
  EXPECT_FALSE(Stream.Overrun());
}

TEST(ZebraStream, ValueBytesWriteTheLeadingBytesOfANetworkOrderAddress)
{
  const uint32_t Prefix = StrToIPv4Value("10.20.30.40");
  TZebraStream Stream;
  EXPECT_TRUE(Stream.WriteValueBytes(Prefix, 3));
  EXPECT_TRUE(Stream.WriteValueBytes(Prefix, 0));
  // An IPv4 value has 4 bytes, so 5 is refused and, as the comparison below shows, nothing is
  // written.
  EXPECT_FALSE(Stream.WriteValueBytes(Prefix, 5));
  EXPECT_EQ((std::vector<uint8_t>{10, 20, 30}), Bytes(Stream));
}

TEST(ZebraStream, AddressReadsClearTheAddressAndReportShortOrOversizedReads)
{
  const uint8_t Prefix[] = {10, 1, 2, 99, 99};
  TZebraStream Stream;
  Stream.Assign(Prefix, 3);
  uint8_t Address[4] = {7, 7, 7, 7};
  EXPECT_TRUE(Stream.ReadIPv4Bytes(Address, 3));
  // The 7 in the last byte has to become 0, or an old address would show through behind a short
  // prefix.
  EXPECT_EQ((std::vector<uint8_t>{10, 1, 2, 0}), std::vector<uint8_t>(Address, Address + 4));

  Stream.Assign(Prefix, 2);
  EXPECT_FALSE(Stream.ReadIPv4Bytes(Address, 3));
  EXPECT_TRUE(Stream.Overrun());

  // A prefix length beyond the family never writes past the destination.
  Stream.Assign(Prefix, 5);
  EXPECT_FALSE(Stream.ReadIPv4Bytes(Address, 5));
  EXPECT_EQ(0u, Stream.Position());
  uint8_t V6[16];
  // The fill pattern makes sure that the zeros checked below were written by the read.
  std::memset(V6, 0xEE, sizeof V6);
  Stream.Assign(Prefix, 5);
  EXPECT_TRUE(Stream.ReadIPv6Bytes(V6, 5));
  EXPECT_EQ(0, V6[5]);
  EXPECT_EQ(0, V6[15]);
  EXPECT_FALSE(Stream.ReadIPv6Bytes(V6, 17));
}

TEST(ZebraStream, ReadsPastTheEndYieldZeroAndMarkTheOverrun)
{
  TZebraStream Stream = CountingMessage(10);
  ASSERT_TRUE(Stream.SetPosition(8));
  // Two bytes are left and four are wanted: the result is 0, not the partial 0x0809, and the
  // position goes to the end.
  EXPECT_EQ(0u, Stream.ReadLong());
  EXPECT_TRUE(Stream.Overrun());
  EXPECT_EQ(10u, Stream.Position());
  EXPECT_EQ(0, Stream.ReadByte());
  Stream.Clear();
  EXPECT_FALSE(Stream.Overrun());
  EXPECT_FALSE(Stream.SetPosition(1));
}

TEST(ZebraStream, SkipHeaderOnlyFromTheStartOfAMessageWithABody)
{
  TZebraStream Stream = CountingMessage(8);
  EXPECT_FALSE(Stream.SkipHeader());
  EXPECT_EQ(0u, Stream.Position());

  Stream = CountingMessage(9);
  EXPECT_TRUE(Stream.SkipHeader());
  EXPECT_EQ(8u, Stream.Position());
  EXPECT_FALSE(Stream.SkipHeader());
}

TEST(ZebraStream, SkipBytesNeedsAByteBehindTheSkippedOnes)
{
  struct TCase
  {
    size_t Position;
    int32_t Count;
    bool Skips;
  };
  // With 36 bytes, 19 + 16 = 35 leaves one byte to read, but 20 + 16 = 36 leaves none and is
  // refused with the position unchanged.
  const TCase Cases[] = {{20, 16, false}, {19, 16, true}, {0, 35, true}, {0, 36, false}, {5, -1, false}};
  for (const TCase& Case : Cases)
  {
    TZebraStream Stream = CountingMessage(36);
    ASSERT_TRUE(Stream.SetPosition(Case.Position));
    EXPECT_EQ(Case.Skips, Stream.SkipBytes(Case.Count)) << Case.Position << " + " << Case.Count;
    EXPECT_EQ(Case.Skips ? Case.Position + size_t(Case.Count) : Case.Position, Stream.Position());
  }
}

TEST(ZebraStream, PrefixByteCountsAndFlags)
{
  const std::pair<int32_t, int32_t> Cases[] = {{0, 0}, {1, 1}, {8, 1}, {9, 2}, {24, 3}, {32, 4}, {128, 16}};
  for (const auto& [Length, Count] : Cases)
    EXPECT_EQ(Count, PrefixByteCount(Length)) << Length;
  EXPECT_TRUE(CheckFlag(0x0D, ZebraMessageDistance));
  EXPECT_FALSE(CheckFlag(0x0D, ZebraMessageInterfaceIndex));
  // 0x0D is binary 1101; the interface index flag is the missing bit 0x02, so setting it gives
  // 0x0F.
  EXPECT_EQ(0x0Fu, SetFlag(0x0D, ZebraMessageInterfaceIndex));
}

TEST(ZebraRouteTypes, NamesInsideAndOutsideTheRange)
{
  EXPECT_EQ("SYSTEM", GetZebraRouteTypeName(0));
  EXPECT_EQ("CORVALIN", GetZebraRouteTypeName(3));
  EXPECT_EQ("OSPF6", GetZebraRouteTypeName(7));
  EXPECT_EQ("BGP", GetZebraRouteTypeName(9));
  EXPECT_EQ("MAX", GetZebraRouteTypeName(15));
  // 15 is the last number with a name. Outside the range the number itself is shown, and the
  // bracketed form then has no brackets.
  EXPECT_EQ("ROUTETYPE_UNKNOWN(16)", GetZebraRouteTypeName(16));
  EXPECT_EQ("ROUTETYPE_UNKNOWN(-1)", GetZebraRouteTypeName(-1));
  EXPECT_EQ("[CORVALIN]", GetBracketedZebraRouteTypeName(3));
  EXPECT_EQ("[SYSTEM]", GetBracketedZebraRouteTypeName(0));
  EXPECT_EQ("ROUTETYPE_UNKNOWN(20)", GetBracketedZebraRouteTypeName(20));
}

} // namespace
} // namespace corvalin
