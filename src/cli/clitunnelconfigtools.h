// The network tools of the command line: ping and traceroute run the
// system's programs on a pseudo-terminal through the tool's site (on the LAN
// settings object from tun0's address). Counts and sizes are limited to what
// the programs take; the host must be an address or a host name, never a
// word the program would read as an option, and the command line is a list
// of arguments, never a shell's text.
#pragma once

#include "cli/cliconfigtools.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace corvalin
{

struct TPingOptions
{
  int64_t Count = 3;
  int64_t Size = 56;
};

struct TTracerouteOptions
{
  bool ICMP = false;
  bool Numeric = false;
  // -1: not given.
  int64_t MaxHops = -1;
  int64_t Probes = -1;
  int64_t UDPPort = -1;
  int64_t PacketSize = -1;
};

// The tools' options.
std::unique_ptr<TArgumentParser> PingToolParser();
std::unique_ptr<TArgumentParser> TracerouteToolParser();

// The options as the user gave them, limited: count 1 to 999 (3), size 1 to
// 1500 (56).
TPingOptions ReadPingOptions(const TParseResult& Result);
// maxhops 1 to 255 (30 when not a number), probes 1 to 10 (3), udpport 1 to
// 65535 (33434), the packet size (the second plain word) 0 to 65000 or none.
TTracerouteOptions ReadTracerouteOptions(const TParseResult& Result);

// "ping [-I source] -c count -s size host".
std::vector<std::string> PingCommand(const std::string& Source, const TPingOptions& Options,
                                     const std::string& Host);
// "traceroute [-s source] [-I] [-n] [-m hops] [-q probes] [-p port] host [size]".
std::vector<std::string> TracerouteCommand(const std::string& Source, const TTracerouteOptions& Options,
                                           const std::string& Host);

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
