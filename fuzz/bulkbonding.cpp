// The receive side of bulk bonding on a manager with stub sockets: records of
// packets from the peer (and, to reach every state, from the LAN and the
// kernel) in any order and with any bytes. Nothing may read outside a
// packet, leak a packet or grow past the directory's limit.
//
// Record: kind byte (low 2 bits: 0 peer, 1 LAN, 2 kernel, 3 clock and
// socket steps), 16-bit length, then the IPv4 bytes of the packet.
#include "tests/bonding/bulkbondingpeer.h"

#include <algorithm>
#include <cstdlib>

namespace
{

struct TFuzzClock : corvalin::TClockSource
{
  int64_t Now = 1000000;
  int64_t Milliseconds() const override { return Now; }
  int64_t TickCount() const override { return Now; }
  void Sleep(uint32_t) const override {}
};

struct TFuzzRandom : corvalin::TRandomSource
{
  mutable uint32_t State = 12345;
  uint32_t NextInRange(uint32_t Low, uint32_t High) const override
  {
    return corvalin::StepRandomInRange(State, Low, High);
  }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
  using namespace corvalin;
  TFuzzClock clock;
  TFuzzRandom random;
  test::TBulkPeer peer(clock, random);
  size_t at = 0;
  while (at + 3 <= Size)
  {
    const uint8_t kind = Data[at];
    const uint32_t length = std::min<uint32_t>((uint32_t(Data[at + 1]) << 8) | Data[at + 2], 4000);
    at += 3;
    const uint32_t n = uint32_t(std::min<size_t>(length, Size - at));
    const uint8_t* bytes = Data + at;
    at += n;
    if ((kind & 3) == 3)
    {
      clock.Now += int64_t(kind) * 100;
      peer.Manager->Maintain();
      peer.DrainToTunnel();
      continue;
    }
    TPacketBuffer* p = peer.Pools.AllocPacket(std::max<uint32_t>(n, 1), 1);
    if (p == nullptr)
      continue;
    std::memcpy(p->Data(), bytes, n);
    p->L3 = p->Data();
    p->Size = n;
    p->L4 = n >= 20 ? p->Data() + 20 : nullptr;
    p->Flags = (kind & 4) != 0 ? 0 : pfSpareReserve;
    BuildFlowKey(p->L3, p->L4, p->Hash, uint16_t(kind >> 6), n);
    bool taken = false;
    if ((kind & 3) == 0)
      taken = peer.Manager->ProcessPacketFromTunnel(p);
    else if ((kind & 3) == 1)
      taken = peer.Manager->ProcessEndpointPacket(p, nullptr);
    else
      taken = peer.Manager->ProcessKernelPacket(p, p->Hash.SourcePort, p->Hash.DestinationPort);
    if (!taken)
      peer.Pools.FreePacket(p, 1);
    // The socket threads' side on every connection the records made.
    for (TCustomBulkConnection* c : peer.Paths.Writers)
      if (!c->IsClosing())
        c->WriteStep();
    peer.Paths.Writers.clear();
    for (TCustomBulkConnection* c : peer.Paths.Readers)
      c->Accept();
    peer.Paths.Readers.clear();
    if (peer.Directory.KeyCount() > BulkBondingKeyLimit + 2)
      std::abort();
  }
  return 0;
}
