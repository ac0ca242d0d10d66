// What the dynamic routing asks the kernel about network interfaces (index,
// hardware address, MTU, IPv4 address and netmask), behind one seam so that
// tests describe interfaces of their own; and the record of the two
// interfaces every zebra connection announces from a copy, eth0 and tun0.
#pragma once

#include "foundation/ipaddress.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace corvalin
{

class TZebraKernelInterfaces
{
public:
  virtual ~TZebraKernelInterfaces() = default;
  // -1 when the kernel has no such interface.
  virtual int32_t Index(std::string_view Name) const;
  // The all-zero MAC when unknown.
  virtual TMACAddress MAC(std::string_view Name) const;
  virtual int32_t MTU(std::string_view Name) const;
  // "0.0.0.0" when the interface has no IPv4 address.
  virtual std::string IPv4Text(std::string_view Name) const;
  virtual std::string NetmaskText(std::string_view Name) const;

  // The machine's own answers.
  static const TZebraKernelInterfaces& Real();
};

// eth0 or tun0 as the zebra connections announce it.
struct TZebraLocalInterface
{
  std::string Name; // at most 20 characters go on the wire
  int32_t KernelIndex = -1;
  uint16_t IPv4PrefixLength = 0;
  uint32_t IPv4Address = 0; // network order
  uint16_t IPv6PrefixLength = 0;
  TIPv4orV6Address IPv6Address{};
  int32_t MTU = 0;
  TMACAddress MAC{};
};

// The record of Name as the kernel has it now; the IPv6 fields stay zero.
TZebraLocalInterface ReadZebraLocalInterface(const TZebraKernelInterfaces& Kernel, const std::string& Name);

} // namespace corvalin
