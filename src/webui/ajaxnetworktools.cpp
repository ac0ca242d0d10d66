/*
 * Answers the ping and traceroute requests of the web interface. Each HandleRequest passes Answer
 * a lambda that writes the heading and settings and returns the program's argument list. Answer
 * checks the source object, works out through which interface the test leaves, calls the lambda
 * inside the form and hands its list to WriteResult, which checks the host before it starts the
 * program. Heading, settings and result go into one reply in the order they are written, so the
 * lambda must run before WriteResult.
 */
#include "webui/ajaxnetworktools.h"

#include "appliance/hubwaninterface.h"
#include "appliance/routerlanaliases.h"
#include "appliance/routerlansettings.h"
#include "foundation/hostresolve.h"
#include "foundation/inputvalidation.h"
#include "foundation/interfaceinfo.h"
#include "foundation/networktoolcommands.h"

namespace corvalin
{

namespace
{

// The LAN's traffic leaves through the tunnel device that carries it.
constexpr std::string_view LANDevice = "tun0";

} // namespace

// Takes the first type that matches. A null Object fails each cast and returns like an unsupported
// type, with Found false and empty strings.
TNetworkToolSite NetworkToolSite(const TPersistent* Object,
                                 const std::function<std::string(std::string_view)>& InterfaceAddress)
{
  // An empty InterfaceAddress function means the system is asked for the device's address; a set
  // one replaces that lookup.
  const auto Address = [&InterfaceAddress](std::string_view Device)
  { return InterfaceAddress ? InterfaceAddress(Device) : GetInterfaceIPv4Str(Device); };
  TNetworkToolSite Site;
  if (const auto* WAN = dynamic_cast<const TRouterWANInterface*>(Object))
  {
    Site.PingSource = WAN->GetInterfaceName();
    Site.TracerouteSource = Address(WAN->GetInterfaceName());
    Site.DisplayName = WAN->GetVisibleName();
  }
  else if (dynamic_cast<const TRouterLANSettings*>(Object))
  {
    Site.PingSource = Site.TracerouteSource = Address(LANDevice);
    Site.DisplayName = "LAN";
  }
  else if (const auto* Alias = dynamic_cast<const TRouterLANAlias*>(Object))
  {
    // An alias differs from the LAN settings only in its display name: the source is the address
    // of tun0, not one of the alias's own.
    Site.PingSource = Site.TracerouteSource = Address(LANDevice);
    Site.DisplayName = "LAN Alias " + Alias->GetName();
  }
  else
    return Site;
  // Reached only from the three matching branches, so Found depends on the object's type and not
  // on what the address lookup returned.
  Site.Found = true;
  return Site;
}

TNetworkToolSite TAJAXConfigNetworkTool::Site() const
{
  return NetworkToolSite(SourceObject(), Environment().InterfaceAddress);
}

bool TAJAXConfigNetworkTool::WriteResult(const std::string& Host, std::vector<std::string> Argv)
{
  // Answer reports false as too many running tools, so a rejected host returns true and leaves
  // just the form.
  if (!IsValidHostOrIP(Host))
    return true;
  TIPv4orV6Address Address{};
  // A literal address skips the lookup. For a name only the success counts: Address is not used
  // afterwards, and the program receives the name as it stands in Argv.
  if (!IsValidIPAddress(Host) && !ResolveHostAddress(Host, Environment().Resolve, Address))
  {
    WriteSubHeading("Result");
    WriteSubHeading("Unable to resolve hostname " + Host);
    return true;
  }
  WriteSubHeading("Result");
  WriteTextArea("", true, "output");
  return ExecuteProgramAndProcessOutputAsync(std::move(Argv));
}

std::string
TAJAXConfigNetworkTool::Answer(std::string_view ToolName, std::string_view VisibleName,
                               const std::function<std::vector<std::string>(const TNetworkToolSite&)>& Form)
{
  if (std::string Error = CheckSourceObject(false); !Error.empty())
    return Error;
  const TNetworkToolSite Where = Site();
  WriteToolStartReply(ToolName, VisibleName, SubmitAjax, false);
  BeginForm();
  // Stays true for an object without an interface, so its empty form ends in a normal reply.
  bool Started = true;
  if (Where.Found)
  {
    const std::string Host = Param("hostname");
    // Form builds the list from the host before it is checked; WriteResult drops the list unused
    // when the host is invalid or does not resolve.
    std::vector<std::string> Argv = Form(Where);
    Started = WriteResult(Host, std::move(Argv));
  }
  EndForm();
  if (!Started)
    return FormatError("Too many tools running");
  return FinishReply();
}

std::string TAJAXConfigPingTool::HandleRequest()
{
  return Answer(
      "ping", "Ping tool",
      [this](const TNetworkToolSite& Where)
      {
        const std::string Host = Param("hostname");
        // The fields below show these parsed options, not the raw parameters, so the form displays
        // the numbers ping is given.
        const TPingOptions Options = PingOptionsFromText(Param("pingcount"), Param("databytes"));
        WriteHeading("ICMP Ping through " + Where.DisplayName);
        WriteText("Using this tool you may send a number of ICMP Echo requests (pings) to a remote host "
                  "through the interface " +
                  Where.DisplayName + ".");
        BeginPanel("Settings");
        WriteTextField("IP or Hostname:", "hostname", Host, 1, 255, "hostname");
        WriteTextField("Number of pings to send:", "pingcount", std::to_string(Options.Count), 0, 3);
        WriteTextField("Number of data bytes to send:", "databytes", std::to_string(Options.Size), 0, 4);
        EndPanel();
        return PingCommand(Where.PingSource, Options, Host);
      });
}

std::string TAJAXConfigTracerouteTool::HandleRequest()
{
  return Answer("traceroute", "Traceroute tool",
                [this](const TNetworkToolSite& Where)
                {
                  const std::string Host = Param("hostname");
                  TTracerouteOptions Options;
                  // Any value other than "1" selects UDP; the two radio buttons take opposite
                  // states of this flag, so exactly one is preselected.
                  Options.ICMP = Param("useicmp") == "1";
                  Options.Numeric = Param("numerical") == "1";
                  WriteHeading("Traceroute through " + Where.DisplayName);
                  WriteText(
                      "Using this tool you may perform a traceroute to a remote host through the interface " +
                      Where.DisplayName + ".");
                  BeginPanel("Settings");
                  WriteTextField("IP or Hostname:", "hostname", Host, 1, 255, "hostname");
                  WriteText("Traceroute method:");
                  WriteRadio("UDP", "useicmp", "0", !Options.ICMP);
                  WriteRadio("ICMP", "useicmp", "1", Options.ICMP);
                  WriteCheckbox("Print hop addresses numerically rather than symbolically", "numerical", "1",
                                Options.Numeric);
                  EndPanel();
                  return TracerouteCommand(Where.TracerouteSource, Options, Host);
                });
}

} // namespace corvalin
