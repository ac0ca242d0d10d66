/*
 * Turns text and option records into argument lists for ping and traceroute. PingOptionsFromText
 * passes each text through ClampedToolNumber, so unusable text becomes the default and an
 * out-of-range number the nearest limit; PingCommand and TracerouteCommand then append a separate
 * list element for each flag and value.
 */
#include "foundation/networktoolcommands.h"

#include <limits>

namespace corvalin
{

int64_t ClampedToolNumber(const std::string& Text, int64_t Default, int64_t Min, int64_t Max)
{
  size_t I = 0;
  bool Negative = false;
  if (I < Text.size() && (Text[I] == '-' || Text[I] == '+'))
    Negative = Text[I++] == '-';
  if (I == Text.size())
    return Default;
  int64_t Value = 0;
  // Digits beyond the cap are still checked, so a letter far along a long number still gives the
  // default.
  for (; I < Text.size(); ++I)
  {
    if (Text[I] < '0' || Text[I] > '9')
      return Default;
    // Past every limit a tool has: the rest cannot bring it back.
    if (Value < std::numeric_limits<int64_t>::max() / 100)
      Value = Value * 10 + (Text[I] - '0');
  }
  if (Negative)
    Value = -Value;
  // With the ping count's limits of 1 to 999, -5 gives 1 and 5000 gives 999.
  return Value < Min ? Min : Value > Max ? Max : Value;
}

TPingOptions PingOptionsFromText(const std::string& Count, const std::string& Size)
{
  TPingOptions Options;
  Options.Count = ClampedToolNumber(Count, 3, 1, 999);
  Options.Size = ClampedToolNumber(Size, 56, 1, 1500);
  return Options;
}

std::vector<std::string> PingCommand(const std::string& Source, const TPingOptions& Options,
                                     const std::string& Host)
{
  std::vector<std::string> Argv = {"ping"};
  if (!Source.empty())
    Argv.insert(Argv.end(), {"-I", Source});
  Argv.insert(Argv.end(),
              {"-c", std::to_string(Options.Count), "-s", std::to_string(Options.Size), "--", Host});
  return Argv;
}

std::vector<std::string> TracerouteCommand(const std::string& Source, const TTracerouteOptions& Options,
                                           const std::string& Host)
{
  std::vector<std::string> Argv = {"traceroute"};
  if (!Source.empty())
    Argv.insert(Argv.end(), {"-s", Source});
  if (!Options.Device.empty())
    Argv.insert(Argv.end(), {"-i", Options.Device});
  if (Options.ICMP)
    Argv.push_back("-I");
  if (Options.Numeric)
    Argv.push_back("-n");
  // A negative number leaves the option out, here and below; 0 is passed on.
  if (Options.MaxHops >= 0)
    Argv.insert(Argv.end(), {"-m", std::to_string(Options.MaxHops)});
  if (Options.Probes >= 0)
    Argv.insert(Argv.end(), {"-q", std::to_string(Options.Probes)});
  if (Options.UDPPort >= 0)
    Argv.insert(Argv.end(), {"-p", std::to_string(Options.UDPPort)});
  Argv.insert(Argv.end(), {"--", Host});
  // The packet size is a positional argument that traceroute expects after the host, so it goes
  // last.
  if (Options.PacketSize >= 0)
    Argv.push_back(std::to_string(Options.PacketSize));
  return Argv;
}

} // namespace corvalin
