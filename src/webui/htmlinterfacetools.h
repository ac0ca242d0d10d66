// The plain HTML views of an Ethernet port: "interfaceinfo" (ifconfig and
// ethtool of the port, filtered) and "arptable" (the kernel's ARP entries of
// the port's device as address and hardware address). Ports and filters are
// the AJAX tools' (ajaxinterfacetools.h); the programs get the device as an
// argument of their own, never through a shell.
#pragma once

#include "webui/htmlconfigtool.h"

#include <string>

namespace corvalin
{

class TConfigInterfaceInfoTool : public THTMLConfigTool
{
public:
  using THTMLConfigTool::THTMLConfigTool;
  static constexpr int32_t ProgramTimeoutMs = 10000;
  std::string HandleRequest() override;
};

class TConfigARPTool : public THTMLConfigTool
{
public:
  using THTMLConfigTool::THTMLConfigTool;
  std::string HandleRequest() override;
};

} // namespace corvalin
