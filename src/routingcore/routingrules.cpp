/*
 * Holds the configured WAN/VPN routing rules and keeps two things in step with them: the match
 * records published through a shared list, and the system's IP routes through tun0. Loading
 * publishes the usable rules and only notes their routes; ApplyRoutingRules later derives the
 * gateways and adds the noted routes. After that, edits reach both sides when ApplySettings is
 * written, and deletions go through RemoveRule. The routing core fetches its own copy with
 * CompileRoutingRules. Change counters are raised along the way, and the collection's lock guards
 * the route lists, gateways and published records while rules are applied or removed.
 */
#include "routingcore/routingrules.h"

#include "config/configtoollist.h"
#include "config/itemwalk.h"
#include "foundation/fixedcriticalsection.h"
#include "foundation/ipaddress.h"
#include "foundation/log.h"
#include "foundation/sharedlistmanager.h"
#include "foundation/sharedmessageclient.h"
#include "foundation/systemcommands.h"
#include "foundation/taskletmanager.h"
#include "routingcore/routeregistry.h"

#include <cstring>
#include <vector>

namespace corvalin
{

namespace
{

constexpr uint8_t TunnelKinds = 1;
constexpr uint8_t TunnelAndWANKinds = 5;
constexpr int32_t RecordPool = 4096;
constexpr int32_t ListInterval = 100;

bool IsZero(const TIPv4orV6Address& Address)
{
  return IsZeroAddress(Address);
}

} // namespace

// ---- TRoutingRuleCollectionItem

const TPropertyTable& TRoutingRuleCollectionItem::ClassProperties()
{
  using C = TRoutingRuleCollectionItem;
  // Built on the first call and shared by all items afterwards. ApplySettings has no getter and is
  // not stored: writing it is a command, not a setting.
  static const TPropertyTable Table =
      TPropertyTableBuilder<C, TCustomRuleCollectionItem>("TRoutingRuleCollectionItem")
          .Add(
              "TargetInterface", &C::GetTargetInterface, &C::SetTargetInterface,
              Shown("Target Interface", "Target Interface traffic matched by this rule should be routed to."))
          .Add("Distribute", &C::GetDistribute, &C::SetDistribute,
               Shown(
                   "Distribute via Dynamic routing",
                   "The route of this rule is distributed through a dynamic routing protocol; the rules of a "
                   "tunnel are withdrawn while the tunnel is down."))
          .Add<bool>("ApplySettings", NoGetter, &C::SetApplySettings, Shown("Apply", " ").NotStored())
          .Build();
  return Table;
}

// The downcast requires that these items are created only inside a TRoutingRuleCollection, whose
// registry the target reference needs at once.
TRoutingRuleCollectionItem::TRoutingRuleCollectionItem(TConfigurableCollection& Collection)
    : TCustomRuleCollectionItem(Collection),
      FTargetInterface(std::make_unique<TInterfaceTargetReference>(
          this, TunnelKinds, static_cast<TRoutingRuleCollection&>(Collection).Registry()))
{
  FTargetInterface->SetText("None");
  // Matching on the destination makes a new rule one that IsDestinationRule accepts, so it gets a
  // system route once it is usable and applied.
  SetIPAddressKind(caDestination);
}

TRoutingRuleCollectionItem::~TRoutingRuleCollectionItem() = default;

TRoutingRuleCollection& TRoutingRuleCollectionItem::Rules() const
{
  return static_cast<TRoutingRuleCollection&>(GetCollection());
}

std::string TRoutingRuleCollectionItem::GetTargetInterfaceText() const
{
  std::string Text;
  FTargetInterface->GetText(Text);
  return Text;
}

// Stores the choice only. The published record keeps the old target until ApplyRule runs.
void TRoutingRuleCollectionItem::SetTargetInterface(const TInterfaceTargetReference& Source)
{
  FTargetInterface->SetValue(Source.GetValue());
  Changed(false);
}

void TRoutingRuleCollectionItem::SetDistribute(bool Value)
{
  if (Value == FDistribute)
    return;
  FDistribute = Value;
  Changed(false);
}

// The value is ignored; any write applies the rule. Before loading has finished nothing happens,
// because Loaded publishes the rules in one pass.
void TRoutingRuleCollectionItem::SetApplySettings(bool)
{
  if (Rules().GetIsLoaded())
    Rules().ApplyRule(*this);
}

void TRoutingRuleCollectionItem::SetIPRange(const std::string& Text)
{
  // The old range's route must go before the new text is stored, since the route is found by a key
  // built from the current range. The route for the new range is added by the next ApplyRule.
  if (Text != GetIPRange() && Rules().GetIsLoaded())
    Rules().RemoveRangeRoute(IPRange(), false);
  TCustomRuleCollectionItem::SetIPRange(Text);
}

// ---- TRoutingRuleCollection

const TPropertyTable& TRoutingRuleCollection::ClassProperties()
{
  using C = TRoutingRuleCollection;
  static const TPropertyTable Table =
      TPropertyTableBuilder<C, TConfigurableCollection>("TRoutingRuleCollection")
          .Add("DefaultInterface", &C::GetDefaultInterface, &C::SetDefaultInterface,
               Shown("Default routing Interface",
                     "The interface traffic is routed to when no rule matches or no rule exists. A VPN Node "
                     "with a single tunnel to one VPN Hub needs no other rule; VPN Hubs should use \"LAN\".")
                   .Limits(0, 64))
          .Add("AllowRouteBack", &C::GetAllowRouteBack, &C::SetAllowRouteBack,
               Shown("Allow route-back", "Packets coming from a tunnel may be routed back into the same "
                                         "tunnel. This is a routing loop and should stay off, the default."))
          .Add("VPNBypassRouting", &C::GetVPNBypassRouting, &C::SetVPNBypassRouting, Hidden)
          .Add<std::string>(
              "AddItem", NoGetter, &C::SetAddItem,
              Shown("Add a routing rule", "To add a new routing rule, enter a name describing the rule here.")
                  .NotStored()
                  .Limits(0, 64))
          .Add<TConfigurableCollectionEnumerationString>(
              "DeleteItem", NoGetter, &C::SetDeleteItem,
              Shown("Delete a routing rule", "To delete an existing routing rule, enter its name here.")
                  .NotStored()
                  .Limits(0, 64))
          .Build();
  return Table;
}

TRoutingRuleCollection::TRoutingRuleCollection(TRouteRegistry& Registry, TTaskletManager* Tasklets)
    : TConfigurableCollectionOf<TRoutingRuleCollectionItem>(), FRegistry(Registry), FTasklets(Tasklets),
      FDefaultInterface(std::make_unique<TRoutingInterfaceTargetReference>(nullptr, TunnelKinds, Registry)),
      FListManager(std::make_unique<TSharedListManager>(uint32_t(sizeof(TRuleMatchRecord)), RecordPool,
                                                        "RoutingRules"))
{
  // The task holds a plain pointer to the list manager, so the destructor has to remove it before
  // the manager is freed.
  if (FTasklets != nullptr)
    FTasklets->AddTask(TaskletMethod<&TSharedListManager::ProcessRequests>(FListManager.get()), 0,
                       ListInterval, ListInterval);
  FPublisher = std::make_unique<TSharedMessageClient>(FListManager.get());
  FDefaultInterface->SetText("LAN");
  // Set after the initial "LAN", so that default does not count as a change. The counter only
  // signals that something changed; relaxed ordering does not make other data visible to its
  // reader.
  FDefaultInterface->SetOnChange([this](TVirtualString&)
                                 { FDefaultInterfaceChanges.fetch_add(1, std::memory_order_relaxed); });
  SetObjectName("Rules");
  SetVisibleName("WAN/VPN routing rules");
  SetDescription(
      "These rules choose the tunnel that traffic from the LAN is routed to. A VPN Node with a single tunnel "
      "to "
      "its VPN Hub only needs the default interface set to that tunnel. A VPN Hub needs one rule for every "
      "network of each VPN Node's LAN, pointing to that node's tunnel, and \"LAN\" as default interface.");
  SetStoredInFile(true);
  for (const char* Column : {"Name", "IPRange", "VLANId", "TargetInterface", "Distribute"})
    ItemColumns().Add(Column);
  AddSettingsCollectionTools(AJAXTools());
}

// The order matters: the publisher and the periodic task both refer to the list manager and are
// taken away first, while the manager itself is freed last.
TRoutingRuleCollection::~TRoutingRuleCollection()
{
  FPublisher.reset();
  if (FTasklets != nullptr)
    FTasklets->RemoveTask(TaskletMethod<&TSharedListManager::ProcessRequests>(FListManager.get()));
  // DeleteRoute runs the command without touching the list, so the index stays valid through the
  // loop.
  for (int32_t i = 0; i < FIPv4Routes.GetCount(); ++i)
    DeleteRoute(FIPv4Routes.Get(i), false, true);
  for (int32_t i = 0; i < FIPv6Routes.GetCount(); ++i)
    DeleteRoute(FIPv6Routes.Get(i), true, true);
  // The items go before the list manager their records came from.
  Clear();
  FListManager.reset();
}

std::string TRoutingRuleCollection::RouteKey(const TCIDR& Range)
{
  return AddressToStr(Range.Network) + "/" + std::to_string(Range.PrefixLength);
}

bool TRoutingRuleCollection::IsUsable(const TRoutingRuleCollectionItem& Rule) const
{
  const TCIDR& Range = Rule.IPRange();
  return !IsZero(Range.Network) && !IsZero(Range.Mask) &&
         FRegistry.GetTargetID(Rule.GetTargetInterfaceText()) >= 0;
}

// System routes select by destination, so a rule that tests only the source gets a match record
// but no route.
bool TRoutingRuleCollection::IsDestinationRule(const TRoutingRuleCollectionItem& Rule) const
{
  const TClassifyIPAddress Kind = Rule.GetIPAddressKind();
  return Kind == caDestination || Kind == caSourceOrDestination || Kind == caSourceAndDestination;
}

bool TRoutingRuleCollection::FillRecord(const TRoutingRuleCollectionItem& Rule,
                                        TRuleMatchRecord& Record) const
{
  // Clears the whole record first, so that fields not set below are zero rather than leftovers
  // from earlier use of the memory.
  std::memset(&Record, 0, sizeof(Record));
  Record.ResultID = FRegistry.GetTargetID(Rule.GetTargetInterfaceText());
  FillRuleMatchFields(Rule, Record);
  Record.Distribute = Rule.GetDistribute() ? -1 : 0;
  // False means the target is not in the registry. Loaded and ApplyRule check IsUsable beforehand
  // and do not look at this result.
  return Record.ResultID >= 0;
}

TConfigurableCollectionItem* TRoutingRuleCollection::AddNewItem(const std::string& Name, bool LogErrors)
{
  // Refuses once MaxRoutingRules items exist; the caller gets null and the collection is
  // unchanged.
  if (Count() > MaxRoutingRules - 1)
  {
    LogFmt(lsError, "Maximum number of routing rules (", MaxRoutingRules, ") reached, not creating rule");
    return nullptr;
  }
  TConfigurableCollectionItem* Item = TConfigurableCollection::AddNewItem(Name, LogErrors);
  // The constructor starts each item with tunnel targets only, so an item created while
  // VPNBypassRouting is on needs the wider kinds here. UpdateTargetKinds reaches only items that
  // already exist.
  if (Item != nullptr)
    static_cast<TRoutingRuleCollectionItem*>(Item)->GetTargetInterface()->SetTargetKinds(
        FVPNBypassRouting ? TunnelAndWANKinds : TunnelKinds);
  return Item;
}

void TRoutingRuleCollection::DeleteItem(const std::string& Name, bool LogErrors)
{
  // The record and route are withdrawn while the item still exists, because RemoveRule reads its
  // range and record ID. An unknown name goes straight to the base class.
  if (auto* Item = static_cast<TRoutingRuleCollectionItem*>(FindItem(Name)))
    RemoveRule(*Item);
  TConfigurableCollection::DeleteItem(Name, LogErrors);
}

void TRoutingRuleCollection::Loaded()
{
  TConfigurableCollection::Loaded();
  for (auto* Rule : TItemWalk(*this))
  {
    if (!IsUsable(*Rule))
      continue;
    int32_t Id = 0;
    auto* Record = static_cast<TRuleMatchRecord*>(FPublisher->NewItem(Id));
    // Without memory for a record the rule is skipped: its PublishedRecordID is not set and
    // CompileRoutingRules leaves it out unless it is applied later.
    if (Record == nullptr)
      continue;
    FillRecord(*Rule, *Record);
    // CompileRoutingRules reads this private copy, so it does not have to go back to the shared
    // list.
    Rule->PublishedRecord = *Record;
    Rule->PublishedRecordID = uint32_t(Id);
    FPublisher->PublishItem(Id);
    // The route is only noted here. The gateways come from the transfer networks, which
    // ApplyRoutingRules receives.
    if (IsDestinationRule(*Rule))
      RoutesOf(Rule->IPRange()).Add(RouteKey(Rule->IPRange()));
  }
  UpdateTargetKinds();
  // One increment covers the whole load, however many rules were published.
  FRuleChanges.fetch_add(1, std::memory_order_relaxed);
}

// Brings the published state of one rule up to its current settings: an unusable rule loses its
// record, a new one is published, and one already published is replaced.
void TRoutingRuleCollection::ApplyRule(TRoutingRuleCollectionItem& Rule)
{
  TLockGuard Guard(GetLock());
  if (!IsUsable(Rule))
  {
    // ID 0 means "not published", so a rule that never had a record changes nothing and does not
    // raise the counter.
    if (Rule.PublishedRecordID != 0)
    {
      FPublisher->DeleteItem(int32_t(Rule.PublishedRecordID));
      Rule.PublishedRecordID = 0;
      FRuleChanges.fetch_add(1, std::memory_order_relaxed);
    }
    return;
  }
  int32_t Id = 0;
  auto* Record = static_cast<TRuleMatchRecord*>(FPublisher->NewItem(Id));
  // Giving up here leaves the previous record, its ID and its route in force.
  if (Record == nullptr)
  {
    LogInternalError("BCFFFB786120FB", "Failed to get memory for routing rule");
    return;
  }
  FillRecord(Rule, *Record);
  Rule.PublishedRecord = *Record;
  // The old ID is still needed for the swap, so PublishedRecordID is updated only further down.
  // With record 7 published and 12 newly filled, 7 is replaced by 12 and the rule then remembers
  // 12.
  if (Rule.PublishedRecordID != 0)
    FPublisher->ReplaceItem(int32_t(Rule.PublishedRecordID), Id);
  else
    FPublisher->PublishItem(Id);
  const TCIDR& Range = Rule.IPRange();
  if (IsDestinationRule(Rule))
  {
    const std::string Key = RouteKey(Range);
    TStringList& Routes = RoutesOf(Range);
    // A range already listed has been handled before, perhaps for another rule, and is not added
    // to the system a second time.
    if (Routes.IndexOf(Key) < 0)
    {
      Routes.Add(Key);
      AddRoute(Key, Range.IsIPv6);
    }
  }
  Rule.PublishedRecordID = uint32_t(Id);
  FRuleChanges.fetch_add(1, std::memory_order_relaxed);
}

void TRoutingRuleCollection::RemoveRule(TRoutingRuleCollectionItem& Rule)
{
  TLockGuard Guard(GetLock());
  if (Rule.PublishedRecordID == 0)
    return;
  // RemoveRangeRoute takes the same lock again, so the lock must allow re-entry by its holder. A
  // range without a listed route is simply passed over.
  if (IsUsable(Rule))
    RemoveRangeRoute(Rule.IPRange(), true);
  FPublisher->DeleteItem(int32_t(Rule.PublishedRecordID));
  Rule.PublishedRecordID = 0;
  FRuleChanges.fetch_add(1, std::memory_order_relaxed);
}

// Returns false with Rules untouched when the lock is busy, so the caller can go on using its
// previous set; true with an empty vector means that no rule is published. Collection order is
// kept, which decides between rules of equal prefix length in MatchRoutingRule.
bool TRoutingRuleCollection::CompileRoutingRules(std::vector<TRoutingRuleMatch>& Rules)
{
  // The routing core never waits for a configuration thread; it tries again
  // with its next tick.
  TTryIteration Try(*this);
  if (!Try.Locked())
    return false;
  Rules.clear();
  for (auto* Rule : TItemWalk(*this))
    if (Rule->PublishedRecordID != 0)
      Rules.push_back(RoutingRuleMatchOf(Rule->PublishedRecord));
  return true;
}

void TRoutingRuleCollection::RemoveRangeRoute(const TCIDR& Range, bool Quiet)
{
  TLockGuard Guard(GetLock());
  TStringList& Routes = RoutesOf(Range);
  const int32_t At = Routes.IndexOf(RouteKey(Range));
  if (At < 0)
    return;
  // The key is taken from the list entry itself, so the command runs before the entry is deleted.
  DeleteRoute(Routes.Get(At), Range.IsIPv6, Quiet);
  Routes.Delete(At);
}

void TRoutingRuleCollection::AddRoute(const std::string& Key, bool IPv6)
{
  const std::string& Gateway = IPv6 ? FIPv6Gateway : FIPv4Gateway;
  LogFmt(lsInformational, "[WAN] Adding route: ", Key, " to ", Gateway);
  std::vector<std::string> Args;
  if (IPv6)
    Args.push_back("-6");
  for (const std::string& Arg : {std::string("route"), std::string("add"), Key, std::string("via"), Gateway,
                                 std::string("dev"), std::string("tun0")})
    Args.push_back(Arg);
  RunIpArgv(Args, false);
}

// The range alone names the route to delete; the gateway appears only in the log line. Quiet is
// handed on to RunIpArgv.
void TRoutingRuleCollection::DeleteRoute(const std::string& Key, bool IPv6, bool Quiet)
{
  LogFmt(lsInformational, "[WAN] Removing route: ", Key, " to ", IPv6 ? FIPv6Gateway : FIPv4Gateway);
  std::vector<std::string> Args;
  if (IPv6)
    Args.push_back("-6");
  for (const std::string& Arg : {std::string("route"), std::string("del"), Key})
    Args.push_back(Arg);
  RunIpArgv(Args, Quiet);
}

void TRoutingRuleCollection::ApplyRoutingRules(const std::string& TransferNetwork,
                                               const std::string& V6TransferNetwork)
{
  TCIDR V4;
  TCIDR V6;
  V4.SetCIDRString(TransferNetwork);
  V6.SetCIDRString(V6TransferNetwork);
  uint32_t Network = 0;
  // An IPv4 network sits in the last four of the 16 address bytes.
  std::memcpy(&Network, V4.Network.Bytes + 12, 4);
  // The route lists and gateways are shared with the configuration's
  // threads, which apply and remove rules meanwhile.
  TLockGuard Guard(GetLock());
  FIPv4Gateway = IPv4ToStr(IPv4AddOffset(Network, 2));
  FIPv6Gateway = AddressToStr(AddressAddOffset(V6.Network, 2));
  Log(lsInformational, "Applying routing rules");
  for (int32_t i = 0; i < FIPv4Routes.GetCount(); ++i)
    AddRoute(FIPv4Routes.Get(i), false);
  for (int32_t i = 0; i < FIPv6Routes.GetCount(); ++i)
    AddRoute(FIPv6Routes.Get(i), true);
}

// Turns the configured default into a target ID and always yields a result: an empty choice or
// "LAN" gives the LAN, a known name gives its ID, and an unknown name falls back to the LAN with a
// warning.
int32_t TRoutingRuleCollection::GetDefaultTargetID() const
{
  std::string Text;
  // An empty choice reads as the unresolved text; it means the LAN too.
  if (!FDefaultInterface->GetText(Text) && FDefaultInterface->GetFreeText().empty() &&
      (FDefaultInterface->GetValue() == 0 || FDefaultInterface->GetValue() == NoRouteTarget))
    Text.clear();
  if (Text.empty() || Text == "LAN")
    return FRegistry.LANID();
  // 0 is a valid ID; only negative values mean that the name is unknown.
  const int32_t ID = FRegistry.GetTargetID(Text);
  if (ID >= 0)
    return ID;
  LogFmt(lsWarning, "The selected default interface ", Text,
         " is invalid, therefore LAN is used as the default routing interface.");
  return FRegistry.LANID();
}

// The default interface and all existing rules must accept the same kinds of target, so they are
// switched together.
void TRoutingRuleCollection::UpdateTargetKinds()
{
  const uint8_t Kinds = FVPNBypassRouting ? TunnelAndWANKinds : TunnelKinds;
  FDefaultInterface->SetTargetKinds(Kinds);
  for (auto* Rule : TItemWalk(*this))
    Rule->GetTargetInterface()->SetTargetKinds(Kinds);
}

void TRoutingRuleCollection::SetDefaultInterface(const TRoutingInterfaceTargetReference& Source)
{
  FDefaultInterface->SetValue(Source.GetValue());
}

void TRoutingRuleCollection::SetAllowRouteBack(bool Value)
{
  if (Value == FAllowRouteBack)
    return;
  FAllowRouteBack = Value;
  // No rule has changed, but the counter is raised so that whoever watches it also notices this
  // setting.
  FRuleChanges.fetch_add(1, std::memory_order_relaxed);
  Changed(false);
}

void TRoutingRuleCollection::SetVPNBypassRouting(bool Value)
{
  if (Value == FVPNBypassRouting)
    return;
  FVPNBypassRouting = Value;
  UpdateTargetKinds();
}

} // namespace corvalin
