/*
 * Keeps allow and deny lists for the router's own services and turns them into the compiled table
 * published for access checks. The configuration objects hold the editable entries;
 * SetApplySettings copies both lists of a service into the process-wide TLocalServiceRules. There
 * FServices is the master copy, guarded by FLock, and each successful change rebuilds the whole
 * compiled table from it and publishes that. A service is identified by protocol and port, while
 * its name serves for log lines.
 */
#include "appliance/localserviceacls.h"

#include "config/configtypes.h"
#include "config/itemwalk.h"
#include "foundation/ipaddress.h"
#include "foundation/log.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace corvalin
{

namespace
{

constexpr const char* CLockoutWarning =
    "[b]WARNING: Always double check your settings before you apply them - make sure that you do not lock "
    "yourself out of the router![/b]";

// Applied in the constructor and again in ReplaceService, which other callers may give a longer
// name.
constexpr size_t MaxServiceNameLength = 255;

// Copies the values out of the items, so later edits do not touch rules that were handed over;
// they need another apply.
std::vector<TLocalServiceRules::TRule> RulesOf(const TLocalServiceACL& List)
{
  std::vector<TLocalServiceRules::TRule> Rules;
  for (TLocalServiceACLItem* Item : TItemWalk(List))
  {
    TLocalServiceRules::TRule Rule;
    Rule.Network = Item->Network();
    Rule.VLANID = Item->GetVLANID();
    Rule.FromLAN = Item->GetFromLAN();
    Rule.FromVPN = Item->GetFromVPN();
    Rules.push_back(std::move(Rule));
  }
  return Rules;
}

} // namespace

const TPropertyTable& TLocalServiceACLItem::ClassProperties()
{
  using C = TLocalServiceACLItem;
  static const TPropertyTable Table =
      TPropertyTableBuilder<C, TConfigurableCollectionItem>("TLocalServiceACLItem")
          .Add("Name", &C::GetName, &C::SetName,
               Shown("Name", "Enter a descriptive name for the ACL entry").Limits(0, 64))
          .Add<TCIDRString>(
              "Network", &C::GetNetwork, &C::SetNetwork,
              Shown("Source Network or Host IP (CIDR)",
                    "Enter a source network or host address in CIDR notation here. Example: "
                    "192.168.1.0/24 for a network, or 192.168.1.1 for a host. 0.0.0.0/0 means any "
                    "host.")
                  .Limits(2, 43))
          .Add("VLANID", &C::GetVLANID, &C::SetVLANID,
               Shown("VLAN ID",
                     "This is the VLAN identifier or Tunnel Segmentation ID that this ACL entry will "
                     "match on. -1 used for \"Any VLAN\" (0 is the untagged LAN interface).")
                   .Limits(-1, 4094))
          .Add("FromLAN", &C::GetFromLAN, &C::SetFromLAN,
               Shown("From LAN",
                     "If enabled, this ACL entry matches on connections getting established coming in "
                     "from the local LAN interface."))
          .Add("FromVPN", &C::GetFromVPN, &C::SetFromVPN,
               Shown(
                   "From VPN",
                   "If enabled, this ACL entry matches on connections getting established coming in from any "
                   "VPN Tunnel.\\nFor VPN Hubs, this refers to traffic coming from the VPN Nodes LANs, which "
                   "is "
                   "typically trusted. For VPN Nodes, this refers to traffic coming in from the VPN Hub, "
                   "which "
                   "typically includes the public Internet and is typically untrusted."))
          .Build();
  return Table;
}

TLocalServiceACLItem::TLocalServiceACLItem(TConfigurableCollection& Collection)
    : TConfigurableCollectionItem(Collection)
{
  // Set on the field directly, because SetNetwork would raise a change during construction. Until
  // its network is set, a new entry covers any IPv4 host.
  FNetwork.SetCIDRString("0.0.0.0/0");
  SetVisibleName("ACL Entry");
  SetDescription(
      "This is an ACL entry which allows you to define for which networks, hosts, source interface "
      "and VLAN this ACL entry should match on.\\n" +
      std::string(CLockoutWarning));
  SetStoredInFile(true);
}

void TLocalServiceACLItem::SetName(const std::string& Value)
{
  // The limit counts bytes, so a UTF-8 name of two-byte letters has room for 32 of them. It
  // matches the limit in the property table, and the two have to be changed together.
  StoreValid(FName, Value, [](const std::string& Text) { return Text.size() <= 64; });
}

void TLocalServiceACLItem::SetNetwork(const std::string& Value)
{
  TCIDR Candidate(false);
  Candidate.EmptyMeansAny = false;
  Candidate.SetCIDRString(Value);
  // The text must survive parsing and printing unchanged, so what is stored is exactly what was
  // entered and any other spelling is refused. Empty text has a test of its own, so clearing the
  // field cannot turn an entry into one for any host.
  if (Value.empty() || Candidate.CIDRString() != Value)
  {
    LogFmt(lsError, "ACL entry network refused (a network address in CIDR notation is needed): ", Value);
    return;
  }
  // Entering the same network again ends here without raising a change.
  if (Candidate.CIDRString() == FNetwork.CIDRString())
    return;
  FNetwork = Candidate;
  Changed(false);
}

void TLocalServiceACLItem::SetVLANID(int32_t Value)
{
  // -1 matches any VLAN and 0 the untagged LAN; 4094 is the highest VLAN id that 802.1Q leaves for
  // use.
  StoreValid(FVLANID, Value, InRange(-1, 4094));
}

const TPropertyTable& TLocalServiceACL::ClassProperties()
{
  static const TPropertyTable Table =
      TPropertyTableBuilder<TLocalServiceACL, TSettingsList>("TLocalServiceACL")
          .Describe("AddItem",
                    Shown("Add an ACL entry", "Enter a name for the new ACL entry").NotStored().Limits(0, 64))
          .Describe("DeleteItem",
                    Shown("Delete an ACL entry", "Select the ACL entry to delete").NotStored().Limits(0, 64))
          .Build();
  return Table;
}

TLocalServiceACL::TLocalServiceACL() : TSettingsListOf<TLocalServiceACLItem>(ltBackupAndSpreadsheet)
{
  SetVisibleName("ACL");
  SetStoredInFile(true);
}

const TPropertyTable& TLocalServiceACLs::ClassProperties()
{
  using C = TLocalServiceACLs;
  // ApplySettings has no getter because it is a command: writing true hands the lists over, and
  // there is no value to read back.
  static const TPropertyTable Table =
      TPropertyTableBuilder<C, TConfigurableObject>("TLocalServiceACLs")
          .Add("AllowACL", &C::GetAllowACL,
               Shown("Allow ACL", "Access control list for allowed networks/hosts"))
          .Add("DenyACL", &C::GetDenyACL, Shown("Deny ACL", "Access control list for denied networks/hosts"))
          .Add(
              "WarnOnUnauthorizedAccess", &C::GetWarnOnUnauthorizedAccess, &C::SetWarnOnUnauthorizedAccess,
              Shown("Warn on unauthorized access",
                    "If enabled, a warning will be printed to the log each time a host which is according to "
                    "the ACLs is not allowed tries to access this service."))
          // Stored, never shown: whether the service's default entry was
          // ever added.
          .Add("Initialised", &C::GetInitialised, &C::SetInitialised,
               Shown("Initialised", "Whether the default entry was added.").Access(uaNone))
          .Add<bool>("ApplySettings", NoGetter, &C::SetApplySettings, Hidden)
          .Build();
  return Table;
}

TLocalServiceACLs::TLocalServiceACLs(uint8_t Protocol, uint16_t Port, const std::string& ServiceName)
    : FProtocol(Protocol), FPort(Port), FServiceName(ServiceName.substr(0, MaxServiceNameLength)),
      FAllowACL(std::make_unique<TLocalServiceACL>()), FDenyACL(std::make_unique<TLocalServiceACL>())
{
  SetObjectName("ACLs");
  SetVisibleName("Access Control Lists");
  SetDescription(
      "As a default policy, all access to this service is forbidden. Networks or hosts that should be "
      "allowed to access router services should be added to the [i]Allow ACL[/i]. Entries of the "
      "[i]Deny ACL[/i] take precedence over the Allow ACL. An Allow ACL entry of 0.0.0.0/0 admits any "
      "host.\\n" +
      std::string(CLockoutWarning));
  SetStoredInFile(true);
  FAllowACL->SetObjectName("AllowACL");
  FAllowACL->SetVisibleName("Allow ACL");
  FAllowACL->SetDescription("This is a list of networks and hosts that are allowed to access this service.\\n"
                            "[b]WARNING: Always double check your settings before you apply them - make sure "
                            "that you do not lock yourself out of the router! You should never have an empty "
                            "Allow ACL, as it means that nobody (including you) will be able to access the "
                            "service.[/b]");
  FAllowACL->SetOwner(this);
  FDenyACL->SetObjectName("DenyACL");
  FDenyACL->SetVisibleName("Deny ACL");
  FDenyACL->SetDescription(
      "This is a list of networks and hosts that are not allowed to access this service.\\n" +
      std::string(CLockoutWarning));
  FDenyACL->SetOwner(this);
}

void TLocalServiceACLs::SetApplySettings(bool Value)
{
  if (!Value)
    return;
  Log(lsInformational, "[ACL] Applying new settings for " + FServiceName);
  // Both lists go over in one call and are published once, so no check meets the new allow list
  // beside the old deny list. When the call is refused, ReplaceService logs the reason and the
  // previous rules stay in force.
  LocalServiceRules().ReplaceService(FServiceName, FProtocol, FPort, FWarnOnUnauthorizedAccess,
                                     RulesOf(*FAllowACL), RulesOf(*FDenyACL));
}

// Returns true only when the entry was really added. The entry is then part of the configuration
// only and takes effect with the next SetApplySettings.
bool TLocalServiceACLs::AddDefaultOnce(const std::string& EntryName, bool FromLAN, bool FromVPN,
                                       const std::string& NoticeLine)
{
  if (FInitialised)
    return false;
  // Set before the list is looked at, so a service that already has entries counts as initialised
  // too. If its user later deletes them all, the default does not come back at the next start.
  SetInitialised(true);
  if (FAllowACL->Count() > 0)
    return false;
  Log(lsNotice, NoticeLine);
  return AddDefaultEntry(EntryName, FromLAN, FromVPN);
}

bool TLocalServiceACLs::AddDefaultEntry(const std::string& EntryName, bool FromLAN, bool FromVPN,
                                        const std::string& Network)
{
  // The allow list holds only TLocalServiceACLItem objects, which makes the downcast valid. The
  // list may refuse the new item, hence the null test.
  auto* Entry = static_cast<TLocalServiceACLItem*>(FAllowACL->AddNewItem(EntryName, false));
  if (!Entry)
    return false;
  Entry->SetName(EntryName);
  Entry->SetNetwork(Network);
  Entry->SetVLANID(-1);
  Entry->SetFromLAN(FromLAN);
  Entry->SetFromVPN(FromVPN);
  return true;
}

void TLocalServiceRules::RegisterService(const std::string& Name, uint8_t Protocol, uint16_t Port,
                                         bool WarnOnUnauthorizedAccess)
{
  // Passes two empty lists, so registering a known protocol and port again drops the rules it had.
  ReplaceService(Name, Protocol, Port, WarnOnUnauthorizedAccess, {}, {});
}

bool TLocalServiceRules::ReplaceService(const std::string& Name, uint8_t Protocol, uint16_t Port,
                                        bool WarnOnUnauthorizedAccess, std::vector<TRule> Allow,
                                        std::vector<TRule> Deny)
{
  TLockGuard Guard(FLock);
  // Tested before anything is changed, so a refused call leaves the service with its former rules.
  // A list of exactly MaxRulesPerList entries is still accepted.
  if (Allow.size() > MaxRulesPerList || Deny.size() > MaxRulesPerList)
  {
    LogFmt(lsError, "[ACL] Access lists of ", Name, " not applied: more than ", MaxRulesPerList,
           " entries in one list");
    return false;
  }
  const uint32_t Key = ServiceKey(Protocol, Port);
  TService* Service = FindLocked(Key);
  if (!Service)
  {
    // Only a new key counts against the limit; a known service can be replaced even when the table
    // is full.
    if (FServices.size() >= MaxServices)
    {
      LogFmt(lsError, "[ACL] Access lists of ", Name, " not applied: more than ", MaxServices, " services");
      return false;
    }
    FServices.emplace_back();
    Service = &FServices.back();
    Service->Key = Key;
  }
  Service->Allow = std::move(Allow);
  Service->Deny = std::move(Deny);
  Service->Name = Name.substr(0, MaxServiceNameLength);
  Service->Warn = WarnOnUnauthorizedAccess;
  // Comes last, when the record is complete, because it compiles whatever FServices holds at that
  // moment.
  PublishLocked();
  return true;
}

void TLocalServiceRules::AddRule(uint8_t Protocol, uint16_t Port, const TRule& Rule, bool Allow)
{
  TLockGuard Guard(FLock);
  // Looks for the exact protocol, without the fallback to protocol 0 that IsRegistered has: a rule
  // for protocol 6, port 53 is not added to a service registered as protocol 0, port 53. Without a
  // matching service the rule is dropped silently.
  if (TService* Service = FindLocked(ServiceKey(Protocol, Port)))
  {
    std::vector<TRule>& List = Allow ? Service->Allow : Service->Deny;
    if (List.size() >= MaxRulesPerList)
    {
      LogFmt(lsError, "[ACL] Rule for ", Service->Name, " not added: more than ", MaxRulesPerList,
             " entries in one list");
      return;
    }
    List.push_back(Rule);
    PublishLocked();
  }
}

bool TLocalServiceRules::IsRegistered(uint8_t Protocol, uint16_t Port) const
{
  TLockGuard Guard(FLock);
  // Also true when the port is registered under protocol 0 only.
  return FindLocked(Protocol, Port) != nullptr;
}

bool TLocalServiceRules::IsAccessAllowed(uint8_t Protocol, uint16_t Port, const TIPv4orV6Address& Peer,
                                         int32_t VLANID, bool FromLAN) const
{
  const TServiceVerdict Verdict =
      Check(Protocol, Port, Peer.Bytes, VLANID, FromLAN,
            [&](const std::string& Name) { Log(lsWarning, RefusalLine(Name, Peer, FromLAN)); });
  // Only saAllowed lets the peer in; every other verdict counts as a refusal.
  return Verdict.Access == saAllowed;
}

std::string TLocalServiceRules::RefusalLine(const std::string& ServiceName, const TIPv4orV6Address& Peer,
                                            bool FromLAN)
{
  return "[ACL] Blocked unauthorized attempt to access " + ServiceName + " by IP " + AddressToStr(Peer) +
         (FromLAN ? ", coming in from the LAN" : ", coming in from the VPN");
}

void TLocalServiceRules::Clear()
{
  TLockGuard Guard(FLock);
  FServices.clear();
  // Emptying FServices alone would leave the last compiled table in use, so the empty state has to
  // be published as well.
  PublishLocked();
}

TCompiledServiceRules::TRule TLocalServiceRules::Compile(const TRule& Rule)
{
  TCompiledServiceRules::TRule Compiled;
  std::memcpy(Compiled.Mask, Rule.Network.Mask.Bytes, sizeof(Compiled.Mask));
  std::memcpy(Compiled.Network, Rule.Network.Network.Bytes, sizeof(Compiled.Network));
  Compiled.IPv4Network = Rule.Network.PrefixLength + Rule.Network.HostBits == 32;
  Compiled.VLANID = Rule.VLANID;
  Compiled.FromLAN = Rule.FromLAN;
  Compiled.FromVPN = Rule.FromVPN;
  return Compiled;
}

// Builds a complete new table from all services instead of altering the published one, which other
// threads may be reading. FLock must be held, as FServices is walked here.
void TLocalServiceRules::PublishLocked()
{
  auto Compiled = std::make_unique<TCompiledServiceRules>();
  std::vector<TCompiledServiceRules::TRule> Allow, Deny;
  for (const TService& Service : FServices)
  {
    // The two vectors are reused for each service, so AddService must copy what it needs from
    // them.
    Allow.clear();
    Deny.clear();
    for (const TRule& Rule : Service.Allow)
      Allow.push_back(Compile(Rule));
    for (const TRule& Rule : Service.Deny)
      Deny.push_back(Compile(Rule));
    Compiled->AddService(Service.Key, Service.Name, Service.Warn, Allow, Deny);
  }
  // Sealing has to come before publishing: the move below gives the table away, and nothing may be
  // added to it afterwards.
  Compiled->Seal();
  FCompiled.Publish(std::move(Compiled));
}

const TLocalServiceRules::TService* TLocalServiceRules::FindLocked(uint8_t Protocol, uint16_t Port) const
{
  const TService* Service = FindLocked(ServiceKey(Protocol, Port));
  // A service registered with protocol 0 answers for any protocol on its port, but an exact entry
  // wins: for protocol 17, port 53 the key of 17 and 53 is tried first, then that of 0 and 53.
  return Service ? Service : FindLocked(ServiceKey(0, Port));
}

const TLocalServiceRules::TService* TLocalServiceRules::FindLocked(uint32_t Key) const
{
  for (const TService& Service : FServices)
    if (Service.Key == Key)
      return &Service;
  return nullptr;
}

TLocalServiceRules::TService* TLocalServiceRules::FindLocked(uint32_t Key)
{
  // as_const selects the const overload; without it this method would call itself without end.
  // Casting the const away is allowed because this object is not const here.
  return const_cast<TService*>(std::as_const(*this).FindLocked(Key));
}

TLocalServiceRules& LocalServiceRules()
{
  // Created at the first call, which the language makes thread-safe, so it is usable during
  // start-up whatever the order of other globals.
  static TLocalServiceRules Rules;
  return Rules;
}

} // namespace corvalin
