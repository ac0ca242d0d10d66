/*
 * Checks the checksum routine against a slow reference that sums big-endian words one by one, over
 * many lengths, alignments and start sums, and against a header with a known result. The second
 * half builds small IPv4 packets with stale checksums, lets UpdatePacketChecksums or TCPChecksum
 * fill them in, and verifies them with the same reference. A range that includes its correct
 * checksum sums to 0xFFFF, so the reference returns 0 for it.
 */
#include "foundation/internetchecksum.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace corvalin
{

namespace
{

// RFC 1071 the slow way: big-endian 16-bit words, result in network order.
uint16_t ReferenceChecksum(const uint8_t* P, size_t Length, uint32_t Start = 0)
{
  // Bytes 01 02 03 give 0x0102 + 0x0300 = 0x0402, and the complement is 0xFBFD. Carries gather in
  // the upper half of the 32 bits, which is wide enough for the lengths used here, about 4500
  // words of at most 0xFFFF.
  uint32_t Sum = Start;
  for (size_t I = 0; I + 1 < Length; I += 2)
    Sum += uint32_t(P[I]) << 8 | P[I + 1];
  if (Length & 1)
    Sum += uint32_t(P[Length - 1]) << 8;
  // One pass may carry again: 0x1FFFF becomes 0x10000 and then 1.
  while (Sum >> 16)
    Sum = (Sum & 0xFFFF) + (Sum >> 16);
  return htons(static_cast<uint16_t>(~Sum));
}

TEST(InternetChecksum, MatchesTheReferenceForEveryLengthAndAlignment)
{
  std::mt19937 Random(7);
  std::vector<uint8_t> Data(300);
  for (auto& B : Data)
    B = static_cast<uint8_t>(Random());
  // Eight offsets cover the alignments of a 64-bit load. Lengths go up one by one to 16 and then
  // in growing steps.
  for (size_t Offset = 0; Offset < 8; Offset++)
    for (size_t Length = 0; Length + Offset <= Data.size(); Length += 1 + Length / 16)
      ASSERT_EQ(InternetChecksum(Data.data() + Offset, static_cast<int32_t>(Length), 0),
                ReferenceChecksum(Data.data() + Offset, Length))
          << "offset " << Offset << " length " << Length;
  // All ones: the sum carries on every word.
  std::vector<uint8_t> Ones(77, 0xFF);
  EXPECT_EQ(InternetChecksum(Ones.data(), 77, 0), ReferenceChecksum(Ones.data(), 77));
}

// A start sum is added in memory order: folded to 16 bits it is the
// byte-swapped form of the reference's big-endian start.
uint32_t ReferenceStart(uint64_t StartSum)
{
  // 0x1FFFE folds to 0xFFFE + 1 = 0xFFFF. A start of 1 becomes 0x0100 on a little-endian host,
  // since its set byte is the first of the word in memory.
  unsigned __int128 Sum = StartSum;
  while (Sum >> 16)
    Sum = (Sum & 0xFFFF) + (Sum >> 16);
  return ntohs(static_cast<uint16_t>(Sum));
}

TEST(InternetChecksum, MatchesTheReferenceWithStartSumsOverLongAndUnalignedData)
{
  std::mt19937_64 Random(11);
  // Room for the longest length, 9001, at the highest offset, 7.
  std::vector<uint8_t> Data(9100);
  for (auto& B : Data)
    B = static_cast<uint8_t>(Random());
  std::vector<uint8_t> Ones(9100, 0xFF);
  // Around every step of the bulk loop and its tail, the sizes packets have,
  // and jumbo frames; the starts of a pseudo header and the extremes.
  std::vector<size_t> Lengths;
  for (size_t Length = 0; Length <= 130; ++Length)
    Lengths.push_back(Length);
  for (size_t Length : {575, 576, 577, 1279, 1280, 1499, 1500, 1501, 1514, 8999, 9000, 9001})
    Lengths.push_back(Length);
  for (int I = 0; I < 40; ++I)
    Lengths.push_back(Random() % 9001);
  // Starts near UINT64_MAX overflow 64 bits once enough data is added, so a lost end carry would
  // show up.
  const uint64_t Starts[] = {0,         1, 0xFFFF, 0x1FFFE, 0xFFFFFFFF, 0x8000000000000000, UINT64_MAX - 1,
                             UINT64_MAX};
  for (const auto* Buffer : {&Data, &Ones})
    for (size_t Offset = 0; Offset < 8; Offset++)
      for (size_t Length : Lengths)
        for (uint64_t Start : Starts)
        {
          const uint8_t* P = Buffer->data() + Offset;
          ASSERT_EQ(InternetChecksum(P, static_cast<int32_t>(Length), Start),
                    ReferenceChecksum(P, Length, ReferenceStart(Start)))
              << "offset " << Offset << " length " << Length << " start " << Start
              << (Buffer == &Ones ? " all ones" : "");
        }
  uint8_t B[4] = {1, 2, 3, 4};
  EXPECT_EQ(InternetChecksum(B, -5, 0), InternetChecksum(B, 0, 0)) << "a negative length reads nothing";
}

TEST(InternetChecksum, KnownIPv4Header)
{
  // The checksum field, bytes 10 and 11, is zero here as the calculation requires. The result is
  // compared byte by byte in memory, which works for either host byte order.
  uint8_t Header[] = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                      0x00, 0x00, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
  uint16_t Sum = InternetChecksum(Header, sizeof Header, 0);
  uint8_t Stored[2];
  std::memcpy(Stored, &Sum, 2);
  EXPECT_EQ(Stored[0], 0xb8);
  EXPECT_EQ(Stored[1], 0x61);
}

TEST(InternetChecksum, RoutineCanBeReplaced)
{
  auto Fake = [](const void*, int32_t, uint64_t) -> uint16_t { return 0x1234; };
  SetInternetChecksumRoutine(Fake);
  uint8_t B[4] = {};
  EXPECT_EQ(InternetChecksum(B, 4, 0), 0x1234);
  // Null selects the portable routine again; without this, later tests in the same process would
  // get 0x1234.
  SetInternetChecksumRoutine(nullptr);
  EXPECT_EQ(GetInternetChecksumRoutine(), &PortableInternetChecksum);
}

struct TPacketBuilder
{
  std::vector<uint8_t> Bytes;

  TPacketBuilder(uint8_t Protocol, size_t PayloadLength)
  {
    size_t L4 = Protocol == IPPROTO_TCP ? 20 : 8;
    Bytes.assign(20 + L4 + PayloadLength, 0);
    Bytes[0] = 0x45;
    uint16_t Total = htons(static_cast<uint16_t>(Bytes.size()));
    std::memcpy(&Bytes[2], &Total, 2);
    Bytes[8] = 64;
    Bytes[9] = Protocol;
    const uint8_t Src[4] = {10, 0, 0, 1}, Dst[4] = {192, 168, 7, 200};
    std::memcpy(&Bytes[12], Src, 4);
    std::memcpy(&Bytes[16], Dst, 4);
    // Fills the transport header and the payload alike, so the header fields below must be written
    // after it.
    for (size_t I = 20; I < Bytes.size(); I++)
      Bytes[I] = static_cast<uint8_t>(I * 37);
    if (Protocol == IPPROTO_TCP)
      Bytes[20 + 12] = 0x50;
    else
    {
      uint16_t L = htons(static_cast<uint16_t>(8 + PayloadLength));
      std::memcpy(&Bytes[20 + 4], &L, 2);
    }
    Bytes[10] = Bytes[11] = 0xAA; // stale checksums
    // The checksum lies at offset 16 in a TCP header and at offset 6 in a UDP header.
    Bytes[20 + (Protocol == IPPROTO_TCP ? 16 : 6)] = 0xAA;
  }

  // A correct checksum makes the sum over pseudo header and segment 0xFFFF.
  bool TransportVerifies() const
  {
    // Source and destination address, a zero, the protocol and the segment length make 12 bytes.
    // That is even, so the segment's words keep their pairing.
    std::vector<uint8_t> Pseudo(Bytes.begin() + 12, Bytes.begin() + 20);
    Pseudo.push_back(0);
    Pseudo.push_back(Bytes[9]);
    uint16_t L = htons(static_cast<uint16_t>(Bytes.size() - 20));
    Pseudo.insert(Pseudo.end(), reinterpret_cast<uint8_t*>(&L), reinterpret_cast<uint8_t*>(&L) + 2);
    Pseudo.insert(Pseudo.end(), Bytes.begin() + 20, Bytes.end());
    return ReferenceChecksum(Pseudo.data(), Pseudo.size()) == 0;
  }
};

TEST(PacketChecksums, TCPAndUDPVerifyAfterUpdate)
{
  // Odd payloads (1, 13, 1001) exercise the padded last byte, and 0 leaves the bare transport
  // header.
  for (uint8_t Protocol : {uint8_t(IPPROTO_TCP), uint8_t(IPPROTO_UDP)})
    for (size_t Payload : {0, 1, 13, 64, 1001})
    {
      TPacketBuilder P(Protocol, Payload);
      EXPECT_FALSE(P.TransportVerifies());
      UpdatePacketChecksums(P.Bytes.data(), true, true);
      EXPECT_EQ(ReferenceChecksum(P.Bytes.data(), 20), 0) << "header";
      EXPECT_TRUE(P.TransportVerifies()) << int(Protocol) << " payload " << Payload;
    }
}

TEST(PacketChecksums, FlagsSelectWhatIsRecomputed)
{
  TPacketBuilder P(IPPROTO_UDP, 10);
  UpdatePacketChecksums(P.Bytes.data(), true, false);
  EXPECT_EQ(ReferenceChecksum(P.Bytes.data(), 20), 0);
  EXPECT_FALSE(P.TransportVerifies());

  TPacketBuilder Q(IPPROTO_TCP, 10);
  UpdatePacketChecksums(Q.Bytes.data(), false, true);
  EXPECT_EQ(Q.Bytes[10], 0xAA);
  EXPECT_TRUE(Q.TransportVerifies());
}

TEST(PacketChecksums, IPv6AndOtherProtocolsAreLeftAlone)
{
  TPacketBuilder P(IPPROTO_TCP, 30);
  P.Bytes[0] = 0x60;
  std::vector<uint8_t> Before = P.Bytes;
  UpdatePacketChecksums(P.Bytes.data(), true, true);
  EXPECT_EQ(P.Bytes, Before);

  TPacketBuilder G(IPPROTO_UDP, 30);
  G.Bytes[9] = 47; // GRE
  UpdatePacketChecksums(G.Bytes.data(), false, true);
  // Byte 26 is where a UDP checksum would be; it keeps the builder's 0xAA.
  EXPECT_EQ(G.Bytes[26], 0xAA);
}

TEST(PacketChecksums, TCPChecksumOverPseudoHeader)
{
  TPacketBuilder P(IPPROTO_TCP, 21);
  uint8_t* Segment = P.Bytes.data() + 20;
  // The old checksum must be zeroed before the sum, or it would be counted in. The addresses are
  // copied as they lie in the packet, in network order.
  Segment[16] = Segment[17] = 0;
  uint32_t Src, Dst;
  std::memcpy(&Src, &P.Bytes[12], 4);
  std::memcpy(&Dst, &P.Bytes[16], 4);
  uint16_t Sum = TCPChecksum(Segment, static_cast<int32_t>(P.Bytes.size() - 20), Src, Dst);
  std::memcpy(Segment + 16, &Sum, 2);
  EXPECT_TRUE(P.TransportVerifies());
}

} // namespace

} // namespace corvalin
