// A captured packet is whatever crossed the LAN port or a tunnel: its copy
// must equal it byte for byte, and the texts, the TCP details and the
// capture filter must stay inside the packet. The first 72 input bytes are
// the capture tool's settings, the rest the IP packet.
#include "foundation/ipprotocols.h"
#include "routingcore/capturetext.h"
#include "routingcore/packetcapturer.h"
#include "routingcore/packetparsing.h"
#include "routingcore/packetpools.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
  using namespace corvalin;
  static TPacketMemoryCacheManagers Pools(0, 0);
  static const bool Ready = (InitKnownIPProtocols(), true);
  (void)Ready;
  if (Size < sizeof(TCaptureSettings) + 1 || Size - sizeof(TCaptureSettings) > 2000)
    return 0;
  TCaptureSettings settings;
  std::memcpy(&settings, Data, sizeof(settings));
  const uint8_t* bytes = Data + sizeof(settings);
  const uint32_t length = uint32_t(Size - sizeof(settings));

  TPacketBuffer* p = Pools.AllocPacket(length, 1);
  p->L3 = p->Data() + 28;
  std::memcpy(p->L3, bytes, length);
  p->Size = length;
  if (ParsePacketHeaders(p, false, 1) && IsIPPacket(p))
    BuildFlowKey(p->L3, p->L4, p->Hash, settings.FilterPort, p->Size);

  {
    // The routing core ends first: the listener then never waits for a tick.
    auto capturer = std::make_unique<TPacketCapturer>(Pools);
    TCaptureListener listener(*capturer, 5, settings);
    capturer->Maintain();
    capturer->CapturePacket(5, *p);
    if (TPacketBuffer* copy = listener.PopCaptured(0))
    {
      if (copy->Size != p->Size || std::memcmp(copy->L3, p->L3, p->Size) != 0)
        std::abort();
      TCapturedPacketText texts;
      FormatCapturedPacket(copy->Hash, texts);
      CaptureFilterMatches(listener.Settings(), copy->Hash);
      if (copy->L4 != nullptr && copy->L4 >= copy->L3 && copy->L4 <= copy->L3 + copy->Size)
        FormatTCPDetails(copy->L4, uint32_t(copy->L3 + copy->Size - copy->L4));
      listener.ReturnPacket(copy);
      capturer->Maintain();
    }
    capturer.reset();
  }
  Pools.FreePacket(p, 1);
  return 0;
}
