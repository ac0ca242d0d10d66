// Raw IP packets for the routing core tests, built byte by byte.
#pragma once

#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

namespace corvalin::test
{

// Copies a part that may be empty (whose data() may be null). A loop, not
// memcpy: GCC cannot see that an empty part writes nothing and warns about
// the bounds of a bare header.
inline void CopyIn(uint8_t* To, const std::vector<uint8_t>& From)
{
  for (size_t I = 0; I < From.size(); ++I)
    To[I] = From[I];
}

inline void PutBE16(std::vector<uint8_t>& P, size_t At, uint16_t V)
{
  P[At] = uint8_t(V >> 8);
  P[At + 1] = uint8_t(V);
}

// IPv4 header (IHL 5) of total length Total, then L4 bytes as given and zero
// fill up to Total (or up to the L4 bytes when longer).
inline std::vector<uint8_t> IPv4(uint8_t Proto, const char* Src, const char* Dst, std::vector<uint8_t> L4,
                                 uint16_t Total = 0)
{
  if (Total == 0)
    Total = uint16_t(20 + L4.size());
  std::vector<uint8_t> p(std::max<size_t>(Total, 20 + L4.size()));
  p[0] = 0x45;
  PutBE16(p, 2, Total);
  p[8] = 64;
  p[9] = Proto;
  inet_pton(AF_INET, Src, &p[12]);
  inet_pton(AF_INET, Dst, &p[16]);
  CopyIn(p.data() + 20, L4);
  return p;
}

// A TCP header of DataOffset x 4 bytes with Options after the fixed part.
inline std::vector<uint8_t> TCP(uint16_t Sport, uint16_t Dport, uint8_t Flags = 0x10,
                                std::vector<uint8_t> Options = {}, int DataOffset = -1)
{
  if (DataOffset < 0)
    DataOffset = int(5 + (Options.size() + 3) / 4);
  std::vector<uint8_t> t(std::max<size_t>(size_t(DataOffset) * 4, 20 + Options.size()));
  PutBE16(t, 0, Sport);
  PutBE16(t, 2, Dport);
  t[12] = uint8_t(DataOffset << 4);
  t[13] = Flags;
  CopyIn(t.data() + 20, Options);
  return t;
}

inline std::vector<uint8_t> UDP(uint16_t Sport, uint16_t Dport, size_t PayloadBytes = 0)
{
  std::vector<uint8_t> u(8 + PayloadBytes);
  PutBE16(u, 0, Sport);
  PutBE16(u, 2, Dport);
  PutBE16(u, 4, uint16_t(8 + PayloadBytes));
  return u;
}

inline std::vector<uint8_t> ICMP(uint8_t Type, uint8_t Code, uint16_t ID)
{
  std::vector<uint8_t> i(8);
  i[0] = Type;
  i[1] = Code;
  PutBE16(i, 4, ID);
  return i;
}

// IPv6 fixed header with Next, then Rest (extension headers and L4).
inline std::vector<uint8_t> IPv6(uint8_t Next, const char* Src, const char* Dst, std::vector<uint8_t> Rest)
{
  std::vector<uint8_t> p(40 + Rest.size());
  p[0] = 0x60;
  PutBE16(p, 4, uint16_t(Rest.size()));
  p[6] = Next;
  p[7] = 64;
  inet_pton(AF_INET6, Src, &p[8]);
  inet_pton(AF_INET6, Dst, &p[24]);
  CopyIn(p.data() + 40, Rest);
  return p;
}

// An 8-byte extension header (hop-by-hop style) pointing at Next.
inline std::vector<uint8_t> Ext8(uint8_t Next)
{
  return {Next, 0, 0, 0, 0, 0, 0, 0};
}

inline std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> Parts)
{
  std::vector<uint8_t> out;
  for (const auto& p : Parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

} // namespace corvalin::test
