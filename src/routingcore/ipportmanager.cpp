/*
 * Keeps the set of occupied keys behind the masquerading ports. AllocatePort builds a key for the
 * wished port and, while that key is taken, changes only its port until a free one turns up;
 * ReleasePort rebuilds the key from the same values and removes it. A key is found again only if
 * it is rebuilt bit for bit, so both go through MakeKey.
 */
#include "routingcore/ipportmanager.h"

#include <arpa/inet.h>

#include <cstring>

namespace corvalin
{

namespace
{

bool HasPorts(uint8_t Protocol)
{
  return Protocol == 6 || Protocol == 17;
}

T128BitKey AsDictionaryKey(const TPortAllocationKey& Key)
{
  T128BitKey k;
  std::memcpy(k.Bytes, &Key, sizeof(Key));
  return k;
}

} // namespace

TIPPortManager::TIPPortManager(uint32_t Range)
    : FLowPort(uint16_t(Range & 0xFFFF)), FHighPort(uint16_t(Range >> 16))
{
  // An inverted range shrinks to its low port; otherwise the subtraction in AllocatePort would
  // wrap to a huge count.
  if (FHighPort < FLowPort)
    FHighPort = FLowPort;
}

TPortAllocationKey TIPPortManager::MakeKey(uint32_t PublicAddress, uint32_t RemoteAddress, uint16_t Port,
                                           uint16_t RemotePort, uint8_t Protocol)
{
  TPortAllocationKey key;
  std::memset(&key, 0, sizeof(key));
  key.PublicAddress = PublicAddress;
  key.RemoteAddress = RemoteAddress;
  key.Port = Port;
  key.RemotePort = HasPorts(Protocol) ? RemotePort : Port;
  key.Protocol = Protocol;
  return key;
}

bool TIPPortManager::TryAdd(const TPortAllocationKey& Key) noexcept
{
  try
  {
    return FUsedKeys.Insert(AsDictionaryKey(Key), nullptr).second;
  }
  catch (...)
  {
    // Out of memory for a node: the port stays free and the flow untranslated.
    return false;
  }
}

bool TIPPortManager::AllocatePort(uint32_t PublicAddress, uint32_t RemoteAddress, uint16_t& Port,
                                  uint16_t RemotePort, uint8_t Protocol) noexcept
{
  uint16_t port = ntohs(Port);
  if (port < FLowPort || port > FHighPort)
  {
    port = FLowPort;
    Port = htons(port);
  }
  TPortAllocationKey key = MakeKey(PublicAddress, RemoteAddress, port, ntohs(RemotePort), Protocol);
  if (FUsedKeys.Find(AsDictionaryKey(key)) == nullptr)
    return TryAdd(key);
  // The wish itself has been tried, so it is not counted: with the range 100 to 103 and the wish
  // 102, three candidates remain, probed as 103, 100, 101.
  const uint32_t candidates = uint32_t(FHighPort) - FLowPort;
  for (uint32_t i = 0; i < candidates; ++i)
  {
    port = port == FHighPort ? FLowPort : uint16_t(port + 1);
    key.Port = port;
    // Keeps the copy in step with Port, as MakeKey will build it on release.
    if (!HasPorts(Protocol))
      key.RemotePort = port;
    if (FUsedKeys.Find(AsDictionaryKey(key)) == nullptr)
    {
      if (!TryAdd(key))
        return false;
      Port = htons(port);
      return true;
    }
  }
  return false;
}

void TIPPortManager::ReleasePort(uint32_t PublicAddress, uint32_t RemoteAddress, uint16_t Port,
                                 uint16_t RemotePort, uint8_t Protocol) noexcept
{
  FUsedKeys.Remove(
      AsDictionaryKey(MakeKey(PublicAddress, RemoteAddress, ntohs(Port), ntohs(RemotePort), Protocol)));
}

} // namespace corvalin
