// Questions to the kernel about one network interface. Each opens a
// short-lived IPv4 datagram socket for its ioctl; names longer than 15
// characters are refused rather than cut to another interface's name.
// EthtoolRequest takes the caller's socket, for a series of requests.
#pragma once

#include "foundation/ipaddress.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace corvalin
{

// "0.0.0.0" when the interface has no IPv4 address or does not exist.
std::string GetInterfaceIPv4Str(std::string_view Name);
std::string GetInterfaceNetmaskStr(std::string_view Name);
// The interface's first IPv6 address that is not link-local (those need a
// scope to be bound or reached), compressed; "" when it has none.
std::string GetInterfaceIPv6Str(std::string_view Name);
// -1 on failure.
int32_t GetInterfaceIndex(std::string_view Name);
// The all-zero MAC (and false) on failure.
bool GetInterfaceMAC(TMACAddress& MAC, std::string_view Name);
// -1 on failure.
int32_t GetInterfaceMTU(std::string_view Name);

// One ethtool request (SIOCETHTOOL) for the interface on Socket, Data the
// command's structure; a name that does not fit is refused.
bool EthtoolRequest(int Socket, std::string_view Name, void* Data);

} // namespace corvalin
