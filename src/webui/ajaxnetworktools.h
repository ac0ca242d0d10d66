// The browser's network tests through one interface of the appliance: "ping"
// and "traceroute" run the system's programs on a pseudo-terminal and push
// their lines to the tool's output area.
//
// The interface comes from the source object: the hub's WAN port (ping from
// its device, traceroute from the device's address), the LAN settings and
// a LAN alias (both from tun0's address). Any other object gets the start
// reply and an empty form.
//
// Nothing the browser sends reaches a program unchecked: the host must be an
// address or a host name (never a word starting with "-", no blanks, quotes
// or shell characters, at most 253 bytes) and must resolve before anything
// runs; counts and sizes are limited; the program gets a list of arguments
// with "--" before the host, never a shell line.
#pragma once

#include "webui/ajaxconfigtool.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace corvalin
{

class TPersistent;

// Where a network test leaves the appliance.
struct TNetworkToolSite
{
  // False: the object has no interface.
  bool Found = false;
  // ping's "-I" (a device or an address) and traceroute's "-s" (an address).
  std::string PingSource;
  std::string TracerouteSource;
  std::string DisplayName;
};

TNetworkToolSite NetworkToolSite(const TPersistent* Object,
                                 const std::function<std::string(std::string_view)>& InterfaceAddress);

// Shared by both tools: the site of the request's object and the result
// part below the form.
class TAJAXConfigNetworkTool : public TAJAXConfigTool
{
public:
  using TAJAXConfigTool::TAJAXConfigTool;

protected:
  // The whole reply: the start reply and, for an object with an interface,
  // what Form writes (the heading and settings) and the result part for
  // the program Form returns.
  std::string Answer(std::string_view ToolName, std::string_view VisibleName,
                     const std::function<std::vector<std::string>(const TNetworkToolSite&)>& Form);
  TNetworkToolSite Site() const;
  // Nothing for a host that is no host; the sub-headings for one that does
  // not resolve; else the output area and the program started. False when
  // the program could not start (too many tools running).
  bool WriteResult(const std::string& Host, std::vector<std::string> Argv);
};

class TAJAXConfigPingTool : public TAJAXConfigNetworkTool
{
public:
  using TAJAXConfigNetworkTool::TAJAXConfigNetworkTool;
  std::string HandleRequest() override;
};

class TAJAXConfigTracerouteTool : public TAJAXConfigNetworkTool
{
public:
  using TAJAXConfigNetworkTool::TAJAXConfigNetworkTool;
  std::string HandleRequest() override;
};

} // namespace corvalin
