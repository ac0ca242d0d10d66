// The network tools of the command line: ping and traceroute run the
// system's programs on a pseudo-terminal through the tool's site (on the LAN
// settings object from tun0's address). Counts and sizes are limited to what
// the programs take; the host must be an address or a host name, never a
// word the program would read as an option, and the command line is a list
// of arguments, never a shell's text.
#pragma once

#include "cli/cliconfigtools.h"
#include "foundation/networktoolcommands.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace corvalin
{

// The tools' options.
std::unique_ptr<TArgumentParser> PingToolParser();
std::unique_ptr<TArgumentParser> TracerouteToolParser();

// The options as the user gave them, limited: count 1 to 999 (3), size 1 to
// 1500 (56).
TPingOptions ReadPingOptions(const TParseResult& Result);
// maxhops 1 to 255 (30 when not a number), probes 1 to 10 (3), udpport 1 to
// 65535 (33434), the packet size (the second plain word) 0 to 65000 or none.
TTracerouteOptions ReadTracerouteOptions(const TParseResult& Result);

class TCLIConfigPingTool : public TCLIConfigTool
{
public:
  TCLIConfigPingTool(TCLIConfigThread& Session, std::string ObjectPath, const std::string& Arguments,
                     TCLIToolEnvironment Environment);
  void Run() override;
};

class TCLIConfigTracerouteTool : public TCLIConfigTool
{
public:
  TCLIConfigTracerouteTool(TCLIConfigThread& Session, std::string ObjectPath, const std::string& Arguments,
                           TCLIToolEnvironment Environment);
  void Run() override;
};

} // namespace corvalin
