// The QoS rule walk reads the first packet of every new flow, from the LAN or
// rebuilt from a peer's slices: it must stay inside the packet's block for any
// bytes and any record contents. The first input byte gives the number of raw
// records (low three bits) taken from the input after it and the VLAN segment
// (high bits); the rest is the packet at L3, after a fixed table of one rule
// per criterion.
#include "routingcore/trafficrulematch.h"
#include "foundation/ipprotocols.h"
#include "routingcore/packetparsing.h"
#include "routingcore/packetpools.h"
#include "tunnels/qosenums.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace
{

using namespace corvalin;

std::vector<TRuleMatchRecord> FixedRules()
{
  std::vector<TRuleMatchRecord> Rules;
  auto Add = [&Rules](auto Set)
  {
    TRuleMatchRecord E;
    std::memset(&E, 0, sizeof(E));
    E.ResultID = int32_t(Rules.size()) + 2;
    Set(E);
    Rules.push_back(E);
  };
  Add([](TRuleMatchRecord& E)
      { E.TCPUDPPortKind = coSourceAndDestination, E.FirstPort = 1, E.LastPort = 1024; });
  Add([](TRuleMatchRecord& E) { E.TOSKind = ctEqual, E.TOS = 46; });
  Add(
      [](TRuleMatchRecord& E)
      {
        E.IPAddressKind = caSourceOrDestination;
        E.AddressFamily = 4;
        E.NetworkAddress.Bytes[12] = 10;
        E.NetworkMask.Bytes[12] = 0xFF;
      });
  Add(
      [](TRuleMatchRecord& E)
      {
        E.IPAddressKind = caSource;
        E.AddressFamily = 6;
        E.NetworkAddress.Bytes[0] = 0xFE;
        E.NetworkMask.Bytes[0] = 0xFF;
      });
  Add([](TRuleMatchRecord& E) { E.SizeKind = 3, E.SizeValue = 100; });
  Add([](TRuleMatchRecord& E) { E.IPProtocolKind = cpICMP, E.VLANId = 5; });
  return Rules;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
  static TPacketMemoryCacheManagers Pools(0, 0);
  static const bool Ready = (InitKnownIPProtocols(), true);
  (void)Ready;
  if (Size < 1)
    return 0;
  const uint8_t Options = Data[0];
  ++Data;
  --Size;
  std::vector<TRuleMatchRecord> Rules;
  const size_t Raw = Options & 7;
  if (Size < Raw * sizeof(TRuleMatchRecord))
    return 0;
  Rules.resize(Raw);
  if (Raw > 0)
    std::memcpy(Rules.data(), Data, Raw * sizeof(TRuleMatchRecord));
  Data += Raw * sizeof(TRuleMatchRecord);
  Size -= Raw * sizeof(TRuleMatchRecord);
  static const std::vector<TRuleMatchRecord> Fixed = FixedRules();
  Rules.insert(Rules.end(), Fixed.begin(), Fixed.end());
  if (Size > PacketMaxDataSize - 80)
    return 0;
  const uint32_t Length = uint32_t(Size);
  TPacketBuffer* P = Pools.AllocPacket(Length, 1);
  P->L3 = P->Data() + 28;
  P->L4 = nullptr;
  if (Length > 0)
    std::memcpy(P->L3, Data, Length);
  P->Size = Length;
  int32_t Index = 0;
  MatchTrafficRule(Rules.data(), int32_t(Rules.size()), Options >> 3, *P, Index);
  if (ParsePacketHeaders(P, false, 1))
    MatchTrafficRule(Rules.data(), int32_t(Rules.size()), Options >> 3, *P, Index);
  Pools.FreePacket(P, 1);
  return 0;
}
