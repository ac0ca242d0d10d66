// Frames from the LAN (and packets from the tun devices) are untrusted: the
// first receive stage must stay inside the frame whatever its EtherType, tag,
// IP header and fragment fields say, and every buffer must end up freed or
// handed on exactly once.
//
// Input: one option byte (bits 0-1 the ring: LAN, tun0, tun1; bit 2 the
// route filter; bit 3 capture; bits 4-5 the tun route result), then the
// frame.
#include "routingcore/lanreceive.h"
#include "foundation/ipprotocols.h"
#include "routingcore/ipfragmentreassembler.h"
#include "routingcore/packetpools.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace
{

using namespace corvalin;

class TFuzzHooks : public TLANLearning, public TLANReceiveTargets
{
public:
  explicit TFuzzHooks(TPacketMemoryCacheManagers& Pools) : FPools(Pools) {}

  bool HasLANNetwork(int32_t VLAN) override { return VLAN % 2 == 0; }
  void LearnFromARPReply(int32_t, const uint8_t* IP, const uint8_t* MAC) override
  {
    Touch(IP, 4), Touch(MAC, 6);
  }
  void AnswerARPRequest(int32_t, const uint8_t* ARP, uint32_t Size) override { Touch(ARP, Size); }
  bool RouteFilterOn() override { return Filter; }
  bool IsIPv4Routable(int32_t, const uint8_t* Source) override { return Touch(Source, 4) % 2 == 0; }
  void LearnIPv4MAC(int32_t, const uint8_t* Source, const uint8_t* MAC) override
  {
    Touch(Source, 4), Touch(MAC, 6);
  }
  bool IsIPv6Routable(int32_t, const uint8_t* Source) override { return Touch(Source, 16) % 2 == 0; }
  void UpdateIPv6Neighbour(int32_t, const uint8_t* Source, const uint8_t* MAC) override
  {
    Touch(Source, 16), Touch(MAC, 6);
  }
  bool IsRouterOwnIPv4(const uint8_t* A) override { return Touch(A, 4) % 7 == 0; }
  bool IsRouterOwnIPv6(const uint8_t* A) override { return Touch(A, 16) % 7 == 0; }
  bool CaptureActive() override { return Capture; }
  void CapturePacket(const TPacketBuffer* Packet, int32_t) override { Touch(Packet->L3, Packet->Size); }
  void ProcessLANPacket(TOwnedPacket Packet) override { Consume(Packet.Detach()); }
  bool TranslateTunPacket(TPacketBuffer* Packet) override { return Touch(Packet->L3, Packet->Size) % 3 != 0; }
  TTunRouteResult RouteTunPacket(TOwnedPacket& Packet) override
  {
    if (Route == trSent)
      Consume(Packet.Detach());
    return Route;
  }
  bool TakeBulkBondingPacket(uint16_t Source, uint16_t, TOwnedPacket& Packet) override
  {
    if (Source % 2 != 0)
      return false;
    Consume(Packet.Detach());
    return true;
  }

  bool Filter = false;
  bool Capture = false;
  TTunRouteResult Route = trSent;

private:
  // Reads every byte the stage claims is there, so a false claim shows.
  uint32_t Touch(const uint8_t* Bytes, uint32_t Count)
  {
    uint32_t sum = 0;
    for (uint32_t i = 0; i < Count; ++i)
      sum += Bytes[i];
    return sum;
  }
  void Consume(TPacketBuffer* Packet)
  {
    Touch(Packet->L3, Packet->Size);
    FPools.FreePacket(Packet, 0);
  }

  TPacketMemoryCacheManagers& FPools;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
  static const bool Ready = (InitKnownIPProtocols(), true);
  (void)Ready;
  if (Size < 1)
    return 0;
  static TPacketMemoryCacheManagers Pools(0, 0);
  static TIPFragmentReassembler Reassembler(Pools);
  TFuzzHooks hooks(Pools);
  hooks.Filter = (Data[0] & 4) != 0;
  hooks.Capture = (Data[0] & 8) != 0;
  hooks.Route = TTunRouteResult((Data[0] >> 4) & 3);
  TLANReceive stage(Pools, Reassembler, hooks, hooks, 1);
  // An exact copy, so that any read past the frame is caught.
  std::vector<uint8_t> frame(Data + 1, Data + Size);
  switch (Data[0] & 3)
  {
  case 0:
  case 3:
    stage.OnLANFrame(frame.data(), uint32_t(frame.size()), Data[0], 0);
    break;
  case 1:
    stage.OnTunFrame(frame.data(), uint32_t(frame.size()), 0, 0);
    break;
  case 2:
    stage.OnBulkBondingTunFrame(frame.data(), uint32_t(frame.size()), 0, 0);
    break;
  }
  return 0;
}
