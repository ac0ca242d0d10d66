/*
 * Holds the routing and DNS settings meant for VPN clients and checks each text as it is entered.
 * Routes go through TClientRouteList, whose Add and Insert share one test, and both DNS setters
 * share SetDNS; a refused text is logged and the old value stays. Accepted changes are reported
 * through Changed(false). RouteLines and DNSLines then give the stored settings as plain lines.
 */
#include "tunnels/vpnclientrouting.h"

#include "foundation/cidr.h"
#include "foundation/inputvalidation.h"
#include "foundation/log.h"

namespace corvalin
{

const TPropertyTable& TClientRouteList::ClassProperties()
{
  return InheritedPropertyTable<TClientRouteList, TStringList>("TClientRouteList");
}

bool TClientRouteList::IsRoute(const std::string& Text)
{
  TCIDR Parsed(false);
  Parsed.EmptyMeansAny = false;
  Parsed.SetCIDRString(Text);
  // A route names its prefix length: a bare address is no network.
  return Text.find('/') != std::string::npos && !Parsed.CIDRString().empty() && Parsed.PrefixLength > 0;
}

// Returns -1 for a refused route, otherwise what the base list returns.
int32_t TClientRouteList::Add(const std::string& Text)
{
  if (!IsRoute(Text))
  {
    LogFmt(lsError, "The route ", Text, " is not a network in CIDR notation and was not added.");
    return -1;
  }
  return TStringList::Add(Text);
}

// Has no result to return, so the log line is the one sign that a route was refused. It needs the
// same test as Add, or bad text could enter the list by position.
void TClientRouteList::Insert(int32_t Index, const std::string& Text)
{
  if (!IsRoute(Text))
  {
    LogFmt(lsError, "The route ", Text, " is not a network in CIDR notation and was not added.");
    return;
  }
  TStringList::Insert(Index, Text);
}

const TPropertyTable& TVPNClientRoutingSettings::ClassProperties()
{
  using C = TVPNClientRoutingSettings;
  // Built on the first call and shared by all objects of the class; the language makes this
  // initialisation safe between threads.
  static const TPropertyTable Table =
      TPropertyTableBuilder<C, TConfigurableObject>("TVPNClientRoutingSettings")
          .Add("AllowOverride", &C::GetAllowOverride, &C::SetAllowOverride,
               Shown("Allow Client to override routing settings",
                     "If enabled, the VPN Client user will be allowed to change his routing settings inside "
                     "his VPN Client."))
          .Add(
              "DefaultGateway", &C::GetDefaultGateway, &C::SetDefaultGateway,
              Shown("Use VPN Tunnel as Client's Default Gateway",
                    "If enabled, the VPN Client will use the VPN Tunnel as Default Gateway, sending all "
                    "traffic to this router. If disabled, individual routes will be pushed to the VPN Client "
                    "instead."))
          .Add("Routes", &C::GetRoutes, &C::SetRoutes,
               Shown("Routes to push to VPN Client",
                     "This is a list of routes in CIDR notation to push to the VPN Client. All traffic which "
                     "destinations match these routes will go into the VPN Tunnel. This setting is ignored "
                     "if [i]Use VPN Tunnel as Client's Default Gateway[/i] is enabled."))
          .Add("PrimaryDNS", &C::GetPrimaryDNS, &C::SetPrimaryDNS,
               Shown("Primary DNS",
                     "Left empty, the clients' DNS requests are answered by this appliance's own resolver. "
                     "Otherwise they are forwarded to this server from the client's own address, so the "
                     "pool must be routed back to this appliance.")
                   .Limits(0, 40))
          .Add("SecondaryDNS", &C::GetSecondaryDNS, &C::SetSecondaryDNS,
               Shown("Secondary DNS", "A second DNS server, only when there is more than one.").Limits(0, 40))
          .Build();
  return Table;
}

TVPNClientRoutingSettings::TVPNClientRoutingSettings() : FRoutes(std::make_unique<TClientRouteList>())
{
  SetObjectName("ClientRouting");
  SetVisibleName("Client's Routing and DNS settings");
  SetDescription("The routing the VPN clients are told to use: either enforced here or changeable in the "
                 "client, either the tunnel as their default gateway or the routes listed here, and the DNS "
                 "servers their requests go to.");
  SetStoredInFile(true);
}

void TVPNClientRoutingSettings::SetAllowOverride(bool Value)
{
  FAllowOverride = Value;
  Changed(false);
}

void TVPNClientRoutingSettings::SetDefaultGateway(bool Value)
{
  FDefaultGateway = Value;
  Changed(false);
}

void TVPNClientRoutingSettings::SetRoutes(const TClientRouteList& Source)
{
  // A caller may pass the very list that GetRoutes returned. Nothing would change then, so there
  // is neither a copy nor a change report.
  if (&Source == FRoutes.get())
    return;
  // Copies into the existing list instead of replacing it, so pointers handed out by GetRoutes
  // stay valid.
  FRoutes->Assign(Source);
  Changed(false);
}

// Field is one of the two server members. Empty text skips the address check and clears the field;
// a bad address leaves it as it was and reports no change.
void TVPNClientRoutingSettings::SetDNS(std::string& Field, const std::string& Text)
{
  if (!Text.empty() && !IsValidIPAddress(Text))
  {
    LogFmt(lsError, "The DNS server ", Text, " is not an IP address and was not taken.");
    return;
  }
  Field = Text;
  Changed(false);
}

void TVPNClientRoutingSettings::SetPrimaryDNS(const std::string& Text)
{
  SetDNS(FPrimaryDNS, Text);
}

void TVPNClientRoutingSettings::SetSecondaryDNS(const std::string& Text)
{
  SetDNS(FSecondaryDNS, Text);
}

std::vector<std::string> TVPNClientRoutingSettings::RouteLines() const
{
  return FRoutes->ToVector();
}

// Gives the primary server before the secondary and leaves out empty ones: with just the secondary
// set, it becomes the first line, and with neither set the result is empty.
std::vector<std::string> TVPNClientRoutingSettings::DNSLines() const
{
  std::vector<std::string> Lines;
  for (const std::string* Server : {&FPrimaryDNS, &FSecondaryDNS})
    if (!Server->empty())
      Lines.push_back(*Server);
  return Lines;
}

} // namespace corvalin
