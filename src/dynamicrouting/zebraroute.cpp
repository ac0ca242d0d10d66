/*
 * Cuts a route's keys out of the record as raw leading bytes and hands out records from a counting
 * pool. Because keys are plain byte copies, two routes match only if each field inside the key,
 * the zero block included, holds the same bytes.
 */
#include "dynamicrouting/zebraroute.h"

#include <cstring>

namespace corvalin
{

T192BitKey ZebraPrefixKey(const TZebraRoute& Route)
{
  T192BitKey Key;
  std::memcpy(Key.Bytes, &Route, sizeof Key.Bytes);
  return Key;
}

T512BitKey ZebraRouteKey(const TZebraRoute& Route)
{
  T512BitKey Key;
  std::memcpy(Key.Bytes, &Route, sizeof Key.Bytes);
  return Key;
}

bool SameZebraPrefix(const TZebraRoute& A, const TZebraRoute& B)
{
  return std::memcmp(&A, &B, sizeof(T192BitKey)) == 0;
}

bool IsIPv4ZebraRoute(const TZebraRoute& Route)
{
  return IsIPv4Address(Route.Network);
}

std::string ZebraNetworkText(const TZebraRoute& Route)
{
  return AddressToStr(Route.Network) + "/" + std::to_string(Route.PrefixLength);
}

uint32_t ZebraIPv4Value(const TIPv4orV6Address& Address)
{
  uint32_t Value;
  std::memcpy(&Value, Address.Bytes + 12, 4);
  return Value;
}

void SetZebraIPv4Value(TIPv4orV6Address& Address, uint32_t Value)
{
  // Clearing the first 12 bytes gives the ::a.b.c.d form and wipes what an earlier IPv6 address
  // left there.
  std::memset(Address.Bytes, 0, 12);
  std::memcpy(Address.Bytes + 12, &Value, 4);
}

TZebraRoutePool::TZebraRoutePool(uint32_t ItemsPerChunk)
    : TMemoryCacheManager(sizeof(TZebraRoute), ItemsPerChunk)
{
  SetName("ZebraRouteMemoryCache");
}

TZebraRoute* TZebraRoutePool::CopyRoute(const TZebraRoute& Route)
{
  auto* Copy = static_cast<TZebraRoute*>(Alloc());
  std::memcpy(Copy, &Route, sizeof Route);
  return Copy;
}

void* TZebraRoutePool::Alloc()
{
  // Counted after the pool call, so an exception there leaves the count unchanged.
  void* Block = AllocFromPool();
  ++FInUse;
  return Block;
}

void* TZebraRoutePool::AllocZeroed()
{
  void* Block = AllocZeroedFromPool();
  ++FInUse;
  return Block;
}

void TZebraRoutePool::Release(void* Block)
{
  if (Block == nullptr)
    return;
  // Null returned above, so it never lowers the count.
  --FInUse;
  TMemoryCacheManager::Release(Block);
}

} // namespace corvalin
