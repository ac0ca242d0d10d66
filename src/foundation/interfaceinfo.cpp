#include "foundation/interfaceinfo.h"

#include "foundation/uniquedescriptor.h"

#include <ifaddrs.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstring>

namespace corvalin
{

namespace
{

// The ioctl's answer in Request, or false.
bool QueryInterface(std::string_view Name, unsigned long Code, ifreq& Request)
{
  if (Name.empty() || Name.size() >= IFNAMSIZ)
    return false;
  // Zeroing supplies the terminator, since only the name's characters are copied and the view need
  // not end in one.
  std::memset(&Request, 0, sizeof Request);
  std::memcpy(Request.ifr_name, Name.data(), Name.size());
  TUniqueDescriptor Socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!Socket.Valid())
    return false;
  return ::ioctl(Socket.Get(), Code, &Request) == 0;
}

std::string QueryIPv4(std::string_view Name, unsigned long Code)
{
  ifreq Request;
  if (!QueryInterface(Name, Code, Request) || Request.ifr_addr.sa_family != AF_INET)
    return "0.0.0.0";
  sockaddr_in Address;
  // Copying avoids reading the sockaddr through a pointer of another type.
  std::memcpy(&Address, &Request.ifr_addr, sizeof Address);
  return IPv4ToStr(Address.sin_addr.s_addr);
}

} // namespace

bool EthtoolRequest(int Socket, std::string_view Name, void* Data)
{
  if (Name.empty() || Name.size() >= IFNAMSIZ)
    return false;
  ifreq Request{};
  std::memcpy(Request.ifr_name, Name.data(), Name.size());
  Request.ifr_data = static_cast<char*>(Data);
  return ::ioctl(Socket, SIOCETHTOOL, &Request) == 0;
}

std::string GetInterfaceIPv4Str(std::string_view Name)
{
  return QueryIPv4(Name, SIOCGIFADDR);
}

std::string GetInterfaceNetmaskStr(std::string_view Name)
{
  return QueryIPv4(Name, SIOCGIFNETMASK);
}

std::string GetInterfaceIPv6Str(std::string_view Name)
{
  ifaddrs* List = nullptr;
  // The name is tested before the list is fetched, so this early return has nothing to free.
  if (Name.empty() || Name.size() >= IFNAMSIZ || ::getifaddrs(&List) != 0)
    return "";
  std::string Found;
  // Stops at the first hit through the loop condition, so the list is still freed below.
  for (const ifaddrs* Entry = List; Entry != nullptr && Found.empty(); Entry = Entry->ifa_next)
  {
    // An entry can lack an address, so the null test must precede the family test.
    if (Entry->ifa_addr == nullptr || Entry->ifa_addr->sa_family != AF_INET6 || Name != Entry->ifa_name)
      continue;
    sockaddr_in6 Address;
    std::memcpy(&Address, Entry->ifa_addr, sizeof Address);
    if (IN6_IS_ADDR_LINKLOCAL(&Address.sin6_addr))
      continue;
    TIPv4orV6Address Value;
    std::memcpy(Value.Bytes, &Address.sin6_addr, 16);
    Found = IPv6ToShortStr(Value);
  }
  ::freeifaddrs(List);
  return Found;
}

int32_t GetInterfaceIndex(std::string_view Name)
{
  ifreq Request;
  if (!QueryInterface(Name, SIOCGIFINDEX, Request))
    return -1;
  return Request.ifr_ifindex;
}

bool GetInterfaceMAC(TMACAddress& MAC, std::string_view Name)
{
  // Cleared before the query, so a failure cannot leave an earlier MAC in place.
  MAC = TMACAddress{};
  ifreq Request;
  if (!QueryInterface(Name, SIOCGIFHWADDR, Request))
    return false;
  std::memcpy(MAC.Bytes, Request.ifr_hwaddr.sa_data, 6);
  return true;
}

int32_t GetInterfaceMTU(std::string_view Name)
{
  ifreq Request;
  if (!QueryInterface(Name, SIOCGIFMTU, Request))
    return -1;
  return Request.ifr_mtu;
}

} // namespace corvalin
