/*
 * Computes Internet checksums and writes them into IPv4 packets. TCPChecksum and UDPChecksum start
 * from the pseudo header's sum and, like the header checksum, go through InternetChecksum to the
 * routine held in one atomic pointer. Words are added just as they lie in memory, because a one's
 * complement sum comes out in the same byte order as its input. UpdatePacketChecksums ties these
 * together for a whole packet.
 */
#include "foundation/internetchecksum.h"

#include <arpa/inet.h>

#include <atomic>
#include <cstring>

namespace corvalin
{

namespace
{

std::atomic<TInternetChecksumRoutine> ChecksumRoutine{&PortableInternetChecksum};

template <typename T>
inline uint64_t Load(const uint8_t* P)
{
  // memcpy allows any alignment, as packet data need not start on a word boundary.
  T V;
  std::memcpy(&V, P, sizeof V);
  return V;
}

// One's complement addition on 64 bits: the carry goes back in at the bottom.
inline void AddCarry(uint64_t& Sum, uint64_t Value)
{
  Sum += Value;
  // The sum is smaller than the addend exactly when it wrapped: 2^64-1 plus 2 gives 1, and the
  // carry makes it 2.
  Sum += Sum < Value ? 1 : 0;
}

} // namespace

uint64_t IPv4PseudoHeaderSum(int32_t Length, uint32_t Source, uint32_t Destination, uint8_t Protocol)
{
  // The addresses are already in network order, so only length and protocol are swapped. Widening
  // the first term makes the whole addition 64-bit.
  return uint64_t(Source & 0xFFFF) + (Source >> 16) + (Destination & 0xFFFF) + (Destination >> 16) +
         htons(static_cast<uint16_t>(Length)) + htons(Protocol);
}

uint16_t PortableInternetChecksum(const void* Data, int32_t Length, uint64_t StartSum)
{
  const uint8_t* P = static_cast<const uint8_t*>(Data);
  if (Length < 0)
    Length = 0;
  // Two 128-bit accumulators take the 64-bit words without a carry to test
  // after each add (they cannot overflow below 2^64 words), and being two,
  // their adds do not wait for each other: the bulk of a packet goes about
  // twice as fast as one end-around-carry chain.
  unsigned __int128 A = StartSum;
  unsigned __int128 B = 0;
  while (Length >= 32)
  {
    A += Load<uint64_t>(P);
    B += Load<uint64_t>(P + 8);
    A += Load<uint64_t>(P + 16);
    B += Load<uint64_t>(P + 24);
    P += 32;
    Length -= 32;
  }
  A += B;
  uint64_t Sum = uint64_t(A);
  // Bits above 64 count the carries, and each is worth 1 in one's complement, so they are added at
  // the bottom.
  AddCarry(Sum, uint64_t(A >> 64));
  // Fewer than 32 bytes remain, and the low bits of Length name the pieces: 23 is 16 + 4 + 2 + 1.
  if (Length & 16)
  {
    AddCarry(Sum, Load<uint64_t>(P));
    AddCarry(Sum, Load<uint64_t>(P + 8));
    P += 16;
  }
  if (Length & 8)
  {
    AddCarry(Sum, Load<uint64_t>(P));
    P += 8;
  }
  if (Length & 4)
  {
    AddCarry(Sum, Load<uint32_t>(P));
    P += 4;
  }
  if (Length & 2)
  {
    AddCarry(Sum, Load<uint16_t>(P));
    P += 2;
  }
  if (Length & 1)
    AddCarry(Sum, *P);
  // Each width is folded twice because the first fold can carry again: 0xFFFFFFFF becomes 0x1FFFE,
  // then 0xFFFF.
  Sum = (Sum & 0xFFFFFFFF) + (Sum >> 32);
  Sum = (Sum & 0xFFFFFFFF) + (Sum >> 32);
  Sum = (Sum & 0xFFFF) + (Sum >> 16);
  Sum = (Sum & 0xFFFF) + (Sum >> 16);
  return static_cast<uint16_t>(~Sum);
}

void SetInternetChecksumRoutine(TInternetChecksumRoutine Routine)
{
  // Null brings back the portable routine, so the pointer can be called without a test. Relaxed
  // order is enough, as no other data is handed over with it.
  ChecksumRoutine.store(Routine ? Routine : &PortableInternetChecksum, std::memory_order_relaxed);
}

TInternetChecksumRoutine GetInternetChecksumRoutine()
{
  return ChecksumRoutine.load(std::memory_order_relaxed);
}

uint16_t InternetChecksum(const void* Data, int32_t Length, uint64_t StartSum)
{
  return ChecksumRoutine.load(std::memory_order_relaxed)(Data, Length, StartSum);
}

uint16_t TCPChecksum(const void* Segment, int32_t Length, uint32_t Source, uint32_t Destination)
{
  return InternetChecksum(Segment, Length, IPv4PseudoHeaderSum(Length, Source, Destination, IPPROTO_TCP));
}

uint16_t UDPChecksum(const void* Datagram, int32_t Length, uint32_t Source, uint32_t Destination)
{
  uint16_t Sum =
      InternetChecksum(Datagram, Length, IPv4PseudoHeaderSum(Length, Source, Destination, IPPROTO_UDP));
  return Sum == 0 ? 0xFFFF : Sum;
}

void UpdatePacketChecksums(void* Packet, bool HeaderChecksum, bool TransportChecksum)
{
  uint8_t* P = static_cast<uint8_t*>(Packet);
  if ((P[0] >> 4) == 6)
    return;
  // The low four bits count 32-bit words, so 5 means 20 bytes.
  int32_t HeaderLength = (P[0] & 0x0F) * 4;
  if (HeaderLength < 20)
    return; // not a header we can trust
  if (HeaderChecksum)
  {
    // The field lies inside the summed bytes, so the old checksum must be zeroed first.
    std::memset(P + 10, 0, 2);
    uint16_t Sum = InternetChecksum(P, HeaderLength, 0);
    std::memcpy(P + 10, &Sum, 2);
  }
  if (!TransportChecksum)
    return;
  int32_t TotalLength = P[2] << 8 | P[3];
  // Bytes 05 DC give a total of 1500; less a 20-byte header, 1480 bytes are summed. A total below
  // the header length turns negative and fails the minimum tests below.
  int32_t Length = TotalLength - HeaderLength;
  uint32_t Source, Destination;
  std::memcpy(&Source, P + 12, 4);
  std::memcpy(&Destination, P + 16, 4);
  uint8_t* Transport = P + HeaderLength;
  uint16_t Sum;
  switch (P[9])
  {
  case IPPROTO_TCP:
    if (Length < 20)
      return;
    std::memset(Transport + 16, 0, 2);
    Sum = TCPChecksum(Transport, Length, Source, Destination);
    std::memcpy(Transport + 16, &Sum, 2);
    break;
  case IPPROTO_UDP:
    if (Length < 8)
      return;
    std::memset(Transport + 6, 0, 2);
    Sum = UDPChecksum(Transport, Length, Source, Destination);
    std::memcpy(Transport + 6, &Sum, 2);
    break;
  default:
    break;
  }
}

} // namespace corvalin
