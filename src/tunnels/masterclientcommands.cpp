// The hub's handshake with a VPN client: the account instead of a tunnel,
// then, once authenticated, the address from the account list's pool and
// the routing, DNS and QoS settings the client is to use. The refusals that
// tell a prober what exists wait as those of tunnels do.
#include "tunnels/masterchannelauththread.h"

#include "foundation/log.h"
#include "tunnels/clientaddresspool.h"
#include "tunnels/clienttunnel.h"
#include "tunnels/handshakeenvironment.h"
#include "tunnels/peercertificatecheck.h"
#include "tunnels/qosbackup.h"
#include "tunnels/tunnelchannel.h"
#include "tunnels/vpnclientsettings.h"

namespace corvalin
{

// Runs its checks in a fixed order, and the first that fails decides the answer: account exists,
// not held by another node, enabled, pool has a network, certificate accepted. An unknown name
// returns hoContinue, so the peer may name another account on the same connection; the later
// refusals return hoRefused. Passing only selects the account in FTunnel, and the password proof
// is still to come.
TMasterChannelAuthThread::TOutcome TMasterChannelAuthThread::DoClient(const std::string& Name)
{
  // Must run before FTunnel is overwritten below, because it undoes what this connection did on
  // the tunnel chosen so far.
  LeaveChosenTunnel();
  TClientTunnel* Client = FEnvironment.Clients ? FEnvironment.Clients->FindClient(Name) : nullptr;
  // Set before the checks because OtherNodeHoldsTunnel takes no argument and works on the chosen
  // tunnel. Each hoRefused path therefore sets it back to null, so that later steps such as
  // ReturnUnusedClientAddress find no account to act on.
  FTunnel = Client;
  if (!Client)
  {
    Log(lsError, Prefix() + ": Requested Client does not exist");
    PenaltyDelay();
    SendError("Client does not exist");
    return hoContinue;
  }
  if (OtherNodeHoldsTunnel())
  {
    Log(lsError,
        Prefix() + ": The VPN Client account " + Name + " is already connected from another client.");
    PenaltyDelay();
    SendError("A channel of this tunnel is already connected to a different VPN Node");
    FTunnel = nullptr;
    return hoRefused;
  }
  if (!Client->Getenabled())
  {
    Log(lsError, Prefix() + ": The VPN Client account " + Name + " is disabled in our configuration.");
    PenaltyDelay();
    SendError("This VPN Client is not enabled");
    FTunnel = nullptr;
    return hoRefused;
  }
  // Only asks whether a pool is configured at all. A pool that has run out of addresses shows up
  // later, when CLIENTASSIGNIP fails.
  if (!Client->ClientList().Pool().HasNetwork())
  {
    Log(lsError, Prefix() +
                     ": Can not allow a VPN Client to connect as there is no VPN Client IP Pool defined "
                     "in our configuration.");
    PenaltyDelay();
    SendError("No IP pool available");
    FTunnel = nullptr;
    return hoRefused;
  }
  if (!ClientCertificateAccepted(*Client))
  {
    // Counts as a failed proof against the peer's address, unlike the PenaltyDelay of the refusals
    // above, so repeated attempts wait longer.
    FailedAuthenticationDelay();
    SendError("Client certificate refused");
    FTunnel = nullptr;
    return hoRefused;
  }
  Log(lsInformational, Prefix() + ": Selected Client " + Name);
  SendOK("Client chosen");
  return hoContinue;
}

// With no fingerprint configured the early return accepts every client, with or without a
// certificate. The switch therefore sees only a non-empty Expected, which leaves fdMismatch as the
// one decision that reaches the default branch.
bool TMasterChannelAuthThread::ClientCertificateAccepted(const TClientTunnel& Client)
{
  const std::string Expected = Client.GetRemoteFingerprint();
  if (Expected.empty())
    return true;
  // Without a socket the fingerprint is empty, which is decided as fdMissing and so refuses the
  // client.
  const std::string Received = Socket() ? PeerCertificateFingerprint(*Socket()) : std::string();
  switch (DecideClientFingerprint(Expected, Received))
  {
  case fdMatch:
    return true;
  case fdMissing:
    Log(lsError, Prefix() + ": The VPN Client account " + Client.GetTunnelName() +
                     " requires a client certificate, but the client presented none.");
    return false;
  default:
    Log(lsError, Prefix() + ": The VPN Client account " + Client.GetTunnelName() +
                     " was refused: the client certificate's fingerprint " + Received +
                     " differs from the configured one. This could indicate a man-in-the-middle attack.");
    return false;
  }
}

// Answers the queries of an authenticated client from its account list's shared settings. Only
// CLIENTASSIGNIP changes state. Every path returns hoContinue, so a failed query does not itself
// end the handshake.
TMasterChannelAuthThread::TOutcome TMasterChannelAuthThread::DoClientQuery(const std::string& Command)
{
  if (!RequireAuthentication(Command))
    return hoContinue;
  // The static_cast is valid only after IsVPNClient has confirmed the type, since FTunnel may also
  // hold an ordinary tunnel.
  auto* Client = FTunnel && FTunnel->IsVPNClient() ? static_cast<TClientTunnel*>(FTunnel) : nullptr;
  if (!Client)
  {
    SendError("No Client selected");
    return hoContinue;
  }
  TClientTunnelList& List = Client->ClientList();
  const TVPNClientRoutingSettings& Routing = List.Routing();
  if (Command == "CLIENTASSIGNIP")
  {
    std::string Address;
    bool Kept = false;
    if (!Client->AssignAddress(Address, Kept))
    {
      SendError("No IPs available to assign");
      Log(lsError, "[VPN-Init] Unable to assign IP to VPN Client " + Client->GetTunnelName());
      return hoContinue;
    }
    // Stays true once this handshake has taken a new address: a first call with Kept false sets
    // it, and a repeat with Kept true leaves it set. If the first call already reports Kept, the
    // flag stays false and a failed handshake leaves that address alone.
    FClientAddressTaken = FClientAddressTaken || !Kept;
    SendValue(Address);
    Log(lsInformational, "[VPN-Init] " +
                             (Kept ? "IP address " + Address + " already assigned to "
                                   : "Assigned IP address " + Address + " to ") +
                             "VPN Client " + Client->GetTunnelName());
  }
  else if (Command == "CLIENTGETROUTES")
    SendLines(Routing.RouteLines());
  else if (Command == "CLIENTGETALLOWOVERRIDE")
    SendValue(Routing.GetAllowOverride() ? "True" : "False");
  else if (Command == "CLIENTGETDEFAULTGATEWAY")
    SendValue(Routing.GetDefaultGateway() ? "True" : "False");
  else if (Command == "CLIENTGETDNS")
    SendLines(Routing.DNSLines());
  else if (Command == "CLIENTGETQOSCLASSES" && List.SharedClasses())
    SendValue(SettingsObjectXML(*List.SharedClasses(), "CONFIGURATION"));
  else if (Command == "CLIENTGETQOSRULES" && List.SharedRules())
    SendValue(SettingsObjectXML(*List.SharedRules(), "CONFIGURATION"));
  else
    SendLines({});
  // A QoS query without shared classes or rules ends in the final else as well, so the client gets
  // an empty answer instead of an error.
  return hoContinue;
}

// Does nothing unless this handshake itself took the address and the client has no connected
// channel, since releasing it then would pull the address from under a working connection.
void TMasterChannelAuthThread::ReturnUnusedClientAddress()
{
  auto* Client = FTunnel && FTunnel->IsVPNClient() ? static_cast<TClientTunnel*>(FTunnel) : nullptr;
  if (!FClientAddressTaken || !Client || Client->GetReadConnected() || Client->GetConnectedChannels() > 0)
    return;
  // Cleared before the release so that a second call cannot give the address back twice. The log
  // line comes before ReleaseAddress because it still reads the assigned address.
  FClientAddressTaken = false;
  Log(lsInformational, "[VPN-Init] Returning IP address " + Client->GetAssignedIP() + " of VPN Client " +
                           Client->GetTunnelName() + " as its handshake did not finish");
  Client->ReleaseAddress();
}

} // namespace corvalin
