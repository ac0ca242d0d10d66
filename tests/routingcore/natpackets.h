// IPv4 packets for the NAT tests with their checksums, filled and checked by
// a plain RFC 1071 sum of this file's own, so a fault in the product's
// checksum code cannot hide itself.
#pragma once

#include "routingcore/flowkey.h"
#include "tests/routingcore/testpackets.h"

#include <arpa/inet.h>

#include <cstdint>
#include <string>
#include <vector>

namespace corvalin::test
{

inline uint32_t RefSum(const uint8_t* Data, size_t Length, uint32_t Sum = 0)
{
  for (size_t i = 0; i + 1 < Length; i += 2)
    Sum += uint32_t(Data[i] << 8 | Data[i + 1]);
  if (Length % 2 != 0)
    Sum += uint32_t(Data[Length - 1] << 8);
  return Sum;
}

inline uint16_t RefFold(uint32_t Sum)
{
  while (Sum >> 16)
    Sum = (Sum & 0xFFFF) + (Sum >> 16);
  return uint16_t(Sum);
}

inline uint16_t Get16(const std::vector<uint8_t>& P, size_t At)
{
  return uint16_t(P[At] << 8 | P[At + 1]);
}

inline uint32_t PseudoSum(const uint8_t* IP, uint8_t Proto, size_t Length)
{
  return RefSum(IP + 12, 8) + Proto + uint32_t(Length);
}

// Ones'-complement sum of a region that includes its checksum: valid when it
// folds to 0xFFFF.
inline bool RegionValid(uint32_t Sum)
{
  return RefFold(Sum) == 0xFFFF;
}

inline bool HeaderValid(const uint8_t* IP)
{
  return RegionValid(RefSum(IP, size_t(IP[0] & 0x0F) * 4));
}

// The transport checksum of an IPv4 packet whose Length bytes are all here
// (a UDP checksum of 0 counts as valid: none).
inline bool TransportValid(const uint8_t* IP, size_t Length)
{
  const size_t hl = size_t(IP[0] & 0x0F) * 4;
  const uint8_t* l4 = IP + hl;
  const size_t n = Length - hl;
  switch (IP[9])
  {
  case 6:
    return RegionValid(PseudoSum(IP, 6, n) + RefSum(l4, n));
  case 17:
    return (l4[6] == 0 && l4[7] == 0) || RegionValid(PseudoSum(IP, 17, n) + RefSum(l4, n));
  case 1:
    return RegionValid(RefSum(l4, n));
  default:
    return true;
  }
}

inline bool PacketValid(const std::vector<uint8_t>& P)
{
  return HeaderValid(P.data()) && TransportValid(P.data(), P.size());
}

// Fills the transport checksum (over Length bytes) and the header checksum.
inline void FillChecksums(uint8_t* IP, size_t Length)
{
  const size_t hl = size_t(IP[0] & 0x0F) * 4;
  uint8_t* l4 = IP + hl;
  const size_t n = Length - hl;
  size_t at = 0;
  uint32_t sum = 0;
  if (IP[9] == 6 && n >= 20)
  {
    at = 16;
    sum = PseudoSum(IP, 6, n);
  }
  else if (IP[9] == 17 && n >= 8)
  {
    at = 6;
    sum = PseudoSum(IP, 17, n);
  }
  else if (IP[9] == 1 && n >= 4)
    at = 2;
  else
    at = SIZE_MAX;
  if (at != SIZE_MAX)
  {
    l4[at] = l4[at + 1] = 0;
    uint16_t c = uint16_t(~RefFold(sum + RefSum(l4, n)));
    if (IP[9] == 17 && c == 0)
      c = 0xFFFF;
    l4[at] = uint8_t(c >> 8);
    l4[at + 1] = uint8_t(c);
  }
  IP[10] = IP[11] = 0;
  const uint16_t h = uint16_t(~RefFold(RefSum(IP, hl)));
  IP[10] = uint8_t(h >> 8);
  IP[11] = uint8_t(h);
}

inline std::vector<uint8_t> Checked(std::vector<uint8_t> P)
{
  FillChecksums(P.data(), P.size());
  return P;
}

inline std::vector<uint8_t> UDPWithPayload(uint16_t Sport, uint16_t Dport, const char* Payload)
{
  std::vector<uint8_t> u = UDP(Sport, Dport, std::string(Payload).size());
  for (size_t i = 0; Payload[i] != 0; ++i)
    u[8 + i] = uint8_t(Payload[i]);
  return u;
}

inline std::vector<uint8_t> ICMPEcho(uint8_t Type, uint16_t ID, uint16_t Seq)
{
  std::vector<uint8_t> i = ICMP(Type, 0, ID);
  PutBE16(i, 6, Seq);
  i.push_back(0xAB);
  i.push_back(0xCD);
  return i;
}

// An ICMP error from Src to Dst quoting Quoted, cut to QuoteBytes bytes.
inline std::vector<uint8_t> ICMPErrorAbout(uint8_t Type, uint8_t Code, const char* Src, const char* Dst,
                                           const std::vector<uint8_t>& Quoted, size_t QuoteBytes)
{
  std::vector<uint8_t> body = ICMP(Type, Code, 0);
  body.insert(body.end(), Quoted.begin(), Quoted.begin() + long(std::min(QuoteBytes, Quoted.size())));
  return Checked(IPv4(1, Src, Dst, body));
}

inline TFlowKey KeyOf(const std::vector<uint8_t>& P, uint16_t Segment = 0)
{
  TFlowKey k;
  const size_t hl = size_t(P[0] & 0x0F) * 4;
  BuildFlowKey(P.data(), P.size() > hl ? P.data() + hl : nullptr, k, Segment, uint32_t(P.size()));
  return k;
}

inline uint32_t Addr(const char* Text)
{
  uint32_t a = 0;
  inet_pton(AF_INET, Text, &a);
  return a;
}

inline std::string AddrText(const uint8_t* At)
{
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, At, text, sizeof(text));
  return text;
}

} // namespace corvalin::test
