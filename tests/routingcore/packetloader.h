// Packet buffers from the routing core's pools holding test bytes, freed with
// the loader.
#pragma once

#include "routingcore/packetbuffer.h"
#include "routingcore/packetparsing.h"
#include "routingcore/packetpools.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace corvalin::test
{

class TPacketLoader
{
public:
  ~TPacketLoader()
  {
    for (auto* p : FTaken)
      FPools.FreePacket(p, 0);
  }

  // The IP packet at data offset Offset (28: as a LAN frame or tun packet
  // lies), with the Ethernet and VLAN views in front and the headers parsed
  // when they parse.
  TPacketBuffer* Load(const std::vector<uint8_t>& Bytes, uint32_t Offset = 28)
  {
    TPacketBuffer* p = FPools.AllocPacket(uint32_t(Bytes.size()) + 64, 1);
    FTaken.push_back(p);
    p->L3 = p->Data() + Offset;
    p->Ethernet = p->L3 - 14;
    p->VLANEthernetHeader = p->L3 - 18;
    std::memcpy(p->L3, Bytes.data(), Bytes.size());
    p->Size = uint32_t(Bytes.size());
    ParsePacketHeaders(p, false, 0);
    return p;
  }

  // Hands a packet over to code that frees it itself.
  void Release(TPacketBuffer* Packet) { std::erase(FTaken, Packet); }
  TPacketMemoryCacheManagers& Pools() { return FPools; }

private:
  TPacketMemoryCacheManagers FPools{0, 0};
  std::vector<TPacketBuffer*> FTaken;
};

} // namespace corvalin::test
