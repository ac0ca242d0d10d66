// The Internet checksum written out byte pair by byte pair (RFC 1071), apart
// from the product's routine, so that a test checks the product's sums.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace corvalin::test
{

// A region whose checksum field is right sums to 0xFFFF.
inline bool ChecksumHolds(const uint8_t* Data, size_t Length)
{
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < Length; i += 2)
    sum += uint32_t(Data[i]) << 8 | Data[i + 1];
  if (Length % 2 != 0)
    sum += uint32_t(Data[Length - 1]) << 8;
  while (sum >> 16)
    sum = (sum & 0xFFFF) + (sum >> 16);
  return sum == 0xFFFF;
}

// Sets an IPv4 header's checksum (bytes 10-11) the textbook way.
inline void SealIPv4(std::vector<uint8_t>& P)
{
  P[10] = P[11] = 0;
  uint32_t sum = 0;
  for (size_t i = 0; i < 20; i += 2)
    sum += uint32_t(P[i]) << 8 | P[i + 1];
  while (sum >> 16)
    sum = (sum & 0xFFFF) + (sum >> 16);
  P[10] = uint8_t(~sum >> 8);
  P[11] = uint8_t(~sum);
}

} // namespace corvalin::test
