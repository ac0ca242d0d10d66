/*
 * Turns the object a view was opened on into a port and prints what the system knows about that
 * port. InterfaceInfoPort and ARPTablePort do the mapping, and an empty heading is their way to
 * say that the object has no such view. The interface view then runs ifconfig and ethtool and
 * passes their lines through a filter each, while the ARP view reads the kernel's table and picks
 * the lines of one device.
 */
#include "webui/ajaxinterfacetools.h"

#include "appliance/hubwaninterface.h"
#include "appliance/routerlanaliases.h"
#include "appliance/routerlansettings.h"
#include "foundation/vlaninterfacename.h"
#include "webui/ajaxshellthread.h"

#include <fstream>
#include <sstream>

namespace corvalin
{

namespace
{

constexpr std::string_view LANDevice = "eth0";
constexpr std::string_view Unsupported = UnsupportedInterfaceText;

} // namespace

std::vector<std::string> ARPTableLines(const std::vector<std::string>& Table, const std::string& Device)
{
  std::vector<std::string> Lines;
  for (const std::string& Line : Table)
  {
    std::istringstream Words(Line);
    std::vector<std::string> Fields;
    std::string Field;
    // Reads up to seven words, one more than a valid entry has, so that a longer line is told
    // apart from one of exactly six. The table's title line fails this way.
    while (Fields.size() <= 6 && Words >> Field)
      Fields.push_back(Field);
    if (Fields.size() != 6 || Fields[5] != Device)
      continue;
    std::string Address = Fields[0];
    if (Address.size() < 16)
      Address.resize(16, ' ');
    Lines.push_back(Address + Fields[3]);
  }
  return Lines;
}

// A file that cannot be opened gives an empty list, the same as an empty file.
std::vector<std::string> ReadTableFile(const std::string& Path, size_t MaxLines)
{
  std::vector<std::string> Lines;
  std::ifstream File(Path);
  std::string Line;
  while (Lines.size() < MaxLines && std::getline(File, Line))
  {
    // A line longer than any table line is cut.
    if (Line.size() > 4096)
      Line.resize(4096);
    Lines.push_back(std::move(Line));
  }
  return Lines;
}

// A leading "-" would be taken as an option by the program that gets the name, and 15 bytes is the
// longest interface name Linux allows. The dot is needed for VLAN devices such as "eth0.5".
bool IsSafeDeviceName(const std::string& Device)
{
  if (Device.empty() || Device.size() > 15 || Device.front() == '-')
    return false;
  for (char C : Device)
    if (!((C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || (C >= '0' && C <= '9') || C == '_' ||
          C == '.' || C == '-'))
      return false;
  return true;
}

// A LAN alias matches neither case here, so its heading stays empty and the interface view refuses
// it, although ARPTablePort accepts it.
TPortView InterfaceInfoPort(const TPersistent* Object)
{
  TPortView Port;
  if (dynamic_cast<const TRouterLANSettings*>(Object))
  {
    Port.Device = LANDevice;
    Port.Heading = "Ethernet Info for LAN Interface";
  }
  else if (const auto* WAN = dynamic_cast<const TRouterWANInterface*>(Object))
  {
    Port.Device = WAN->GetInterfaceName();
    Port.Down = !WAN->IsActive();
    Port.Heading = "Ethernet Info for WAN Interface";
  }
  return Port;
}

TPortView ARPTablePort(const TPersistent* Object)
{
  TPortView Port;
  if (const auto* WAN = dynamic_cast<const TRouterWANInterface*>(Object))
  {
    Port.Device = WAN->GetInterfaceName();
    Port.Heading = "ARP table for WAN Interface";
  }
  else if (dynamic_cast<const TRouterLANSettings*>(Object))
  {
    Port.Device = LANDevice;
    Port.Heading = "ARP table for LAN Interface";
  }
  else if (const auto* Alias = dynamic_cast<const TRouterLANAlias*>(Object))
  {
    Port.Device = VLANInterfaceName(LANDevice, Alias->GetVLANIdValue());
    Port.Heading = "ARP table for LAN alias " + Alias->GetName();
  }
  return Port;
}

// "eth0: flags=4163" starts with a name, so Start moves to 5 and all blanks after it go, leaving
// "flags=4163". An indented line keeps Start at 0 and loses at most 10 blanks, so deeper indents
// keep the rest. A line that is a name without any blank becomes empty, but is still printed.
bool TAJAXConfigInterfaceInfoTool::FilterIfconfigLine(std::string& Line)
{
  // The column is 10 characters wide in the older layout ("eth0      Link
  // encap:...") and the name with a colon, then 8 blanks, in the present one
  // ("eth0: flags=..."); a fixed cut would eat the start of every value line
  // of the latter.
  size_t Start = 0;
  if (!Line.empty() && Line.front() != ' ' && Line.front() != '\t')
    Start = Line.find_first_of(" \t");
  if (Start == std::string::npos)
    Start = Line.size();
  const size_t Limit = Start + (Start == 0 ? 10 : Line.size());
  while (Start < Line.size() && Start < Limit && (Line[Start] == ' ' || Line[Start] == '\t'))
    ++Start;
  Line.erase(0, Start);
  return true;
}

// The texts are searched anywhere in the line because ethtool indents its values with a tab. The
// search heeds case, so "Port:" does not cover "Supported ports:", which needs an entry of its
// own.
bool TAJAXConfigInterfaceInfoTool::FilterEthtoolLine(std::string& Line)
{
  static const char* const Dropped[] = {
      "Supported ports:",       "Port:",     "PHYAD:", "Transceiver:", "Supports Wake-on:", "Wake-on:",
      "Current message level:", "Interrupt:"};
  if (Line.rfind("Settings for", 0) == 0)
    return false;
  for (const char* Text : Dropped)
    if (Line.find(Text) != std::string::npos)
      return false;
  if (!Line.empty())
    Line.erase(0, 1);
  return true;
}

void TAJAXConfigInterfaceInfoTool::RunCommand(const std::vector<std::string>& Argv,
                                              const TConfigToolLineFilter& Filter)
{
  RunProgramForLines(Argv, Filter,
                     [this](const std::string& Line)
                     {
                       WriteLine(Line);
                       return true;
                     });
}

std::string TAJAXConfigInterfaceInfoTool::HandleRequest()
{
  if (std::string Error = CheckSourceObject(false); !Error.empty())
    return Error;
  const TPortView Port = InterfaceInfoPort(SourceObject());
  // The name is checked before it becomes an argument of the two programs below.
  if (Port.Heading.empty() || !IsSafeDeviceName(Port.Device))
    return FormatError(Unsupported);
  WriteToolStartReply("interfaceinfo", "Ethernet Interface info", SubmitRefresh, true);
  BeginForm();
  WriteHeading(Port.Heading);
  BeginOutputArea(true, "output");
  // For a WAN port that is not active neither program is started.
  if (Port.Down)
    WriteLine("Interface is down");
  else
  {
    RunCommand({"ifconfig", Port.Device}, FilterIfconfigLine);
    WriteLine("");
    RunCommand({"ethtool", Port.Device}, FilterEthtoolLine);
  }
  EndOutputArea();
  EndForm();
  return FinishReply();
}

std::string TAJAXConfigARPTool::HandleRequest()
{
  if (std::string Error = CheckSourceObject(false); !Error.empty())
    return Error;
  const TPortView Port = ARPTablePort(SourceObject());
  // No check of the device name is needed here: it is compared with a field of the table and not
  // handed to a program.
  if (Port.Heading.empty())
    return FormatError(Unsupported);
  WriteToolStartReply("arptable", "ARP table", SubmitRefresh, true);
  BeginForm();
  WriteHeading(Port.Heading);
  BeginOutputArea(true, "output");
  for (const std::string& Line : ARPTableLines(ReadTableFile(TablePath), Port.Device))
    WriteLine(Line);
  EndOutputArea();
  EndForm();
  return FinishReply();
}

} // namespace corvalin
