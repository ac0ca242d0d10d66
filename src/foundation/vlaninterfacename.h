// The kernel's name of a VLAN sub-interface of a port ("eth0.12"): every place that
// hands the name to a program, a filter rule, a routing daemon or a table builds it here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace corvalin
{

// The appliance's LAN port.
inline constexpr std::string_view LANPortName = "eth0";

// Port itself for VLAN 0 (untagged), otherwise Port "." VLANId.
std::string VLANInterfaceName(std::string_view Port, int32_t VLANId);

// The same on the LAN port: "eth0" or "eth0.12".
std::string LANInterfaceName(int32_t VLANId);

} // namespace corvalin
