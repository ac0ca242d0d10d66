// Packets for the capture tests: IPv4 and IPv6 bytes of a few protocols, and
// pooled buffers holding them as the routing core's capture points hand them
// over (IP header at the data area's offset 28).
#pragma once

#include "routingcore/packetbuffer.h"
#include "routingcore/packetpools.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace corvalin::test
{

using TBytes = std::vector<uint8_t>;

inline TBytes IPv4Packet(uint8_t Protocol, const TBytes& L4, std::vector<uint8_t> Source = {10, 0, 0, 1},
                         std::vector<uint8_t> Destination = {192, 168, 1, 2})
{
  const size_t Total = 20 + L4.size();
  TBytes P = {0x45, 0, uint8_t(Total >> 8), uint8_t(Total), 0, 1, 0, 0, 64, Protocol, 0, 0};
  P.insert(P.end(), Source.begin(), Source.end());
  P.insert(P.end(), Destination.begin(), Destination.end());
  P.insert(P.end(), L4.begin(), L4.end());
  return P;
}

inline TBytes IPv6Packet(uint8_t Next, const TBytes& Rest)
{
  TBytes P = {0x60, 0, 0, 0, uint8_t(Rest.size() >> 8), uint8_t(Rest.size()), Next, 64};
  TBytes Source(16, 0), Destination(16, 0);
  Source[0] = Destination[0] = 0x20;
  Source[1] = Destination[1] = 0x01;
  Source[15] = 1;
  Destination[15] = 2;
  P.insert(P.end(), Source.begin(), Source.end());
  P.insert(P.end(), Destination.begin(), Destination.end());
  P.insert(P.end(), Rest.begin(), Rest.end());
  return P;
}

// Ports 51000 -> 443, Seq 1000, Ack 2001, window 65535.
inline TBytes TCPSegment(uint8_t Flags, const std::string& Payload)
{
  TBytes T = {0xC7, 0x38, 0x01,   0xBB,  0,    0,    0x03, 0xE8, 0, 0,
              0x07, 0xD1, 5 << 4, Flags, 0xFF, 0xFF, 0,    0,    0, 0};
  T.insert(T.end(), Payload.begin(), Payload.end());
  return T;
}

inline TBytes UDPDatagram(const std::string& Payload)
{
  const size_t Length = 8 + Payload.size();
  TBytes U = {0x0F, 0xA0, 0x00, 0x35, uint8_t(Length >> 8), uint8_t(Length), 0, 0};
  U.insert(U.end(), Payload.begin(), Payload.end());
  return U;
}

inline TBytes ICMPEcho(uint8_t Type, const std::string& Payload)
{
  TBytes I = {Type, 0, 0, 0, 0, 7, 0, 1};
  I.insert(I.end(), Payload.begin(), Payload.end());
  return I;
}

// A pooled buffer holding Bytes; the caller frees it to Pools.
inline TPacketBuffer* PacketOf(TPacketMemoryCacheManagers& Pools, const TBytes& Bytes, uint64_t TimeMs = 0)
{
  TPacketBuffer* P = Pools.AllocPacket(uint32_t(Bytes.size()), 1);
  std::memset(&P->Hash, 0, sizeof(P->Hash));
  P->Flags = 0;
  P->L3 = P->Data() + 28;
  P->L4 = nullptr;
  P->Payload = nullptr;
  std::memcpy(P->L3, Bytes.data(), Bytes.size());
  P->Size = uint32_t(Bytes.size());
  P->ArrivalTime = TimeMs;
  return P;
}

} // namespace corvalin::test
