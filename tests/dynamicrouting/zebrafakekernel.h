// Interfaces as a test describes them, in place of the kernel's answers.
#pragma once

#include "dynamicrouting/zebrakernelinterfaces.h"

#include <map>
#include <string>
#include <string_view>

namespace corvalin::test
{

// Answers every query from the Interfaces map, which is public so that a test can change or erase
// an interface halfway through. An unknown name gives index and MTU -1, a zero MAC and 0.0.0.0.
class TFakeZebraKernel : public TZebraKernelInterfaces
{
public:
  // Appliance fills this by position, so the order of the members is part of its use.
  struct TInterface
  {
    int32_t Index = -1;
    TMACAddress MAC{};
    int32_t MTU = 1500;
    std::string IPv4 = "0.0.0.0";
    std::string Netmask = "0.0.0.0";
  };

  // eth0 (index 2, 192.168.1.1/24, MAC 02:11:22:33:44:55), tun0 (index 9,
  // 172.23.0.1/17, MTU 1400) and eth0.12 (index 12).
  static TFakeZebraKernel Appliance()
  {
    TFakeZebraKernel Kernel;
    Kernel.Interfaces["eth0"] = {
        2, {{0x02, 0x11, 0x22, 0x33, 0x44, 0x55}}, 1500, "192.168.1.1", "255.255.255.0"};
    Kernel.Interfaces["tun0"] = {9, {}, 1400, "172.23.0.1", "255.255.128.0"};
    // Has no MAC of its own; the interface table test relies on this to see eth0's address taken
    // instead.
    Kernel.Interfaces["eth0.12"] = {12, {}, 1500, "0.0.0.0", "0.0.0.0"};
    return Kernel;
  }

  int32_t Index(std::string_view Name) const override
  {
    const TInterface* Found = Find(Name);
    return Found != nullptr ? Found->Index : -1;
  }
  TMACAddress MAC(std::string_view Name) const override
  {
    const TInterface* Found = Find(Name);
    return Found != nullptr ? Found->MAC : TMACAddress{};
  }
  int32_t MTU(std::string_view Name) const override
  {
    const TInterface* Found = Find(Name);
    return Found != nullptr ? Found->MTU : -1;
  }
  std::string IPv4Text(std::string_view Name) const override
  {
    const TInterface* Found = Find(Name);
    return Found != nullptr ? Found->IPv4 : "0.0.0.0";
  }
  std::string NetmaskText(std::string_view Name) const override
  {
    const TInterface* Found = Find(Name);
    return Found != nullptr ? Found->Netmask : "0.0.0.0";
  }

  // std::less<> allows a lookup by string_view without building a string.
  std::map<std::string, TInterface, std::less<>> Interfaces;

private:
  // The pointer leads into the map and ends with its element, so the callers copy what they need
  // at once.
  const TInterface* Find(std::string_view Name) const
  {
    const auto At = Interfaces.find(Name);
    return At == Interfaces.end() ? nullptr : &At->second;
  }
};

} // namespace corvalin::test
