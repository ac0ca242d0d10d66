#include "foundation/interfaceinfo.h"

#include "foundation/uniquedescriptor.h"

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
  std::memcpy(&Address, &Request.ifr_addr, sizeof Address);
  return IPv4ToStr(Address.sin_addr.s_addr);
}

} // namespace

std::string GetInterfaceIPv4Str(std::string_view Name)
{
  return QueryIPv4(Name, SIOCGIFADDR);
}

std::string GetInterfaceNetmaskStr(std::string_view Name)
{
  return QueryIPv4(Name, SIOCGIFNETMASK);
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
