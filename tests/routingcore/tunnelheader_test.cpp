/*
 * Checks the tunnel header codec against a second, table-driven description of the wire layout.
 * The first test builds a header for each of the 65536 flag words, decodes it, encodes the result
 * and decodes that again, comparing lengths, flags and field positions with what Offsets computes.
 * The other tests pin down literal byte sequences and what the writer does with values it does not
 * store in full.
 */
#include "routingcore/tunnelheader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>

namespace corvalin
{
namespace
{

// Wire order and widths of the optional fields, written out independently of
// the codec.
struct TSlot
{
  uint16_t Bit;
  uint32_t Width;
};
// The order is that of the wire, not of the bit values: the 4-byte fields come first, then the
// 2-byte ones, then the single bytes. With all ten present the header ends at 4 + 16 + 8 + 2 = 30
// bytes, before padding.
constexpr TSlot WireOrder[] = {{0x1000, 4}, {0x2000, 4}, {0x4000, 4}, {0x8000, 4}, {0x100, 2},
                               {0x200, 2},  {0x400, 2},  {0x800, 2},  {0x40, 1},   {0x80, 1}};

// Offset of each present field, and the unpadded length.
std::map<uint16_t, uint32_t> Offsets(uint16_t Flags, uint32_t& End)
{
  std::map<uint16_t, uint32_t> at;
  // The fixed part is two bytes of payload length and two of flags, so the first optional field
  // starts at 4. For flags 0xA00 the field of 0x200 lands at 4, that of 0x800 at 6, and End
  // becomes 8.
  End = 4;
  for (const auto& s : WireOrder)
    if ((Flags & s.Bit) != 0)
    {
      at[s.Bit] = End;
      End += s.Width;
    }
  return at;
}

uint32_t LE32(const uint8_t* P)
{
  // Each byte is widened before the shift; a plain uint8_t would be promoted to signed int, and a
  // top byte of 0x80 or more would not fit after shifting by 24.
  return uint32_t(P[0]) | (uint32_t(P[1]) << 8) | (uint32_t(P[2]) << 16) | (uint32_t(P[3]) << 24);
}

TEST(TunnelHeader, EveryFlagWordDecodesReencodesAndAgreesWithTheLengthRoutine)
{
  // The counter is 32 bits wide because a uint16_t would wrap from 0xFFFF to 0 and the loop would
  // not end.
  for (uint32_t w = 0; w <= 0xFFFF; ++w)
  {
    const uint16_t flags = uint16_t(w);
    uint32_t end = 0;
    auto at = Offsets(flags, end);
    // Headers are padded to a multiple of four: 30 becomes 32, 13 becomes 16, and 8 stays 8.
    const uint32_t padded = (end + 3) & ~3u;

    uint8_t wire[40];
    // Steps of 7 give the 40 bytes distinct values, so a field read from a wrong offset cannot
    // match by accident. The first four are then replaced by length and flags.
    for (uint32_t i = 0; i < sizeof(wire); ++i)
      wire[i] = uint8_t(0xA0 + i * 7);
    wire[0] = uint8_t(w * 3);
    wire[1] = uint8_t(w >> 3);
    wire[2] = uint8_t(flags);
    wire[3] = uint8_t(flags >> 8);

    TTunnelHeader h;
    h.MessageType[0] = 0xEE; // left alone when absent
    h.MessageType[1] = 0xDD;
    const uint32_t len = ReadTunnelHeader(wire, h);
    ASSERT_EQ(len, padded) << w;
    ASSERT_EQ(GetTunnelHeaderLength(wire), len) << w;
    ASSERT_EQ(h.PayloadLength, uint32_t(wire[0] | (wire[1] << 8))) << w;
    ASSERT_EQ(h.Retransmittable, (flags & 0xC) != 0) << w;
    // The count check must come before the lookup: operator[] on the map would insert an absent
    // bit with offset 0, and later count calls would take the field as present.
    ASSERT_EQ(h.FlowID, at.count(0x1000) ? LE32(wire + at[0x1000]) : 0u) << w;
    ASSERT_EQ(h.Sequence, at.count(0x2000) ? LE32(wire + at[0x2000]) : 0u) << w;
    // The 4-byte field of 0x4000 holds the compressor byte at offset 0 and the uncompressed
    // length, low byte first, at offsets 2 and 3.
    ASSERT_EQ(h.CompressorByte, at.count(0x4000) ? wire[at[0x4000]] : 0) << w;
    ASSERT_EQ(h.UncompressedLength, at.count(0x4000) ? wire[at[0x4000] + 2] | (wire[at[0x4000] + 3] << 8) : 0)
        << w;
    ASSERT_EQ(h.Segment, at.count(0x200) ? uint32_t(wire[at[0x200]] | (wire[at[0x200] + 1] << 8)) : 0u) << w;
    ASSERT_EQ(h.MessageType[0], at.count(0x800) ? wire[at[0x800]] : 0xEE) << w;
    ASSERT_EQ(h.MessageType[1], at.count(0x800) ? wire[at[0x800] + 1] : 0xDD) << w;
    // One byte carries both slice values, the index in the low four bits and the count in the high
    // four. Without the field both read as 999, which four bits cannot hold.
    ASSERT_EQ(h.SliceIndex, at.count(0x40) ? uint32_t(wire[at[0x40]] & 0xF) : 999u) << w;
    ASSERT_EQ(h.SliceCount, at.count(0x40) ? uint32_t(wire[at[0x40]] >> 4) : 999u) << w;

    // Re-encoded: the same fields at their places, never 0x80, 0x8000 or the
    // undefined 0x20, and 0x4 brings 0x8 along.
    uint8_t out[40];
    // The known fill shows below which bytes the writer left untouched.
    std::memset(out, 0x55, sizeof(out));
    const uint32_t outLen = WriteTunnelHeader(h, out);
    // Flags 0xFFFF come back as 0x7F5F, and 0x0004 comes back as 0x000C.
    uint16_t expected = flags & ~uint16_t(0x80A0);
    if ((flags & 0x4) != 0)
      expected |= 0x8;
    const uint16_t outFlags = uint16_t(out[2] | (out[3] << 8));
    ASSERT_EQ(outFlags, expected) << w;
    ASSERT_EQ(GetTunnelHeaderFlags(h), expected) << w;
    ASSERT_EQ(outLen, GetTunnelHeaderLength(out)) << w;
    ASSERT_EQ(out[0], wire[0]) << w;
    ASSERT_EQ(out[1], wire[1]) << w;
    uint32_t outEnd = 0;
    // Positions are computed anew because a dropped field moves those behind it: for 0x8200 the
    // field of 0x200 is at 8 in the input but at 4 in the output.
    auto outAt = Offsets(outFlags, outEnd);
    for (uint16_t bit :
         {uint16_t(0x1000), uint16_t(0x2000), uint16_t(0x4000), uint16_t(0x200), uint16_t(0x800)})
    {
      const uint32_t width = bit == 0x200 || bit == 0x800 ? 2 : 4;
      ASSERT_TRUE(!at.count(bit) || std::memcmp(out + outAt[bit], wire + at[bit], width) == 0)
          << w << " " << bit;
    }
    ASSERT_TRUE(!at.count(0x40) || out[outAt[0x40]] == wire[at[0x40]]) << w;
    // The reserved 16-bit slots are skipped, not written.
    for (uint16_t bit : {uint16_t(0x100), uint16_t(0x400)})
      ASSERT_TRUE(!outAt.count(bit) || out[outAt[bit]] == 0x55) << w;

    // Decoding the writer's own output must give the same fields, although its flag word and
    // length can differ from the first input.
    TTunnelHeader again;
    ASSERT_EQ(ReadTunnelHeader(out, again), outLen) << w;
    ASSERT_EQ(again.FlowID, h.FlowID);
    ASSERT_EQ(again.Sequence, h.Sequence);
    ASSERT_EQ(again.Segment, h.Segment);
    ASSERT_EQ(again.SliceIndex, h.SliceIndex);
    ASSERT_EQ(again.SliceCount, h.SliceCount);
    ASSERT_EQ(again.IsControlCommand, h.IsControlCommand);
    ASSERT_EQ(again.IsBulkBonding, h.IsBulkBonding);
    ASSERT_EQ(again.ReservedFlag, h.ReservedFlag);
    ASSERT_EQ(again.HeaderCompressed, h.HeaderCompressed);
    ASSERT_EQ(again.Retransmittable, h.Retransmittable);
  }
}

TEST(TunnelHeader, LayoutCases)
{
  struct TCase
  {
    uint16_t Flags;
    uint32_t Length;
  };
  // Worked lengths: 0x1000, 0x2000 and 0x40 give 4 + 4 + 4 + 1 = 13, padded to 16; 0x80 alone
  // gives 5, padded to 8.
  const TCase cases[] = {
      {0, 4}, {0x1000 | 0x2000 | 0x40, 16}, {0x200 | 0x800, 8}, {0x100 | 0x200, 8}, {0x80, 8}, {0xFFFF, 32}};
  for (const auto& c : cases)
  {
    uint8_t wire[32] = {};
    wire[2] = uint8_t(c.Flags);
    wire[3] = uint8_t(c.Flags >> 8);
    TTunnelHeader h;
    EXPECT_EQ(ReadTunnelHeader(wire, h), c.Length) << c.Flags;
    EXPECT_EQ(GetTunnelHeaderLength(wire), c.Length) << c.Flags;
  }

  uint8_t wire[16] = {0, 0, 0x00, 0x0A, 0x34, 0x12, 0x03, 0x07}; // 0x200 | 0x800
  TTunnelHeader h;
  ReadTunnelHeader(wire, h);
  EXPECT_EQ(h.Segment, 0x1234u);
  EXPECT_EQ(h.MessageType[0], 3);
  EXPECT_EQ(h.MessageType[1], 7);

  // The two 0xFF bytes fill the slot of 0x100, which has to be stepped over for the segment to be
  // read as 12 from offset 6.
  uint8_t skip[16] = {0, 0, 0x00, 0x03, 0xFF, 0xFF, 0x0C, 0x00}; // 0x100 | 0x200
  ReadTunnelHeader(skip, h);
  EXPECT_EQ(h.Segment, 12u);

  uint8_t slice[16] = {0, 0, 0x40, 0x30, 1, 0, 0, 0, 2, 0, 0, 0, 0x31};
  ReadTunnelHeader(slice, h);
  EXPECT_EQ(h.FlowID, 1u);
  EXPECT_EQ(h.Sequence, 2u);
  EXPECT_EQ(h.SliceIndex, 1u);
  EXPECT_EQ(h.SliceCount, 3u);

  // The header object still holds flow 1 and slice 1 of 3 from the previous read, so this also
  // proves that absent fields are reset.
  uint8_t zero[4] = {0x10, 0x00, 0, 0};
  ReadTunnelHeader(zero, h);
  EXPECT_EQ(h.PayloadLength, 16u);
  EXPECT_EQ(h.FlowID, 0u);
  EXPECT_EQ(h.SliceIndex, 999u);
  EXPECT_EQ(h.SliceCount, 999u);
}

TEST(TunnelHeader, WriterIgnoresPadAndReservedCAndStoresTheLowPayloadBits)
{
  TTunnelHeader h;
  h.HasFlowID = true;
  h.FlowID = 0x01020304;
  // The value needs more than the 16 bits of the length field: 0x12345 is stored as 0x2345,
  // without spilling into the flags.
  h.PayloadLength = 0x12345;
  uint8_t plain[32];
  const uint32_t n = WriteTunnelHeader(h, plain);
  h.HasPadByte = true;
  h.HasReservedC = true;
  uint8_t out[32];
  EXPECT_EQ(WriteTunnelHeader(h, out), n);
  EXPECT_EQ(out[2] | (out[3] << 8), 0x1000);
  EXPECT_EQ(out[0] | (out[1] << 8), 0x2345);
  EXPECT_EQ(LE32(out + 4), 0x01020304u);
}

} // namespace
} // namespace corvalin
