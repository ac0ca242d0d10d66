/*
 * Hands out random local port pairs and maps them, and the ports of listening sockets, to
 * connections. Registering a connection moves three records together: the key table, the user
 * count of port A and, when given, the tunnel's share. Unregistering takes all three back, so a
 * caller passes the same share to both calls.
 */
#include "bonding/bulkbondinglocalsocketsdirectory.h"

#include "foundation/log.h"

#include <algorithm>
#include <arpa/inet.h>

namespace corvalin
{

namespace
{
// A free pair is found at once while the table is far from full; a bound
// keeps a broken random source from spinning the routing core.
constexpr int32_t MaxPortDraws = 256;
} // namespace

// One counter for each 16-bit value, so that a port in network order indexes the array directly.
TBulkBondingLocalSocketsDirectory::TBulkBondingLocalSocketsDirectory(const TRandomSource& Random)
    : FRandom(Random), FPortAUsers(65536, 0)
{
}

uint32_t TBulkBondingLocalSocketsDirectory::ShareLimit() const
{
  // No tunnel counts as one, which also keeps the divisor from being zero. One tunnel gets 8128
  // keys, three get 2709 each, and four or more get 2032.
  return BulkBondingKeyLimit / std::clamp<uint32_t>(FTunnels, 1, BulkBondingShareWays);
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
                                                           uint16_t& PortB, TTunnelShare* Share)
{
  if (!HasRoomForConnection(Share))
    return false;
  for (int32_t draw = 0; draw < MaxPortDraws; ++draw)
  {
    const uint16_t a = DrawPort();
    const uint16_t b = DrawPort();
    void* taken = nullptr;
    // The counter rules out a port A in use by a connection before the table is asked; the
    // listener key is looked up apart because a listener does not move that counter.
    if (FPortAUsers[a] != 0 || FKeys.TryGetValue(ConnectionKey(a, b), taken) ||
        FKeys.TryGetValue(ListenerKey(a), taken))
      continue;
    FKeys.Add(ConnectionKey(a, b), Connection);
    ++FPortAUsers[a];
    if (Share != nullptr)
      ++Share->Keys;
    PortA = a;
    PortB = b;
    return true;
  }
  return false;
}

void TBulkBondingLocalSocketsDirectory::UnregisterConnection(uint16_t PortA, uint16_t PortB,
                                                             TTunnelShare* Share)
{
  void* value = nullptr;
  const int32_t key = ConnectionKey(PortA, PortB);
  // Where the key is missing, neither the counter of port A nor the share moves.
  if (FKeys.TryGetValue(key, value))
  {
    FKeys.Remove(key);
    if (FPortAUsers[PortA] != 0)
      --FPortAUsers[PortA];
    if (Share != nullptr && Share->Keys != 0)
      --Share->Keys;
  }
  else
    LogFmt(lsCritical, "UnregisterConnectionPort failed ", uint32_t(key), " ", ntohs(PortA), " ",
           ntohs(PortB));
}

bool TBulkBondingLocalSocketsDirectory::RegisterListener(TCustomBulkConnection* Connection, uint16_t PortA,
                                                         TTunnelShare* Share)
{
  void* taken = nullptr;
  if (FKeys.TryGetValue(ListenerKey(PortA), taken))
    return false;
  // No room test is made here, but the key counts in the table and the share, and so in the test
  // for the next connection.
  FKeys.Add(ListenerKey(PortA), Connection);
  if (Share != nullptr)
    ++Share->Keys;
  return true;
}

void TBulkBondingLocalSocketsDirectory::UnregisterListener(TCustomBulkConnection* Connection, uint16_t PortA,
                                                           TTunnelShare* Share)
{
  void* value = nullptr;
  if (FKeys.TryGetValue(ListenerKey(PortA), value) && value == Connection)
  {
    FKeys.Remove(ListenerKey(PortA));
    if (Share != nullptr && Share->Keys != 0)
      --Share->Keys;
  }
}

} // namespace corvalin
