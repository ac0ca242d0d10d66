/*
 * Sends packets through a header compressor and its counterpart, each with its own context, and
 * compares what comes out byte for byte. The first packet of a flow travels whole and starts both
 * contexts; later ones can replace their headers with a short form built on what the contexts
 * remember. Both ends therefore have to see the same packets in the same order, including those
 * that stay uncompressed. The work is done in place, in a buffer with room ahead of the packet.
 * Damaged short headers must be refused without a change to the context.
 */
#include "bonding/ipv4headercompression.h"
#include "foundation/internetchecksum.h"
#include "tests/routingcore/testpackets.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace corvalin
{
namespace
{

using test::Cat;
using test::PutBE16;
using TBytes = std::vector<uint8_t>;

// Room ahead of the packet. Restoring makes the header longer again toward the front of the buffer
// and has to end at this offset.
constexpr uint32_t L3At = 80;

void PutBE32(TBytes& P, size_t At, uint32_t V)
{
  PutBE16(P, At, uint16_t(V >> 16));
  PutBE16(P, At + 2, uint16_t(V));
}

// Ports 1000 -> 80, options a multiple of 4 bytes.
TBytes TCPHeader(uint8_t Flags, const TBytes& Options)
{
  TBytes T(20, 0);
  PutBE16(T, 0, 1000);
  PutBE16(T, 2, 80);
  // The header length in 32-bit words sits in the upper four bits: 16 bytes of options give 5 + 4
  // = 9, stored as 0x90.
  T[12] = uint8_t((5 + Options.size() / 4) << 4);
  T[13] = Flags;
  T.insert(T.end(), Options.begin(), Options.end());
  return T;
}

// A TCP/IPv4 packet with payload, DF set and valid checksums.
TBytes TCPPacket(uint32_t Seq, uint32_t Ack, uint16_t Id, std::vector<uint8_t> Options = {},
                 uint8_t Flags = 0x10, size_t Payload = 30)
{
  // The IPv4 header is 20 bytes long, so TCP begins at 20: sequence number at 24, acknowledgment
  // at 28, window at 34.
  TBytes P =
      Cat({test::IPv4(6, "10.0.0.1", "10.0.0.2", Cat({TCPHeader(Flags, Options), TBytes(Payload, 'p')}))});
  PutBE16(P, 4, Id);
  PutBE16(P, 6, 0x4000);
  PutBE32(P, 24, Seq);
  PutBE32(P, 28, Ack);
  PutBE16(P, 34, 5000);
  // Comes last, because the writes above change bytes that the checksums cover.
  UpdatePacketChecksums(P.data(), true, true);
  return P;
}

TBytes UDPPacket(uint16_t Id, size_t Payload, uint16_t Fragment = 0)
{
  TBytes P = test::IPv4(17, "10.0.0.1", "10.0.0.9", test::UDP(53, 5353, Payload));
  PutBE16(P, 4, Id);
  // Flags and fragment offset share these 16 bits: 0x4000 forbids fragmenting, 0x2000 announces
  // more fragments.
  PutBE16(P, 6, Fragment);
  UpdatePacketChecksums(P.data(), true, true);
  return P;
}

// The packet at data offset 80 of a buffer, as the reorder heap holds it.
TBytes InBuffer(const TBytes& Packet)
{
  TBytes B(L3At, 0);
  B.insert(B.end(), Packet.begin(), Packet.end());
  return B;
}

struct TPair
{
  // The two contexts share nothing, so the receiver has just the wire bytes and the earlier
  // packets to restore from.
  TIPv4HeaderContext Sender, Receiver;
  int32_t Sequence = 0;

  // Sends one packet through both contexts; returns the compressor's result
  // and checks the receiver gets the packet back byte for byte.
  TCompressIPv4Result Carry(const TBytes& Packet, TBytes* Wire = nullptr)
  {
    TBytes B = InBuffer(Packet);
    uint32_t At = 0;
    const bool Initial = Sequence++ == 0;
    const auto Result = CompressIPv4Header(Initial, B.data(), uint32_t(B.size()), L3At, Sender, At);
    // Copied before the receiver restores the packet in the same buffer and writes over the short
    // header.
    if (Wire)
      *Wire = TBytes(B.begin() + At, B.end());
    if (Result == crCompressed)
    {
      uint32_t Restored = 0;
      EXPECT_TRUE(UncompressIPv4Header(false, B.data(), uint32_t(B.size()), At, Receiver, Restored));
      EXPECT_EQ(Restored, L3At);
    }
    else
    {
      EXPECT_EQ(At, L3At);
      uint32_t Restored = 0;
      // False here means there was nothing to restore. The call is still needed, since the
      // receiver's context has to follow packets that travel whole.
      EXPECT_FALSE(UncompressIPv4Header(Initial, B.data(), uint32_t(B.size()), L3At, Receiver, Restored));
    }
    EXPECT_EQ(TBytes(B.begin() + L3At, B.end()), Packet);
    return Result;
  }
};

TEST(IPv4HeaderCompressionTest, WorkedTCPExample)
{
  TPair Flow;
  EXPECT_EQ(Flow.Carry(TCPPacket(1000, 5000, 7)), crContextStarted);
  // This packet sets the steps: 100 in sequence, 20 in acknowledgment and 1 in identification. The
  // next packet repeats them.
  EXPECT_EQ(Flow.Carry(TCPPacket(1100, 5020, 8)), crCompressed);
  // Same steps again, identification one higher: A2 05 01 00.
  TBytes Wire;
  EXPECT_EQ(Flow.Carry(TCPPacket(1200, 5040, 9), &Wire), crCompressed);
  ASSERT_GE(Wire.size(), 4u);
  // The low three bits of A2 give wire mode 2, the TCP form. 05 is the TCP data offset, five words
  // and so no options.
  EXPECT_EQ(TBytes(Wire.begin(), Wire.begin() + 4), (TBytes{0xA2, 0x05, 0x01, 0x00}));
  // Four bytes stand in for 40 bytes of IPv4 and TCP headers, ahead of the 30 bytes of payload.
  EXPECT_EQ(Wire.size(), 4u + 30u);
}

TEST(IPv4HeaderCompressionTest, FlowsRoundTripThroughEveryField)
{
  TPair Flow;
  const std::vector<uint8_t> Options{2, 4, 5, 0xB4, 1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2};
  Flow.Carry(TCPPacket(0xFFFFFF00u, 1, 1, Options));
  struct TCase
  {
    uint32_t Seq, Ack;
    uint16_t Id;
    uint8_t Flags;
    size_t Payload;
    uint8_t TTL, TOS;
    uint16_t Window;
  } Cases[] = {
      {0xFFFFFF00u, 1, 2, 0x10, 30, 64, 0, 5000},          // nothing moved
      {0x00000100u, 1, 3, 0x18, 30, 64, 0, 5000},          // sequence wraps
      {0x00000200u, 300000, 400, 0x18, 900, 63, 8, 70},    // everything changes
      {0x00000300u, 600000, 401, 0x11, 900, 63, 8, 65535}, // steps repeat
  };
  // From 0xFFFFFF00 to 0x100 the sequence moves by 0x200 modulo 2^32, so a wrap is an ordinary
  // small step.
  for (const auto& C : Cases)
  {
    TBytes P = TCPPacket(C.Seq, C.Ack, C.Id, Options, C.Flags, C.Payload);
    P[8] = C.TTL;
    P[1] = C.TOS;
    PutBE16(P, 34, C.Window);
    // TTL, TOS and window were patched after the packet was built, so its checksums have to be
    // made again.
    UpdatePacketChecksums(P.data(), true, true);
    EXPECT_EQ(Flow.Carry(P), crCompressed) << C.Id;
  }
  // Urgent data goes in wire mode 0: only the IPv4 header is compressed.
  TBytes Wire;
  TBytes Urgent = TCPPacket(0x400, 600000, 402, Options, 0x30);
  // The urgent pointer is at 38, and the flags 0x30 are ACK and URG.
  PutBE16(Urgent, 38, 5);
  UpdatePacketChecksums(Urgent.data(), true, true);
  EXPECT_EQ(Flow.Carry(Urgent, &Wire), crCompressed);
  EXPECT_EQ(Wire[0] & 7, 0);
  // Both contexts must still agree after the packet in mode 0, or this one would not come back
  // intact.
  EXPECT_EQ(Flow.Carry(TCPPacket(0x500, 600000, 403, Options, 0x10)), crCompressed);
}

TEST(IPv4HeaderCompressionTest, UDPAndFragments)
{
  TPair Flow;
  EXPECT_EQ(Flow.Carry(UDPPacket(1, 100, 0x4000)), crContextStarted);
  TBytes Wire;
  EXPECT_EQ(Flow.Carry(UDPPacket(2, 120, 0x4000), &Wire), crCompressed);
  EXPECT_EQ(Wire[0], 0x80 | 0x10 | 0x20 | 1);
  EXPECT_EQ(Flow.Carry(UDPPacket(3, 120, 0)), crCompressed);
  // Fragments keep their flags and offset: never compressed.
  for (uint16_t Fragment : {uint16_t(0x2000), uint16_t(0x0010), uint16_t(0x6010)})
    EXPECT_EQ(Flow.Carry(UDPPacket(4, 120, Fragment)), crNotCompressible) << Fragment;
  // The refused fragments do not end the flow: the next whole datagram compresses again.
  EXPECT_EQ(Flow.Carry(UDPPacket(5, 120, 0x4000)), crCompressed);
}

TEST(IPv4HeaderCompressionTest, FlowsThatNeverCompress)
{
  // The first packet decides for the flow. The plain UDP packet sent second would fit the short
  // form, yet it is refused here.
  struct TCase
  {
    const char* What;
    TBytes First;
  } Cases[] = {
      {"fragment", UDPPacket(1, 10, 0x2000)},
      {"IPv4 options",
       []
       {
         TBytes P = UDPPacket(1, 10);
         // A header length of 6 words, 24 bytes, claims 4 bytes of options.
         P[0] = 0x46;
         return P;
       }()},
      {"IPv6", test::IPv6(17, "::1", "::2", test::UDP(1, 2))},
  };
  for (const auto& C : Cases)
  {
    TPair Flow;
    EXPECT_EQ(Flow.Carry(C.First), crNotCompressible) << C.What;
    EXPECT_EQ(Flow.Carry(UDPPacket(2, 10)), crNotCompressible) << C.What;
  }
}

TEST(IPv4HeaderCompressionTest, CorruptCompressedHeadersAreRefused)
{
  TPair Flow;
  Flow.Carry(TCPPacket(1000, 5000, 7));
  // Taken after one good packet. Every case has to leave the receiver like this, or one bad header
  // would spoil the packets after it.
  const TIPv4HeaderContext Before = Flow.Receiver;
  // The low three bits of the first byte choose the form. In the TCP form the second byte holds
  // the data offset: 04 is below the five words of a bare header, and 0F claims 60 bytes while the
  // buffer holds two. A delta byte of FF calls for another byte after it.
  struct TCase
  {
    const char* What;
    TBytes Bytes;
  } Cases[] = {
      {"wire mode 3", {0x03, 0, 0, 0}},
      {"UDP form in a TCP flow", {0x01, 0, 0, 0}},
      {"TCP data offset below 5", {0x02, 0x04, 0, 0}},
      {"delta longer than 3 bytes", {0x12, 0x05, 0xFF, 0xFF, 0xFF, 0x01}},
      {"cut inside a delta", {0x12, 0x05, 0xFF}},
      {"options past the end", {0x02, 0x0F}},
      {"empty", {}},
  };
  for (const auto& C : Cases)
  {
    // The compressed header at the start of the buffer: nothing fits in
    // front of it either.
    TBytes B = C.Bytes;
    uint32_t At = 0;
    EXPECT_FALSE(UncompressIPv4Header(false, B.data(), uint32_t(B.size()), 0, Flow.Receiver, At)) << C.What;
    EXPECT_EQ(std::memcmp(&Before, &Flow.Receiver, sizeof Before), 0) << C.What;
  }
}

} // namespace
} // namespace corvalin
