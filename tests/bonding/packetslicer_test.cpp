/*
 * Checks how one packet is cut into equal slices with optional parity, and that lost slices can be
 * rebuilt. The slice plan is tested alone first. The tests of the slices themselves go through
 * Slice(), which runs the slicer, reads the tunnel header of each piece back from the output and
 * keeps those headers beside the raw bytes, so they judge what a receiver would read. Single
 * parity is checked with XorBlocks and double parity with TRSCoder, both on the slicer's own
 * output.
 */
#include "bonding/packetslicer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace corvalin
{
namespace
{

using TBytes = std::vector<uint8_t>;

// A packet descriptor with its data in a vector (the slicer reads L3 and
// Size only).
struct TTestPacket
{
  // The descriptor points into this object's own vector, so pass it by reference: a copy's L3
  // would still point at the source's bytes.
  explicit TTestPacket(uint32_t Size) : Bytes(Size)
  {
    // The I / 256 term keeps the pattern from repeating every 256 bytes: byte 0 is 0, byte 256 is
    // 1.
    for (uint32_t I = 0; I < Size; ++I)
      Bytes[I] = uint8_t(I * 13 + I / 256);
    std::memset(&Packet, 0, sizeof Packet);
    Packet.L3 = Bytes.data();
    Packet.Size = Size;
  }
  TBytes Bytes;
  TPacketBuffer Packet;
};

TTunnelHeader DataHeader(bool Compressed)
{
  TTunnelHeader H;
  H.HasFlowID = true;
  H.FlowID = 77;
  H.HasSequence = true;
  H.Sequence = 5;
  if (Compressed)
  {
    // The low nibble starts at 0; the slicer puts the filler length there.
    H.HasCompression = true;
    H.CompressorByte = 0x10;
    H.UncompressedLength = 3000;
  }
  return H;
}

// Count is the number of data slices. Parity pieces follow them in Output, so Slice(Count) is the
// first parity block. One HeaderLength serves all pieces, which holds only while their headers are
// equally long.
struct TSliced
{
  uint32_t Count, PieceLength, HeaderLength;
  TBytes Output;
  std::vector<TTunnelHeader> Headers;
  uint8_t* Slice(uint32_t I) { return Output.data() + I * PieceLength + HeaderLength; }
};

TSliced Slice(const TTestPacket& P, TTunnelHeader& H, uint32_t Count, uint32_t Parity)
{
  TPacketSlicers Slicer;
  TSliced S{Count, 0, 0, TBytes(70000, 0xAA), {}};
  // S.Count goes in as the wish and comes back as the number used, which the loop below depends
  // on. A fatal ASSERT cannot stand in a function that returns a value.
  EXPECT_TRUE(Slicer.SlicePacket(P.Packet, H, S.Count, Parity, S.Output.data(), uint32_t(S.Output.size()),
                                 S.PieceLength));
  for (uint32_t I = 0; I < S.Count + Parity; ++I)
  {
    TTunnelHeader Read;
    S.HeaderLength = ReadTunnelHeader(S.Output.data() + I * S.PieceLength, Read);
    S.Headers.push_back(Read);
  }
  return S;
}

TEST(SlicePlanTest, SliceLengthsAndCounts)
{
  struct TCase
  {
    uint32_t Bytes, Count, SliceCount, SliceLength, Last;
  } Cases[] = {
      {1000, 3, 3, 336, 328},
      {1400, 2, 2, 700, 700},
      {1400, 14, 14, 100, 100},
      // Short packets in many slices: the count drops until the last slice
      // keeps a byte (80 bytes in 13 once gave a last slice of -8).
      {80, 13, 10, 8, 8},
      {8, 3, 2, 4, 4},
      {4, 5, 1, 4, 4},
      {81, 13, 11, 8, 1},
  };
  // The share per slice is rounded up to a multiple of 4, and only as many slices are used as the
  // bytes then reach: 81 bytes in 13 give 7, rounded to 8, hence 11 slices with 1 byte in the
  // last.
  for (const auto& C : Cases)
  {
    TSliceLayout L;
    ASSERT_TRUE(PlanSlices(C.Bytes, C.Count, L)) << C.Bytes << "/" << C.Count;
    EXPECT_EQ(L.SliceCount, C.SliceCount) << C.Bytes << "/" << C.Count;
    EXPECT_EQ(L.SliceLength, C.SliceLength) << C.Bytes << "/" << C.Count;
    EXPECT_EQ(L.LastLength, C.Last) << C.Bytes << "/" << C.Count;
  }
  // Every size and count leaves all slices 1 .. length bytes long.
  for (uint32_t Bytes = 1; Bytes < 300; ++Bytes)
    for (uint32_t Count = 2; Count <= MaxDataSlices; ++Count)
    {
      TSliceLayout L;
      ASSERT_TRUE(PlanSlices(Bytes, Count, L));
      ASSERT_GE(L.LastLength, 1u);
      ASSERT_LE(L.LastLength, L.SliceLength);
      ASSERT_EQ((L.SliceCount - 1) * L.SliceLength + L.LastLength, Bytes);
      ASSERT_EQ(L.SliceLength % 4, 0u);
    }
  TSliceLayout L;
  EXPECT_FALSE(PlanSlices(0, 3, L));
  EXPECT_FALSE(PlanSlices(40000, 2, L));
}

TEST(PacketSlicerTest, ThreeSlicesWithFillerAndPadNibble)
{
  TTestPacket P(1000);
  TTunnelHeader H = DataHeader(true);
  TSliced S = Slice(P, H, 3, 0);
  ASSERT_EQ(S.Count, 3u);
  EXPECT_EQ(S.PieceLength, S.HeaderLength + 336);
  // Two slices of 336 leave 328 bytes for the third, so 8 filler bytes are needed and 0x10 becomes
  // 0x18. The slicer changes the caller's header as well.
  EXPECT_EQ(H.CompressorByte, 0x18);
  for (uint32_t I = 0; I < 3; ++I)
  {
    EXPECT_EQ(S.Headers[I].SliceIndex, I);
    EXPECT_EQ(S.Headers[I].SliceCount, 3u);
    // Even the last header says 336; only the nibble tells that 8 of those bytes are filler.
    EXPECT_EQ(S.Headers[I].PayloadLength, 336u);
    EXPECT_EQ(S.Headers[I].CompressorByte, 0x18);
    EXPECT_EQ(S.Headers[I].FlowID, 77u);
  }
  EXPECT_EQ(0, std::memcmp(S.Slice(0), P.Bytes.data(), 336));
  EXPECT_EQ(0, std::memcmp(S.Slice(2), P.Bytes.data() + 672, 328));
  EXPECT_EQ(TBytes(S.Slice(2) + 328, S.Slice(2) + 336), TBytes(8, SliceFiller));
}

TEST(PacketSlicerTest, XorParityRebuildsAnyOneSlice)
{
  TTestPacket P(1400);
  TTunnelHeader H = DataHeader(false);
  TSliced S = Slice(P, H, 2, 1);
  ASSERT_EQ(S.Count, 2u);
  EXPECT_EQ(S.Headers[2].SliceIndex, 2u);
  // Lost = 2 drops the parity itself: the XOR of both data slices must give it back.
  for (uint32_t Lost = 0; Lost < 3; ++Lost)
  {
    const uint8_t* Others[2];
    uint32_t K = 0;
    for (uint32_t I = 0; I < 3; ++I)
      if (I != Lost)
        Others[K++] = S.Slice(I);
    TBytes Rebuilt(700);
    XorBlocks(Rebuilt.data(), Others, 2, 700);
    EXPECT_EQ(0, std::memcmp(Rebuilt.data(), S.Slice(Lost), 700)) << Lost;
  }
}

// 14 data slices with P and Q: indexes 14 and 15 are on the wire, and any
// two lost slices come back.
TEST(PacketSlicerTest, PQParityOfEverySliceCount)
{
  // 1400 bytes divide evenly into slices of 700, 280 and 100 bytes, so the count is never reduced
  // here.
  for (uint32_t Count : {2u, 5u, 14u})
  {
    TTestPacket P(1400);
    TTunnelHeader H = DataHeader(false);
    TSliced S = Slice(P, H, Count, 2);
    ASSERT_EQ(S.Count, Count);
    EXPECT_EQ(S.Headers[Count].SliceIndex, Count);
    EXPECT_EQ(S.Headers[Count + 1].SliceIndex, Count + 1);
    const uint32_t D = S.Headers[0].PayloadLength;
    std::vector<TBytes> Original;
    for (uint32_t I = 0; I < Count + 2; ++I)
      Original.emplace_back(S.Slice(I), S.Slice(I) + D);
    TRSCoder Coder;
    Coder.SetBlockCount(int32_t(Count + 2));
    Coder.SetBlockSize(int32_t(D));
    for (uint32_t I = 0; I < Count + 2; ++I)
      Coder.SetBlock(int32_t(I), S.Slice(I));
    // The pairs include P and Q themselves, 120 pairs for 14 data slices. Recovery writes into
    // Output in place, so the next pair starts from a full set again.
    for (uint32_t X = 0; X < Count + 2; ++X)
      for (uint32_t Y = X + 1; Y < Count + 2; ++Y)
      {
        std::memset(S.Slice(X), 0, D);
        std::memset(S.Slice(Y), 0, D);
        ASSERT_TRUE(Coder.Recover(int32_t(X), int32_t(Y)));
        ASSERT_EQ(TBytes(S.Slice(X), S.Slice(X) + D), Original[X]) << Count << " " << X << " " << Y;
        ASSERT_EQ(TBytes(S.Slice(Y), S.Slice(Y) + D), Original[Y]) << Count << " " << X << " " << Y;
      }
  }
}

TEST(PacketSlicerTest, RefusesWhatItCannotSlice)
{
  TPacketSlicers Slicer;
  TTestPacket P(1400);
  TBytes Out(2000);
  struct TCase
  {
    uint32_t Count, Parity, Capacity;
  } Cases[] = {{1, 0, 2000}, {15, 0, 2000}, {2, 3, 2000}, {2, 1, 1500}};
  // One slice is too few and 15 are too many. The last case needs three pieces of more than 700
  // bytes, over 2100 in all, and is given 1500.
  for (const auto& C : Cases)
  {
    TTunnelHeader H = DataHeader(false);
    uint32_t Count = C.Count, Length = 0;
    EXPECT_FALSE(Slicer.SlicePacket(P.Packet, H, Count, C.Parity, Out.data(), C.Capacity, Length))
        << C.Count << " " << C.Parity << " " << C.Capacity;
  }
}

} // namespace
} // namespace corvalin
