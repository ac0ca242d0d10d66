// Packets rebuilt from the tunnel carry whatever the peer sent: header
// parsing (with and without growing), unpadding and the flow key must stay
// inside the packet's block. The first input byte picks flags and options.
#include "routingcore/packetparsing.h"
#include "foundation/ipprotocols.h"
#include "routingcore/packetpools.h"

#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
  using namespace corvalin;
  static TPacketMemoryCacheManagers Pools(0, 0);
  static const bool Ready = (InitKnownIPProtocols(), true);
  (void)Ready;
  if (Size < 1 || Size - 1 > PacketMaxDataSize - 80)
    return 0;
  const uint8_t options = Data[0];
  const uint32_t length = uint32_t(Size - 1);
  TPacketBuffer* p = Pools.AllocPacket(length, 1);
  const uint32_t offset = (options & 0x10) != 0 ? 80 : 28;
  p->L3 = p->Data() + offset;
  std::memcpy(p->L3, Data + 1, length);
  p->Size = length;
  p->Flags = (options & 0x1) | ((options & 0x2) << 10); // control command, tunnel message
  if (ParsePacketHeaders(p, (options & 0x4) != 0, 1))
  {
    if (IsIPPacket(p))
    {
      TFlowKey key;
      BuildFlowKey(p->L3, p->L4, key, 0, p->Size);
    }
    if ((options & 0x8) != 0)
      UnpadPacket(p, 2);
  }
  TPacketBuffer* copy = Pools.AllocPacket(PacketMaxDataSize, 3);
  CopyPacket(p, copy);
  Pools.FreePacket(copy, 3);
  Pools.FreePacket(p, 1);
  return 0;
}
