// The identity a flow's sender and receiver keep of it: the packet's flow key
// with its hint words and the word after it, 56 bytes, as the flow table
// finds the flow again from either.
#pragma once

#include "routingcore/packetbuffer.h"

#include <cstdint>

namespace corvalin
{

struct TFlowKeyRecord
{
  TFlowKey Key;
  uint32_t Tail;
};
static_assert(sizeof(TFlowKeyRecord) == PacketKeyRecordBytes);

inline TFlowKeyRecord ReadFlowKeyRecord(const TPacketBuffer& Packet)
{
  return TFlowKeyRecord{Packet.Hash, Packet.KeyRecordTail};
}

// Puts the flow's key on a packet. Only the key field is written: the word
// after it and the descriptor's own fields (block size, sequence, size)
// stay the packet's.
inline void StampFlowKey(TPacketBuffer& Packet, const TFlowKeyRecord& Record)
{
  Packet.Hash = Record.Key;
}

} // namespace corvalin
