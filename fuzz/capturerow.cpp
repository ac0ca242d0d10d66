// The capture tool reads packets that crossed the LAN port or a tunnel: the
// grid row, the pcap record and the address filter must stay inside the
// packet whatever its headers claim. Input: one byte of snap length (as a
// signed number times 12), two bytes of VLAN segment, then the IP packet.
#include "webui/capturerow.h"
#include "foundation/ipprotocols.h"
#include "routingcore/packetbuffer.h"
#include "routingcore/packetpools.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
  using namespace corvalin;
  static TPacketMemoryCacheManagers Pools(0, 0);
  static const bool Ready = (InitKnownIPProtocols(), true);
  (void)Ready;
  if (Size < 4 || Size - 3 > 2000)
    return 0;
  const int32_t snap = int32_t(int8_t(Data[0])) * 12;
  const uint16_t segment = uint16_t(Data[1] | Data[2] << 8);
  const uint8_t* bytes = Data + 3;
  const uint32_t length = uint32_t(Size - 3);

  TPacketBuffer* p = Pools.AllocPacket(length, 1);
  p->L3 = p->Data() + 28;
  std::memcpy(p->L3, bytes, length);
  p->Size = length;
  p->Flags = 0;
  p->Hash.Segment = segment;
  p->ArrivalTime = uint64_t(Data[1]) * 1000 + Data[2];

  TCapturedPacket packet;
  if (ReadCapturedPacket(*p, packet))
  {
    if (packet.Size != length || packet.PayloadLength > packet.Size ||
        packet.Payload + packet.PayloadLength != packet.L3 + packet.Size)
      std::abort();
    const auto cells = CaptureGridRow(packet, 7, snap);
    if (cells.size() != 12)
      std::abort();
    // Three characters a byte and a line end every 16 bytes, at most 1460.
    if (cells[8].size() > 1460 * 3 + 1460 / 16 * 2 || (snap <= 0 && !cells[8].empty()))
      std::abort();
    std::string record;
    AppendPcapRecord(record, packet, 1700000000000000ull);
    if (record.size() != 16 + length || std::memcmp(record.data() + 16, bytes, length) != 0)
      std::abort();
    TCaptureAddressFilter filter;
    filter.SetNetwork("10.0.0.0/8");
    filter.IgnoreAddresses({packet.Key.Family == 4 ? TIPv4orV6Address{} : TIPv4orV6Address{{0xfe, 0x80}}});
    filter.Admits(packet.Key);
  }
  Pools.FreePacket(p, 1);
  return 0;
}
