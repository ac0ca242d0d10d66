// The plain HTML network tests through one interface of the appliance:
// "ping" and "traceroute" show their form and, once a host is given, the
// program's lines as it prints them.
//
// The interface comes from the source object as for the browser's AJAX
// tools (the hub's WAN port, the LAN settings, a LAN alias); any other
// object gets the page's frame and nothing in it. The host must be an
// address or a host name that resolves before anything runs; the program
// gets a list of arguments with "--" before the host, never a shell line.
#pragma once

#include "webui/htmlconfigtool.h"

#include <functional>
#include <string>
#include <vector>

namespace corvalin
{

struct TNetworkToolSite;

// Shared by both tools: the page around the form and the result part.
class THTMLNetworkTool : public THTMLConfigTool
{
public:
  using THTMLConfigTool::THTMLConfigTool;
  // A ping of 999 counts waits about a second per count, so the program's
  // time-out follows the count; traceroute's is fixed.
  static constexpr int32_t TracerouteTimeoutMs = 300000;

protected:
  // The whole page: the frame; for an object with an interface what Form
  // sends (heading, text, form) and the result part for the program Form
  // returns.
  struct TProgram
  {
    std::vector<std::string> Argv;
    int32_t TimeoutMs = TracerouteTimeoutMs;
  };
  std::string Answer(std::string_view Title, const std::function<TProgram(const TNetworkToolSite&)>& Form);
};

class TConfigPingTool : public THTMLNetworkTool
{
public:
  using THTMLNetworkTool::THTMLNetworkTool;
  std::string HandleRequest() override;
};

class TConfigTracerouteTool : public THTMLNetworkTool
{
public:
  using THTMLNetworkTool::THTMLNetworkTool;
  std::string HandleRequest() override;
};

} // namespace corvalin
