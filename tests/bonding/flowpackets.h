// Packets of the flow tests as the routing core hands them to a sender:
// in a pool block with L3 at the tun offset, headers parsed, key built.
#pragma once

#include "routingcore/flowkey.h"
#include "routingcore/packetparsing.h"
#include "routingcore/packetpools.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace corvalin::test
{

inline TPacketBuffer* MakeFlowPacket(TPacketMemoryCacheManagers& Pools, const std::vector<uint8_t>& Bytes,
                                     uint16_t Segment = 0)
{
  TPacketBuffer* P = Pools.AllocPacket(uint32_t(Bytes.size()) + 64, 1);
  P->L3 = P->Data() + 28;
  P->Ethernet = P->L3 - 14;
  P->VLANEthernetHeader = P->L3 - 18;
  std::memcpy(P->L3, Bytes.data(), Bytes.size());
  P->Size = uint32_t(Bytes.size());
  ParsePacketHeaders(P, false, 0);
  BuildFlowKey(P->L3, P->L4, P->Hash, Segment, P->Size);
  return P;
}

} // namespace corvalin::test
