/*
 * Joins port and decimal VLAN number in one function; the LAN variant only fills in the port.
 */
#include "foundation/vlaninterfacename.h"

namespace corvalin
{

std::string VLANInterfaceName(std::string_view Port, int32_t VLANId)
{
  std::string Name(Port);
  if (VLANId != 0)
    Name += "." + std::to_string(VLANId);
  return Name;
}

std::string LANInterfaceName(int32_t VLANId)
{
  return VLANInterfaceName(LANPortName, VLANId);
}

} // namespace corvalin
