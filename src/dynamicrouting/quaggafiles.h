// The routing daemons' configuration files (ospfd.conf, ospf6d.conf,
// bgpd.conf, ripd.conf, ripngd.conf, watchquagga.conf) as text. The builders
// take plain values, so a file is the same whoever asks for it; every user
// text is checked once more here because these files are read by daemons
// running as root: a line break or a comment mark in a name or password
// would add directives of its own. A builder that meets such a value builds
// nothing and says which value it was (never the value itself).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvalin
{

// What the LAN settings contribute: the main network and the aliases that
// take part in dynamic routing, each network as "address/prefix".
struct TQuaggaLANAlias
{
  std::string Network;
  bool IsIPv6 = false;
  int32_t VLANId = 0; // 0 = untagged
  std::string Area;   // dotted IPv4
  bool DynamicRouting = false;
};

struct TQuaggaLANView
{
  bool DynamicRouting = false;
  std::string Network; // empty when the LAN has none
  bool NetworkIsIPv6 = false;
  std::string Area = "0.0.0.0";
  std::string OSPFPassword;
  std::vector<TQuaggaLANAlias> Aliases;
};

struct TQuaggaNeighbor
{
  std::string IP; // empty or the zero address: left out
  bool IsIPv6 = false;
  std::string Name;
  std::string Password;
  uint32_t RemoteAS = 0; // 0: left out
  bool SoftReconfiguration = true;
};

struct TQuaggaDaemonValues
{
  bool DistributeLocalNetworks = true;
  bool RedistributeOSPF = false;
  bool RedistributeBGP = false;
  bool RedistributeRIP = false;
  int32_t HelloInterval = 10;
  int32_t DeadInterval = 40;
  uint32_t ASNumber = 0;
  std::vector<TQuaggaNeighbor> Neighbors;
};

// The lines every daemon file begins with.
struct TQuaggaHead
{
  std::string DateText;
  std::string VtyPassword;
};

// A value that can stand as one blank-separated word of a directive: not
// empty, printable ASCII without blanks, "!" or "#".
bool IsQuaggaWord(std::string_view Text);
// A value that can end a directive line (a description): printable text
// (UTF-8 allowed) without control characters, "!" or "#"; may be empty.
bool IsQuaggaLineText(std::string_view Text);
// The neighbour password as written: blanks and control characters at both
// ends removed.
std::string TrimmedNeighborPassword(const std::string& Password);

// Each false with the offending value's name in Error; Text is then empty.
bool BuildBGPDConfig(const TQuaggaHead& Head, const TQuaggaDaemonValues& BGP, std::string& Text,
                     std::string& Error);
bool BuildOSPFDConfig(const TQuaggaHead& Head, const TQuaggaDaemonValues& OSPF, const TQuaggaLANView& LAN,
                      bool AdvertiseDefaultRoute, std::string& Text, std::string& Error);
bool BuildOSPF6DConfig(const TQuaggaHead& Head, const TQuaggaDaemonValues& OSPF6, const TQuaggaLANView& LAN,
                       std::string& Text, std::string& Error);
// Router is "rip" or "ripng".
bool BuildRIPConfig(const TQuaggaHead& Head, std::string_view Router, std::string& Text, std::string& Error);
std::string BuildWatchquaggaConf(bool OSPF, bool OSPF6, bool BGP, bool RIP, bool RIPNG);

} // namespace corvalin
