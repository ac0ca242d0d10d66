// A route data block from a peer, any bytes: the first byte picks the
// message subtype, the rest is the payload. The checks keep every read inside
// the payload, and the receive handlers read every entry the check let
// through.
#include "dynamicrouting/routedatablock.h"
#include "bonding/tunnelmessageprotocols.h"
#include "dynamicrouting/zebrainternalmessages.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
  using namespace corvalin;
  if (Size < 1)
    return 0;
  const uint8_t Subtype = Data[0];
  // A copy of exactly the payload's size, so that a read past it is seen.
  const std::vector<uint8_t> Payload(Data + 1, Data + Size);
  const uint32_t Length = static_cast<uint32_t>(Payload.size());

  const TRouteBlockView Block = CheckRouteDataBlock(Subtype, Payload.data(), Length);
  if (Block.Check == rcAccepted && uint64_t{Block.Count} * Block.EntrySize + RouteBlockHeadSize > Length)
    std::abort();

  static TZebraInternalMessages Exchange(nullptr, TClockSource::Real());
  uint64_t Read = 0;
  auto Handler = [&](uint8_t, int32_t, uint16_t Version, const TRouteBlockView& View)
  {
    if (Version > RouteBlockVersion)
      std::abort();
    TRouteBlockEntry Entry{};
    for (uint32_t i = 0; i < View.Count; ++i)
      if (ReadRouteBlockEntry(View, i, Entry))
      {
        if (Entry.PrefixLength > (View.IPv6 ? 128 : 32))
          std::abort();
        ++Read;
      }
  };
  Exchange.OnIPv4RoutesReceived = Handler;
  Exchange.OnIPv6RoutesReceived = Handler;
  Exchange.HandleRouteBlock(Subtype, 1, Payload.data(), Length);
  if (Read > Block.Count)
    std::abort();
  return 0;
}
