/*
 * Turns the words typed after ping and traceroute into a limited command line and streams the
 * program's output to the session. Both Run methods take the same path: refuse invalid arguments,
 * answer a help request, require a host, read the options, then run the command between
 * StartStream and EndStream. The parsers name the keys under which ReadPingOptions and
 * ReadTracerouteOptions later look values up, so a key has to change in both places.
 */
#include "cli/clitunnelconfigtools.h"

#include "cli/cliconfig.h"
#include "cli/clitypes.h"

namespace corvalin
{

std::unique_ptr<TArgumentParser> PingToolParser()
{
  // The second word of AddArgument is the lookup key: with "count" renamed here, ReadPingOptions
  // would find nothing and pass on an empty text.
  auto Parser = std::make_unique<TArgumentParser>("Usage: ping [options] host");
  Parser->AddArgument("-h", "help", "Prints this help text", false);
  Parser->AddArgument("-c", "count", "<count> of pings to send (default: 3)", true);
  Parser->AddArgument("-s", "size", "Send <size> data bytes in packets (default: 56)", true);
  return Parser;
}

std::unique_ptr<TArgumentParser> TracerouteToolParser()
{
  auto Parser = std::make_unique<TArgumentParser>("Usage: traceroute [options] host [bytes]");
  Parser->AddArgument("-h", "help", "Prints this help text", false);
  // A switch added with AddOption has no long name and is found under its letter without the dash,
  // as in Has("n").
  Parser->AddOption("-n", "Print numeric addresses", false);
  Parser->AddOption("-I", "use ICMP ECHO instead of UDP datagrams", false);
  // Accepted for compatibility and ignored: the system's traceroute has no
  // such switch.
  Parser->AddOption("-l", "print TTL value of the returned packet", false);
  Parser->AddArgument("-m", "maxhops", "set maximum Time-to-live (maximum number of hops)", true);
  Parser->AddArgument("-q", "probes", "max probes per host (default 3)", true);
  Parser->AddArgument("-p", "udpport", "UDP port to use (default 33434)", true);
  return Parser;
}

namespace
{

std::string ValueOr(const TParseResult& Result, const char* Key)
{
  return Result.Has(Key) ? Result.Value(Key) : std::string();
}

// "through LAN", or nothing where the tool has no site of its own.
std::string Through(const std::string& What, const std::string& Label)
{
  return Label.empty() ? What : What + " through " + Label;
}

std::string TheInterface(const std::string& Label)
{
  return Label.empty() ? "of the routing table" : Label;
}

} // namespace

TPingOptions ReadPingOptions(const TParseResult& Result)
{
  return PingOptionsFromText(ValueOr(Result, "count"), ValueOr(Result, "size"));
}

TTracerouteOptions ReadTracerouteOptions(const TParseResult& Result)
{
  // An option that was not given keeps the value TTracerouteOptions starts with; the fallbacks
  // below apply to given text that is not a number.
  TTracerouteOptions Options;
  Options.ICMP = Result.Has("I");
  Options.Numeric = Result.Has("n");
  if (Result.Has("maxhops"))
    Options.MaxHops = ClampedToolNumber(Result.Value("maxhops"), 30, 1, 255);
  if (Result.Has("probes"))
    Options.Probes = ClampedToolNumber(Result.Value("probes"), 3, 1, 10);
  if (Result.Has("udpport"))
    Options.UDPPort = ClampedToolNumber(Result.Value("udpport"), 33434, 1, 65535);
  // The first plain word is the host, so a size needs a second one. The fallback -1 lies outside 0
  // to 65000 and so marks no size: "host abc" yields -1, "host 100" yields 100.
  if (Result.Parameters.GetCount() > 1)
    Options.PacketSize = ClampedToolNumber(Result.Parameters.Get(1), -1, 0, 65000);
  return Options;
}

TCLIConfigPingTool::TCLIConfigPingTool(TCLIConfigThread& Session, std::string ObjectPath,
                                       const std::string& Arguments, TCLIToolEnvironment Environment)
    : TCLIConfigTool(Session, std::move(ObjectPath), Arguments, PingToolParser(), "-h",
                     std::move(Environment))
{
}

void TCLIConfigPingTool::Run()
{
  // Has to come first, since the parse result is dereferenced right after it.
  if (ArgumentsInvalid())
    return SendError(crParameterInvalid);
  const TParseResult& Result = *ParseResult();
  // Asked before the host is required, so that "ping -h" alone prints the help and not
  // crParameterMissing.
  if (Result.Has("help"))
    return SendLines("Ping tool Help", Usage());
  if (Result.Parameters.GetCount() == 0)
    return SendError(crParameterMissing);
  const std::string Host = Result.Parameters.Get(0);
  const TPingOptions Options = ReadPingOptions(Result);
  // The refusals have returned by now; no return follows before EndStream, so the stream opened
  // here is also ended.
  StartStream("Ping tool");
  WriteHeading1(Through("ICMP Ping", Site().Label));
  WriteLabel("Using this tool you may send a number of ICMP Echo requests (pings) to a remote host "
             "through the interface " +
             TheInterface(Site().Label) + ".");
  RunForHost(Host, PingCommand(Site().SourceAddress, Options, Host));
  EndStream();
}

TCLIConfigTracerouteTool::TCLIConfigTracerouteTool(TCLIConfigThread& Session, std::string ObjectPath,
                                                   const std::string& Arguments,
                                                   TCLIToolEnvironment Environment)
    : TCLIConfigTool(Session, std::move(ObjectPath), Arguments, TracerouteToolParser(), "-h",
                     std::move(Environment))
{
}

void TCLIConfigTracerouteTool::Run()
{
  if (ArgumentsInvalid())
    return SendError(crParameterInvalid);
  const TParseResult& Result = *ParseResult();
  if (Result.Has("help"))
    return SendLines("Help", Usage());
  if (Result.Parameters.GetCount() == 0)
    return SendError(crParameterMissing);
  const std::string Host = Result.Parameters.Get(0);
  // Takes the second plain word as the packet size too; further words are not looked at.
  const TTracerouteOptions Options = ReadTracerouteOptions(Result);
  StartStream("Traceroute tool");
  WriteHeading1(Through("Traceroute", Site().Label));
  WriteLabel("Using this tool you may perform a traceroute to a remote host through the interface " +
             TheInterface(Site().Label) + ".");
  RunForHost(Host, TracerouteCommand(Site().SourceAddress, Options, Host));
  EndStream();
}

} // namespace corvalin
