/*
 * Hands interface questions straight to the foundation helpers and combines their answers into one
 * announcement record. The record is read through the virtual methods, so a test's substitute
 * supplies its kernel values too. Nothing is kept here between calls.
 */
#include "dynamicrouting/zebrakernelinterfaces.h"

#include "foundation/interfaceinfo.h"

namespace corvalin
{

int32_t TZebraKernelInterfaces::Index(std::string_view Name) const
{
  return GetInterfaceIndex(Name);
}

TMACAddress TZebraKernelInterfaces::MAC(std::string_view Name) const
{
  // Zeroed first, so a lookup that writes nothing leaves the all-zero MAC.
  TMACAddress Address{};
  GetInterfaceMAC(Address, Name);
  return Address;
}

int32_t TZebraKernelInterfaces::MTU(std::string_view Name) const
{
  return GetInterfaceMTU(Name);
}

std::string TZebraKernelInterfaces::IPv4Text(std::string_view Name) const
{
  return GetInterfaceIPv4Str(Name);
}

std::string TZebraKernelInterfaces::NetmaskText(std::string_view Name) const
{
  return GetInterfaceNetmaskStr(Name);
}

const TZebraKernelInterfaces& TZebraKernelInterfaces::Real()
{
  static const TZebraKernelInterfaces Machine;
  return Machine;
}

TZebraLocalInterface ReadZebraLocalInterface(const TZebraKernelInterfaces& Kernel, const std::string& Name)
{
  TZebraLocalInterface Record;
  Record.Name = Name;
  Record.IPv4Address = StrToIPv4Value(Kernel.IPv4Text(Name));
  Record.KernelIndex = Kernel.Index(Name);
  const int32_t PrefixLength = IPv4MaskToPrefixLength(StrToIPv4Value(Kernel.NetmaskText(Name)));
  // A negative length is stored as 0; the bare cast would turn -1 into 65535.
  Record.IPv4PrefixLength = uint16_t(PrefixLength < 0 ? 0 : PrefixLength);
  Record.MTU = Kernel.MTU(Name);
  Record.MAC = Kernel.MAC(Name);
  return Record;
}

} // namespace corvalin
