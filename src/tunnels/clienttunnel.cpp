/*
 * Keeps the accounts of VPN client users and the list that holds them. Each account is also a
 * routing target, so its name must be free both among the clients and among the targets. A client
 * borrows an address from the list's pool when AssignAddress is called and keeps it until it
 * disconnects, loses its channels before it connected, or is destroyed; all three ways end in
 * ReleaseAddress. Traffic classes, rules and the segmentation VLAN come from the list, not from
 * the account. An account has to be disabled and disconnected before the list deletes it.
 */
#include "tunnels/clienttunnel.h"

#include "config/configtext.h"
#include "config/configtypes.h"
#include "foundation/inputvalidation.h"
#include "foundation/log.h"
#include "tunnels/clientaddresspool.h"
#include "tunnels/remoteserialclaims.h"
#include "tunnels/vpnclientsettings.h"

namespace corvalin
{

const TPropertyTable& TClientTunnel::ClassProperties()
{
  using C = TClientTunnel;
  // Built once, at the first call, and shared by all clients. What only describes the running
  // connection (connected, assigned address, bandwidths) is marked NotStored.
  static const TPropertyTable Table =
      TPropertyTableBuilder<C, TCustomTunnel>("TClientTunnel")
          .Add("UserName", &C::GetTunnelName, &C::SetTunnelName,
               Shown("Username", "Unique name of this client.").Limits(0, 64))
          .Add("ReadConnected", &C::GetReadConnected, Shown("Connected", "Connected").NotStored())
          .Add<TPasswordString>(
              "password", &C::Getpassword, &C::Setpassword,
              Shown("Connection password", "The password the VPN client software authenticates with.")
                  .Limits(0, 64))
          .Add("enabled", &C::Getenabled, &C::Setenabled,
               Shown("Enabled", "Enabling lets the client connect; disabling closes its connection."))
          .Add("RemoteFingerprint", &C::GetRemoteFingerprint, &C::SetRemoteFingerprint,
               Shown("Remote VPNClient's SSL certificate fingerprint",
                     "The SHA-1 fingerprint of the client's certificate. When set, a client presenting "
                     "another certificate is refused, which points to a man-in-the-middle attack; copy it "
                     "here from the client by hand. Empty: not checked.")
                   .Limits(0, 255))
          .Add(
              "AssignedIP", &C::GetAssignedIP,
              Shown("Assigned IP address", "The address the connected client got from the pool.").NotStored())
          .Add("TotalChannelBandwidthFromWAN", &C::GetTotalChannelBandwidthFromWAN,
               Shown("Total Channel Bandwidth from WAN", "").NotStored())
          .Add("TotalChannelBandwidthToWAN", &C::GetTotalChannelBandwidthToWAN,
               Shown("Total Channel Bandwidth to WAN", "").NotStored())
          .Build();
  return Table;
}

TClientTunnel::TClientTunnel(TConfigurableCollection& Collection) : TCustomTunnel(Collection)
{
  UseSharedMetaData();
  SetDescription("The account of one user of the VPN client software.");
  SetStoredInFile(true);
  SetConnectPort(443);
}

TClientTunnel::~TClientTunnel()
{
  // The address goes back through the list, so the list and its pool must still exist when a
  // client is destroyed.
  ReleaseAddress();
  const std::string Name = GetTunnelName();
  if (!Name.empty() && Environment().RouteTargets)
    Environment().RouteTargets->UnregisterTarget(Name);
}

TClientTunnelList& TClientTunnel::ClientList() const
{
  // The cast is unchecked: a client may only be created in a TClientTunnelList.
  return static_cast<TClientTunnelList&>(GetCollection());
}

TTunnelTrafficClassCollection* TClientTunnel::GetTrafficClasses() const
{
  // The list has one set of classes for its clients, so a change made through one of them applies
  // to the others too. The rules and the VLAN below work the same way.
  return ClientList().SharedClasses();
}

TTrafficRuleCollection* TClientTunnel::GetTrafficRules() const
{
  return ClientList().SharedRules();
}

int32_t TClientTunnel::GetSegmentationVLANID() const
{
  return ClientList().GetSegmentationVLANID();
}

void TClientTunnel::SetTunnelName(const std::string& Name)
{
  const std::string OldName = GetTunnelName();
  // An empty name, one of spaces only, or the present name is dropped without a log line.
  if (Name.find_first_not_of(' ') == std::string::npos || Name == OldName)
    return;
  if (!IsValidName(Name))
  {
    Log(lsError, "The VPN client name supplied contains illegal characters. The name can not be set.");
    return;
  }
  ITunnelRouteTargets* Targets = Environment().RouteTargets;
  // A change of case only, such as "bob" to "Bob", still means the client's own target, so the
  // target check below must not refuse it.
  const bool SameTarget = !OldName.empty() && configtext::Lower(OldName) == configtext::Lower(Name);
  TVPNClientSettings* Owner = ClientList().OwnerSettings();
  // With an owner the search goes through the owner's clients instead of this list alone. Finding
  // this client itself is no conflict.
  TClientTunnel* Namesake = Owner ? Owner->FindClient(Name) : ClientList().FindClient(Name);
  if ((Namesake && Namesake != this) || (Targets && !SameTarget && Targets->TargetExists(Name)))
  {
    Log(lsError, "Can not rename VPN Client as a routing target (Tunnel or VPN Client user) of that name "
                 "already exists");
    return;
  }
  // A client that had no name yet has no target to rename; RegisterTarget enters it under its
  // name.
  if (Targets && !OldName.empty())
    Targets->RenameTarget(OldName, Name);
  ApplyTunnelName(Name);
}

void TClientTunnel::Setenabled(bool Value)
{
  // Checked only on the change from disabled to enabled, so setting an enabled client to enabled
  // again passes even with a full pool. Nothing is reserved here: the address is taken later, in
  // AssignAddress. A pool without a network has capacity 0, so no client can be enabled on it.
  if (Value && !Getenabled() && ClientList().Pool().Available() <= 0)
  {
    Log(lsError, "Can not enable this VPN Client as the configured Client IP pool is exhausted.");
    return;
  }
  TCustomTunnel::Setenabled(Value);
}

void TClientTunnel::SetConnected(bool Value)
{
  TCustomTunnel::SetConnected(Value);
  // The address lasts for one connection. A repeated disconnect does no harm, as ReleaseAddress
  // finds nothing left to give back.
  if (!Value)
    ReleaseAddress();
}

void TClientTunnel::RegisterTarget()
{
  if (ITunnelRouteTargets* Targets = Environment().RouteTargets)
    StoreRoutingTargetID(Targets->RegisterTarget(GetTunnelName(), ttVPNClient));
}

bool TClientTunnel::CanDelete() const
{
  return !Getenabled() && !GetReadConnected();
}

// Keeps the address twice: as text for display and as a network-order number for the pool. Text
// that is empty, IPv6 or not an address leaves the number 0, which AssignAddress and
// ReleaseAddress take as no address held.
void TClientTunnel::SetAssignedIP(const std::string& Text)
{
  TCIDR Parsed(true);
  Parsed.EmptyMeansAny = false;
  Parsed.SetCIDRString(Text);
  uint32_t Address = 0;
  if (!Text.empty() && !Parsed.CIDRString().empty() && !Parsed.IsIPv6)
    Address = AddressToIPv4(Parsed.Address);
  FAssignedIP.Exchange(Text);
  FAssignedIPv4.store(Address, std::memory_order_relaxed);
}

bool TClientTunnel::AssignAddress(std::string& Address, bool& AlreadyAssigned)
{
  TClientAddressPool& Pool = ClientList().Pool();
  const uint32_t Held = GetAssignedIPv4();
  // A client that asks again while it holds an address of the present pool gets the same one, so
  // it never takes up two of them this way. An address outside the present network does not count,
  // and a new one is allocated.
  AlreadyAssigned = Held != 0 && Pool.Contains(Held);
  if (AlreadyAssigned)
  {
    Address = GetAssignedIP();
    return true;
  }
  uint32_t Taken = 0;
  // Without a network or with every address taken the call fails, and Address stays as the caller
  // passed it.
  if (!Pool.Allocate(Taken))
    return false;
  Address = IPv4ToStr(Taken) + "/" + std::to_string(Pool.PrefixLength());
  SetAssignedIP(Address);
  return true;
}

void TClientTunnel::NoteNoChannelsLeft()
{
  // A connected client is left to SetConnected, with its flag untouched. Otherwise the exchange
  // clears the flag, so of several calls only the first one after a hand-off goes on.
  if (GetReadConnected() || !FHandedToDataMode.exchange(false, std::memory_order_acq_rel))
    return;
  // As a disconnect would: the status and the capacity limit no longer
  // name a client that is gone.
  if (TRemoteSerialClaimRegistry::Shared().Forget(*this))
    SetRemoteFirmware(std::string());
  // Read before ReleaseAddress empties it, for the log line.
  const std::string Address = GetAssignedIP();
  if (Address.empty())
    return;
  Log(lsInformational, "[VPN] [" + GetTunnelName() + "] Returning IP address " + Address +
                           " as the client's channels dropped before it connected");
  ReleaseAddress();
}

void TClientTunnel::ReleaseAddress()
{
  FHandedToDataMode.store(false, std::memory_order_release);
  // Swapping in 0 lets only one of several callers see the held address. A second release could
  // free an address that the pool has meanwhile given to another client. The client's own record
  // is cleared before the pool gets the address back, since it can be handed out again from then
  // on.
  const uint32_t Held = FAssignedIPv4.exchange(0, std::memory_order_relaxed);
  FAssignedIP.Exchange(std::string());
  if (Held != 0)
    ClientList().Pool().Release(Held);
}

const TPropertyTable& TClientTunnelList::ClassProperties()
{
  using C = TClientTunnelList;
  static const TPropertyTable Table =
      TPropertyTableBuilder<C, TCustomTunnelList>("TClientTunnelList")
          .Describe("OwnFingerPrint",
                    Shown("Our SSL certificate fingerprint",
                          "This is the local SSL certificate fingerprint. Copy and paste this value to every "
                          "VPN Client software connecting to this device.")
                        .NotStored()
                        .Limits(0, 255))
          .Describe("AddItem", Shown("Add a new VPN client user",
                                     "Enter a unique new name to create a new VPN client user. ")
                                   .NotStored()
                                   .Limits(0, 64))
          .Describe("DeleteItem",
                    Shown("Delete an existing VPN client user", "Deletes an existing VPN client user.")
                        .NotStored()
                        .Limits(0, 64))
          .Build();
  return Table;
}

TClientTunnelList::TClientTunnelList(TVPNClientSettings* Owner, TClientAddressPool& Pool,
                                     TVPNClientRoutingSettings& Routing, TTunnelEnvironment Environment)
    : TCustomTunnelList(ItemClassOf<TClientTunnel>(), std::move(Environment), ltNone), FOwner(Owner),
      FPool(Pool), FRouting(Routing)
{
  SetObjectName("Accounts");
  SetVisibleName("VPN Client users");
  SetDescription("This is a list of all VPN Client user accounts.");
  for (const char* Column :
       {"Username", "Enabled", "ReadConnected", "TotalChannelBandwidthFromWAN", "TotalChannelBandwidthToWAN"})
    ItemColumns().Add(Column);
}

TClientTunnelList::~TClientTunnelList()
{
  // The clients have to go while this class's members still exist, because each client's
  // destructor reaches the pool through the list.
  Clear();
}

TClientTunnel* TClientTunnelList::FindClient(const std::string& Name) const
{
  // Gives null when no client has the name, which callers test for.
  return static_cast<TClientTunnel*>(FindItem(Name));
}

void TClientTunnelList::SetSegmentationVLANID(int32_t VLAN)
{
  // A VLAN outside 0 to 4095 is ignored and the old one stays. Setting the present value again
  // does not report a change.
  if (VLAN < 0 || VLAN > 4095)
    return;
  if (FSegmentationVLANID.exchange(VLAN, std::memory_order_relaxed) != VLAN)
    Changed(false);
}

TConfigurableCollectionItem* TClientTunnelList::AddNewItem(const std::string& Name, bool LogErrors)
{
  if (Name.empty())
    return nullptr;
  // The name, target and count checks all come before CreateItem, so a refusal leaves nothing to
  // undo. LogErrors governs only the messages; the result is null either way.
  if (FOwner ? FOwner->FindClient(Name) != nullptr : FindClient(Name) != nullptr)
  {
    if (LogErrors)
      LogFmt(lsError, "Can't create client ", Name, " - this client name already exists");
    return nullptr;
  }
  if (Environment().RouteTargets && Environment().RouteTargets->TargetExists(Name))
  {
    if (LogErrors)
      Log(lsError, "Can not create this VPN Client as a routing target (Tunnel or VPN Client user) of that "
                   "name already exists");
    return nullptr;
  }
  if (Count() >= MaximumClients)
  {
    if (LogErrors)
      LogFmt(lsError, "Can not create this VPN Client as the list holds the most accounts it may (",
             MaximumClients, ").");
    return nullptr;
  }
  std::string ErrorText;
  auto* Client = static_cast<TClientTunnel*>(CreateItem(Name, -1, ErrorText));
  if (!Client)
  {
    if (LogErrors)
      LogFmt(lsError, "Can't create client ", Name, ": ", ErrorText);
    return nullptr;
  }
  Client->SetTunnelName(Name);
  // A client added to a list that has finished loading is told so at once; while the list is still
  // loading, the call is left out here.
  if (GetIsLoaded())
    Client->Loaded();
  return Client;
}

void TClientTunnelList::DeleteItem(const std::string& Name, bool LogErrors)
{
  TClientTunnel* Client = FindClient(Name);
  if (!Client)
    return;
  // An enabled client is only disabled by this call and stays in the list. Deleting it takes
  // another call, which succeeds once the client is no longer connected.
  if (Client->Getenabled())
  {
    Client->Setenabled(false);
    Environment().Pause(1000);
    return;
  }
  if (Client->GetReadConnected())
  {
    if (LogErrors)
      LogFmt(lsError, "Can't delete client ", Client->GetObjectName(), " while it's still connected.");
    return;
  }
  // The statistics are removed first, as their key is the client's name and the client is gone
  // after the base class's DeleteItem.
  if (Environment().Statistics)
    Environment().Statistics->DeleteObject(Client->GetTunnelName());
  TCustomTunnelList::DeleteItem(Name, LogErrors);
}

void TClientTunnelList::Loaded()
{
  TCustomTunnelList::Loaded();
  ClearOwnFingerPrint();
}

} // namespace corvalin
