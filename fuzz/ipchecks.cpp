// Packets from the LAN port and the tun devices are checked before anything
// else reads them: the check, the drop description and the flow key builder
// must stay inside the bytes they are given.
#include "routingcore/ipchecks.h"
#include "foundation/ipprotocols.h"
#include "routingcore/flowkey.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
  using namespace corvalin;
  static const bool Ready = (InitKnownIPProtocols(), true);
  (void)Ready;
  // An exact copy, so that any read past the end is caught.
  std::vector<uint8_t> packet(Data, Data + Size);
  uint32_t size = uint32_t(Size);
  const uint8_t* l3 = packet.data();
  const int32_t code = CheckIPPacket(l3, size);
  if (size > Size)
    std::abort();
  std::string text;
  DescribeDroppedPacket(text, l3, size, code);
  if (code == 0)
  {
    uint32_t hl = (l3[0] >> 4) == 4 ? uint32_t(l3[0] & 0xF) * 4 : 40;
    TFlowKey key;
    BuildFlowKey(l3, hl < size ? l3 + hl : nullptr, key, 1, size);
    FormatFlowKey(key);
  }
  return 0;
}
