// The browser's read-only views of an Ethernet port: "interfaceinfo" (what
// ifconfig and ethtool report about the port, filtered) and "arptable" (the
// kernel's ARP entries of one device). Both answer in one reply that the
// browser repeats with "refresh".
//
// The LAN settings show eth0, a LAN alias eth0 or its VLAN's device
// "eth0.N", the hub's WAN port its own device; other objects are refused
// with "Unsupported Interface type.". The programs get the device as an
// argument of their own, never through a shell, and only a device name of
// the appliance's own ports.
#pragma once

#include "config/configtool.h"
#include "webui/ajaxconfigtool.h"

#include <string>
#include <vector>

namespace corvalin
{

// What the kernel's ARP table lists for Device: "address" padded to 16
// characters followed by the hardware address, one line per entry; lines
// that do not have the table's six fields never match.
std::vector<std::string> ARPTableLines(const std::vector<std::string>& Table, const std::string& Device);

// Reads at most MaxLines lines of the file (the kernel's ARP table).
std::vector<std::string> ReadTableFile(const std::string& Path, size_t MaxLines = 10000);

// A device name that may be handed to a program: 1 to 15 bytes of
// [A-Za-z0-9_.-], not starting with "-".
bool IsSafeDeviceName(const std::string& Device);

class TPersistent;

// The port a view of Object shows: its heading and device; Heading is empty
// for an object that is no such port. Both tool families use it.
struct TPortView
{
  std::string Heading;
  std::string Device;
  // Interface information only: the WAN port is not running.
  bool Down = false;
};
TPortView InterfaceInfoPort(const TPersistent* Object);
TPortView ARPTablePort(const TPersistent* Object);
constexpr const char* UnsupportedInterfaceText = "Unsupported Interface type.";

class TAJAXConfigInterfaceInfoTool : public TAJAXConfigTool
{
public:
  using TAJAXConfigTool::TAJAXConfigTool;
  std::string HandleRequest() override;

  // ifconfig's lines without the name column: the name (and its colon) on a
  // port's first line, the indent of at most 10 blanks on the others.
  static bool FilterIfconfigLine(std::string& Line);
  // ethtool's lines without their leading tab; lines about the port's kind,
  // wake-up, message level and interrupt are dropped.
  static bool FilterEthtoolLine(std::string& Line);

private:
  // The program's kept lines into the output area.
  void RunCommand(const std::vector<std::string>& Argv, const TConfigToolLineFilter& Filter);
};

class TAJAXConfigARPTool : public TAJAXConfigTool
{
public:
  using TAJAXConfigTool::TAJAXConfigTool;
  std::string HandleRequest() override;

  // The kernel's table (a file the tests may name).
  static inline std::string TablePath = "/proc/net/arp";
};

} // namespace corvalin
