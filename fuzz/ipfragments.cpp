// Fragments from the LAN are untrusted: the reassembler must stay inside each
// fragment and inside its 32 KiB buffers whatever the offsets and lengths
// claim, and the fragmenter inside the packet and its output room.
//
// Input: a byte of clock step and a 16-bit length before each fragment; the
// first two bytes are the fragmenter's MTU, applied to every fragment too.
#include "foundation/ipprotocols.h"
#include "foundation/monotonicclock.h"
#include "routingcore/ipfragmenter.h"
#include "routingcore/ipfragmentreassembler.h"
#include "routingcore/packetpools.h"
#include "tests/support/manualclock.h"

#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
  using namespace corvalin;
  static const bool Ready = (InitKnownIPProtocols(), true);
  (void)Ready;
  if (Size < 2)
    return 0;
  static TPacketMemoryCacheManagers Pools(0, 0);
  TManualClock clock;
  TIPFragmentReassembler reassembler(Pools, clock, 3);
  const uint32_t mtu = uint32_t(Data[0] << 8 | Data[1]);
  size_t at = 2;
  static std::vector<uint8_t> output(70000);
  uint32_t offsets[FragmentMaxCount];
  uint32_t lengths[FragmentMaxCount];
  while (at + 3 <= Size)
  {
    clock.Advance(Data[at] * 8);
    size_t length = size_t(Data[at + 1] << 8 | Data[at + 2]);
    at += 3;
    if (length > Size - at)
      length = Size - at;
    TPacketBuffer* fragment = Pools.AllocPacket(uint32_t(length), 1);
    // The fragment ends exactly at its block's end as far as Size tells.
    fragment->L3 = fragment->Data() + 28;
    std::memcpy(fragment->L3, Data + at, length);
    fragment->Size = uint32_t(length);
    if (TPacketBuffer* whole = reassembler.AddFragment(fragment))
    {
      if (whole->Size > FragmentReassemblyMaxSize)
        __builtin_trap();
      Pools.FreePacket(whole, 0);
    }
    TFragmentOutput out{output.data(), uint32_t(output.size()), offsets, lengths, FragmentMaxCount};
    static const uint8_t link[14] = {};
    if (FragmentIPv4Packet(Data + at, uint32_t(length), mtu, link, sizeof(link), out))
      for (int32_t i = 0; i < out.Count; ++i)
        if (offsets[i] + lengths[i] > output.size())
          __builtin_trap();
    Pools.FreePacket(fragment, 0);
    at += length;
  }
  return 0;
}
