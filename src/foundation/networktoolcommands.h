// The command lines of the network test programs (ping, traceroute) that the
// command line and the browser's tools run. Counts and sizes are limited to
// what the programs take; the host comes last, after "--", so even a word
// that slipped past the caller's host check is never read as an option. The
// result is a list of arguments for a program, never a shell's text.
#pragma once

#include <cstdint>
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
  // The interface the probes leave by ("-i"); empty: the routing decides.
  std::string Device;
  // -1: not given.
  int64_t MaxHops = -1;
  int64_t Probes = -1;
  int64_t UDPPort = -1;
  int64_t PacketSize = -1;
};

// The decimal integer of Text (an optional sign, then digits only) limited
// to Min..Max; Default when Text is no such number. Numbers too long for any
// integer are limited like the rest.
int64_t ClampedToolNumber(const std::string& Text, int64_t Default, int64_t Min, int64_t Max);

// The limits of ping's options: count 1 to 999 (3), size 1 to 1500 (56).
TPingOptions PingOptionsFromText(const std::string& Count, const std::string& Size);

// "ping [-I source] -c count -s size -- host".
std::vector<std::string> PingCommand(const std::string& Source, const TPingOptions& Options,
                                     const std::string& Host);
// "traceroute [-s source] [-i device] [-I] [-n] [-m hops] [-q probes] [-p port] -- host [size]".
std::vector<std::string> TracerouteCommand(const std::string& Source, const TTracerouteOptions& Options,
                                           const std::string& Host);

} // namespace corvalin
