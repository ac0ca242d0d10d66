// A kernel ARP table and raw ARP sockets in memory: what was asked, sent and
// written is recorded.
#pragma once

#include "routingcore/arpresolver.h"

#include <map>
#include <set>
#include <string>
#include <vector>

namespace corvalin::test
{

inline uint32_t IPv4Of(const char* Text)
{
  return StrToIPv4Value(Text);
}

inline TMACAddress MACOf(uint8_t Last)
{
  return TMACAddress{{0x02, 0x00, 0x00, 0x00, 0x00, Last}};
}

// Keeps one ARP table for all interfaces: the name passed to the kernel entry calls is recorded on
// writes but never selects an entry.
class TFakeARPSystem : public TARPSystem
{
public:
  bool OpenRawARPHandle(const std::string& Name, TRawARPHandle& Handle) override
  {
    // Counted before the lookup, so opens that fail count too.
    ++Opens;
    auto it = InterfaceIPv4.find(Name);
    if (it == InterfaceIPv4.end())
      return false;
    Handle = TRawARPHandle{100, 7, OwnMAC, it->second, true};
    return true;
  }
  bool SendRawARPFrame(TRawARPHandle& Handle, const uint8_t* Frame, uint32_t Length) override
  {
    if (!Handle.Open)
      return false;
    // With FailSends at 1, one send fails and shuts the handle. The next send on that handle
    // returns false at the test above without using up another failure; sending works again once
    // OpenRawARPHandle has filled the handle anew.
    if (FailSends > 0)
    {
      --FailSends;
      Handle.Open = false;
      return false;
    }
    Sent.emplace_back(Frame, Frame + Length);
    return true;
  }
  void CloseRawARPHandle(TRawARPHandle& Handle) override { Handle.Open = false; }
  bool GetKernelARPEntry(const std::string&, uint32_t Address, TMACAddress& MAC) override
  {
    // Recorded before the lookup, so Asked also lists addresses the table lacks.
    Asked.push_back(Address);
    auto it = Kernel.find(Address);
    if (it == Kernel.end())
      return false;
    MAC = it->second;
    return true;
  }
  bool SetKernelARPEntry(const std::string& Name, uint32_t Address, const TMACAddress& MAC) override
  {
    Written.push_back({Name, Address});
    // Stored as well as recorded, so a later GetKernelARPEntry for this address finds the MAC.
    Kernel[Address] = MAC;
    return true;
  }

  bool InterfaceExists(const std::string& Name) override { return InterfaceIPv4.count(Name) != 0; }

  std::map<std::string, uint32_t> InterfaceIPv4{{"eth0", IPv4Of("192.168.1.1")}};
  TMACAddress OwnMAC{{0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0x01}};
  std::map<uint32_t, TMACAddress> Kernel;
  std::vector<uint32_t> Asked;
  std::vector<std::vector<uint8_t>> Sent;
  std::vector<std::pair<std::string, uint32_t>> Written;
  int32_t FailSends = 0;
  int32_t Opens = 0;
};

} // namespace corvalin::test
