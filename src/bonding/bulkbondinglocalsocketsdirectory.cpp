#include "bonding/bulkbondinglocalsocketsdirectory.h"

#include "foundation/log.h"

#include <arpa/inet.h>

namespace corvalin
{

namespace
{
// A free pair is found at once while the table is far from full; a bound
// keeps a broken random source from spinning the routing core.
constexpr int32_t MaxPortDraws = 256;
} // namespace

TBulkBondingLocalSocketsDirectory::TBulkBondingLocalSocketsDirectory(const TRandomSource& Random)
    : FRandom(Random), FPortAUsers(65536, 0)
{
}

TCustomBulkConnection* TBulkBondingLocalSocketsDirectory::FindSocket(uint16_t SourcePort,
                                                                     uint16_t DestinationPort) const
{
  void* value = nullptr;
  if (!FKeys.TryGetValue(ConnectionKey(SourcePort, DestinationPort), value))
    return nullptr;
  return static_cast<TCustomBulkConnection*>(value);
}

uint16_t TBulkBondingLocalSocketsDirectory::DrawPort() const
{
  return htons(uint16_t(FRandom.NextInRange(BulkBondingPortLow, BulkBondingPortHigh)));
}

bool TBulkBondingLocalSocketsDirectory::RegisterConnection(TCustomBulkConnection* Connection, uint16_t& PortA,
                                                           uint16_t& PortB)
{
  if (!HasRoomForConnection())
    return false;
  for (int32_t draw = 0; draw < MaxPortDraws; ++draw)
  {
    const uint16_t a = DrawPort();
    const uint16_t b = DrawPort();
    void* taken = nullptr;
    if (FPortAUsers[a] != 0 || FKeys.TryGetValue(ConnectionKey(a, b), taken) ||
        FKeys.TryGetValue(ListenerKey(a), taken))
      continue;
    FKeys.Add(ConnectionKey(a, b), Connection);
    ++FPortAUsers[a];
    PortA = a;
    PortB = b;
    return true;
  }
  return false;
}

void TBulkBondingLocalSocketsDirectory::UnregisterConnection(uint16_t PortA, uint16_t PortB)
{
  void* value = nullptr;
  const int32_t key = ConnectionKey(PortA, PortB);
  if (FKeys.TryGetValue(key, value))
  {
    FKeys.Remove(key);
    if (FPortAUsers[PortA] != 0)
      --FPortAUsers[PortA];
  }
  else
    LogFmt(lsCritical, "UnregisterConnectionPort failed ", uint32_t(key), " ", ntohs(PortA), " ",
           ntohs(PortB));
}

bool TBulkBondingLocalSocketsDirectory::RegisterListener(TCustomBulkConnection* Connection, uint16_t PortA)
{
  void* taken = nullptr;
  if (FKeys.TryGetValue(ListenerKey(PortA), taken))
    return false;
  FKeys.Add(ListenerKey(PortA), Connection);
  return true;
}

void TBulkBondingLocalSocketsDirectory::UnregisterListener(TCustomBulkConnection* Connection, uint16_t PortA)
{
  void* value = nullptr;
  if (FKeys.TryGetValue(ListenerKey(PortA), value) && value == Connection)
    FKeys.Remove(ListenerKey(PortA));
}

} // namespace corvalin
