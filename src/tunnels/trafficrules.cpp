/*
 * Keeps traffic rules and their target classes as editable settings and compiles them into the
 * flat table that sorts flows into classes. Setters write under the owning collection's lock or
 * through StoreChanged, and targets under the class collection's lock, because CompileRules reads
 * both collections. A rule names its target as text, which becomes a class ID in CompileRules, so
 * a rule may name a class that is created later. CompileRules tries the classes' lock, then the
 * rules' lock, drops rules it can't use and packs the rest in list order. The class collection has
 * to outlive the rules, which hold a reference to it.
 */
#include "tunnels/trafficrules.h"

#include "config/configtoollist.h"
#include "foundation/log.h"
#include "tunnels/trafficclasses.h"

#include <cstring>

namespace corvalin
{

namespace
{

// Compares with a default-constructed address. CompileRules applies it to a range's network and to
// its mask, which share the address type.
bool IsZero(const TIPv4orV6Address& Address)
{
  static constexpr TIPv4orV6Address Zero{};
  return Address == Zero;
}

} // namespace

const TPropertyTable& TQOSRuleTargetEnumeration::ClassProperties()
{
  static const TPropertyTable Table =
      TPropertyTableBuilder<TQOSRuleTargetEnumeration, TConfigurableCollectionEnumeration>(
          "TQOSRuleTargetEnumeration")
          .Build();
  return Table;
}

TQOSRuleTargetEnumeration::TQOSRuleTargetEnumeration(TConfigurableCollection& Classes, bool FreeText)
    : TConfigurableCollectionEnumeration(Classes), FClasses(Classes), FFreeText(FreeText)
{
}

// With FFreeText set, the text is taken as it is, even if no such class exists yet. Without it, an
// unknown name stores 0 and the former choice is lost, so a caller that wants a fallback has to
// test the result with GetText, as SetDefaultClassText does.
void TQOSRuleTargetEnumeration::SetText(const std::string& Text)
{
  {
    // The compiler reads the target under the classes' lock.
    TLockGuard Guard(FClasses.GetLock());
    // Value only receives the result of the lookup and is then dropped; the base class gets the
    // text, not this value.
    TVirtualEntry Value = 0;
    if (!FFreeText && !TextToValue(Text, Value))
      SetValue(0); // no class
    else
      TConfigurableCollectionEnumeration::SetText(Text);
  }
  // The guard's scope has ended, so listeners of the class collection are called without this
  // method holding its lock.
  FClasses.Changed(false);
}

const TPropertyTable& TCustomRuleCollectionItem::ClassProperties()
{
  using C = TCustomRuleCollectionItem;
  // Built on the first call and shared by later ones; the language guarantees a single
  // initialisation even if several threads get here together.
  static const TPropertyTable Table =
      TPropertyTableBuilder<C, TConfigurableCollectionItem>("TCustomRuleCollectionItem")
          .Add("Name", &C::GetName, &C::SetName, Shown("Name", "Name of this traffic rule").Limits(0, 64))
          .Add("IPProtocolKind", &C::GetIPProtocolKind, &C::SetIPProtocolKind,
               Shown("Matching IP protocols", "Select which IP protocols will be matched for this rule"))
          .Add("IPAddressKind", &C::GetIPAddressKind, &C::SetIPAddressKind,
               Shown("How to match IP addresses", "Select how IP addresses are matched for this rule"))
          .Add("IPRange", &C::GetIPRange, &C::SetIPRange,
               Shown("IP addresses", "Enter a single IP address (\"1.2.3.4\") or a IP network in CIDR "
                                     "notation (\"1.2.3.0/24\") to be "
                                     "matched for this rule")
                   .Limits(0, 43))
          .Add("TCPUDPPortKind", &C::GetTCPUDPPortKind, &C::SetTCPUDPPortKind,
               Shown("How to match TCP/UDP ports", "How to match TCP/UDP ports"))
          .Add("PortRange", &C::GetPortRange, &C::SetPortRange,
               Shown("TCP/UDP port range", "Enter a single TCP/UDP port (\"80\") or TCP/UDP port range "
                                           "(\"1000 - 2000\") that should be "
                                           "matched for this rule")
                   .Limits(1, 65535))
          .Add("TOSKind", &C::GetTOSKind, &C::SetTOSKind,
               Shown("How to match the IP TOS/DSCP byte", "IP packets may carry a TOS/Differentiated "
                                                          "Services Code Point byte that can be matched, for "
                                                          "example to pick out VoIP or SSH traffic."))
          .Add("TOS", &C::GetTOS, &C::SetTOS,
               Shown(
                   "TOS/DSCP byte value",
                   "This is the decimal TOS/DSCP byte value (0-63) to match on. The DSCP value is compared "
                   "to the "
                   "most significant 6 bits of the TOS byte field in the IP packet, as specified by RFC 3168")
                   .Limits(0, 63))
          .Add("VLANId", &C::GetVLANId, &C::SetVLANId,
               Shown("Tunnel Segmentation / VLAN ID", "This is the VLAN Id this rule should match on. The "
                                                      "default value 0 means that the rule will "
                                                      "match on any VLAN Id.")
                   .Limits(0, 4094))
          .Build();
  return Table;
}

TCustomRuleCollectionItem::TCustomRuleCollectionItem(TConfigurableCollection& Collection)
    : TConfigurableCollectionItem(Collection)
{
  SetStoredInFile(true);
  AJAXTools().AddTool("objectbackup", "Backup", "", true, false);
  AJAXTools().AddTool("objectrestore", "Restore", "", true, false);
}

// Copies the criteria one by one. SetIPRange is virtual, so a derived rule applies its own range
// check to the copied text. A source without a name leaves this rule's name alone, because SetName
// ignores empty text. A new criterion needs a line here, or copies lose it.
void TCustomRuleCollectionItem::Assign(const TCustomRuleCollectionItem& Source)
{
  SetName(Source.GetName());
  SetIPProtocolKind(Source.GetIPProtocolKind());
  SetIPAddressKind(Source.GetIPAddressKind());
  SetIPRange(Source.GetIPRange());
  SetTCPUDPPortKind(Source.GetTCPUDPPortKind());
  SetPortRange(Source.GetPortRange());
  SetSizeKind(Source.GetSizeKind());
  SetSizeValue(Source.GetSizeValue());
  SetTOSKind(Source.GetTOSKind());
  SetTOS(Source.GetTOS());
  SetVLANId(Source.GetVLANId());
}

// FName isn't written here: SetObjectName does that once the framework has accepted the name, so
// the two names can't drift apart.
void TCustomRuleCollectionItem::SetName(const std::string& Text)
{
  if (Text.empty() || Text == FName)
    return;
  SetObjectName(Text);
}

void TCustomRuleCollectionItem::SetObjectName(const std::string& Name)
{
  {
    // The compiler reads rules under their collection's lock.
    TLockGuard Guard(GetCollection().GetLock());
    // The base class has to go first, since the comparison of GetObjectName() with Name below is
    // how a refusal is noticed. FName and the visible name follow only after that, under the same
    // lock, and a refused or unchanged name returns without reporting a change.
    TConfigurableCollectionItem::SetObjectName(Name);
    // A name the framework refused leaves the rule with the name it has.
    if (Name.empty() || GetObjectName() != Name || Name == FName)
      return;
    FName = Name;
    SetVisibleName(Name);
  }
  Changed(false);
}

void TCustomRuleCollectionItem::SetIPProtocolKind(TClassifyIPProtocol Value)
{
  StoreChanged(FIPProtocolKind, Value);
}

void TCustomRuleCollectionItem::SetIPAddressKind(TClassifyIPAddress Value)
{
  StoreChanged(FIPAddressKind, Value);
}

void TCustomRuleCollectionItem::SetIPRange(const std::string& Text)
{
  if (Text == FIPRange.CIDRString())
    return;
  {
    // The lock covers just the parsing and storing of the range, which CompileRules reads through
    // IPRange(). Logging and the change report follow after it is released.
    TLockGuard Guard(GetCollection().GetLock());
    FIPRange.SetCIDRString(Text);
  }
  if (FIPRange.CIDRString() != Text)
    RefuseValue("IP range", Text, FIPRange.CIDRString());
  Changed(false);
}

void TCustomRuleCollectionItem::RefuseValue(const char* What, const std::string& Text,
                                            const std::string& Kept) const
{
  // The text comes from users and configuration files: quoted, one line.
  std::string Shown = Text.substr(0, 64);
  // The cast matters where char is signed: bytes from 0x80 up, as in UTF-8 letters, would be
  // negative, compare below 0x20 and be replaced too.
  for (char& C : Shown)
    if (static_cast<unsigned char>(C) < 0x20)
      C = '?';
  LogFmt(lsError, "The rule ", FName, " refused the invalid ", What, " \"", Shown, "\" and keeps \"", Kept,
         "\".");
}

void TCustomRuleCollectionItem::SetTCPUDPPortKind(TClassifyTCPUDPPort Value)
{
  StoreChanged(FTCPUDPPortKind, Value);
}

void TCustomRuleCollectionItem::SetPortRange(const std::string& Text)
{
  if (Text == FPortRange.PortString())
    return;
  {
    // Same pattern as SetIPRange: the range changes under the collection's lock, so that
    // CompileRules can't read it half written.
    TLockGuard Guard(GetCollection().GetLock());
    FPortRange.SetPortString(Text);
  }
  if (FPortRange.PortString() != Text)
    RefuseValue("port range", Text, FPortRange.PortString());
  Changed(false);
}

void TCustomRuleCollectionItem::SetTOSKind(TClassifyTOS Value)
{
  StoreChanged(FTOSKind, Value);
}

void TCustomRuleCollectionItem::SetTOS(uint32_t Value)
{
  // A whole byte is accepted: 255 is stored, while 256 is logged and the former value stays.
  if (Value >= 256)
  {
    RefuseValue("TOS/DSCP value", std::to_string(Value), std::to_string(FTOS));
    return;
  }
  StoreChanged(FTOS, Value);
}

void TCustomRuleCollectionItem::SetVLANId(uint32_t Value)
{
  StoreChanged(FVLANId, Value);
}

void TCustomRuleCollectionItem::SetSizeKind(uint8_t Value)
{
  StoreChanged(FSizeKind, Value);
}

void TCustomRuleCollectionItem::SetSizeValue(uint32_t Value)
{
  StoreChanged(FSizeValue, Value);
}

const TPropertyTable& TTrafficRuleCollectionItem::ClassProperties()
{
  using C = TTrafficRuleCollectionItem;
  static const TPropertyTable Table =
      TPropertyTableBuilder<C, TCustomRuleCollectionItem>("TTrafficRuleCollectionItem")
          .Add("TargetClass", &C::GetTargetClass, &C::SetTargetClass,
               Shown("Target class",
                     "Name of the traffic class packets matching this rule should be handled in.")
                   .Limits(0, 64))
          .Build();
  return Table;
}

// The target needs a class collection to choose from, and only a TTrafficRuleCollection offers
// one. In any other collection FTargetClass stays null, which is why the methods using it test it
// first.
TTrafficRuleCollectionItem::TTrafficRuleCollectionItem(TConfigurableCollection& Collection)
    : TCustomRuleCollectionItem(Collection)
{
  if (auto* Rules = dynamic_cast<TTrafficRuleCollection*>(&Collection))
  {
    // Free text is on, so a rule keeps the name of a class that doesn't exist at the moment.
    // CompileRules leaves the rule out until the name gives an ID.
    FTargetClass = std::make_unique<TQOSRuleTargetEnumeration>(Rules->Classes(), true);
    MetaData().SetValueSource("TargetClass", Rules->Classes());
  }
}

TTrafficRuleCollectionItem::~TTrafficRuleCollectionItem() = default;

// Not virtual: a call through a TCustomRuleCollectionItem reference runs the base version and
// leaves the target as it was. The target is copied only if the source is a traffic rule too and
// this rule has a target object.
void TTrafficRuleCollectionItem::Assign(const TCustomRuleCollectionItem& Source)
{
  TCustomRuleCollectionItem::Assign(Source);
  auto* Rule = dynamic_cast<const TTrafficRuleCollectionItem*>(&Source);
  if (Rule && FTargetClass)
    FTargetClass->SetText(Rule->GetTargetClassText());
}

// Takes over the text rather than the stored value, since the source may belong to another class
// collection. Passing the rule's own target object, as GetTargetClass returns it, changes nothing.
void TTrafficRuleCollectionItem::SetTargetClass(const TQOSRuleTargetEnumeration& Source)
{
  if (FTargetClass && &Source != FTargetClass.get())
    FTargetClass->SetText(Source.GetAsText());
}

const TPropertyTable& TTrafficRuleCollection::ClassProperties()
{
  using C = TTrafficRuleCollection;
  static const TPropertyTable Table =
      TPropertyTableBuilder<C, TSettingsList>("TTrafficRuleCollection")
          .Add(
              "DefaultClass", &C::GetDefaultClass, &C::SetDefaultClass,
              Shown("Default traffic class",
                    "This is the name of the QoS traffic class that should be used as default if none of the "
                    "traffic rules match."))
          .Describe("AddItem",
                    Shown("Add a traffic rule", "Adds a new traffic rule").Limits(0, 64).NotStored())
          .Describe("DeleteItem",
                    Shown("Delete a traffic rule", "Deletes a traffic rule").Limits(0, 64).NotStored())
          .Build();
  return Table;
}

TTrafficRuleCollection::TTrafficRuleCollection(TTrafficClassCollection& Classes)
    : TSettingsListOf<TTrafficRuleCollectionItem>(ltBackupAndSpreadsheet), FClasses(Classes),
      FDefaultClass(std::make_unique<TQOSRuleTargetEnumeration>(Classes, false))
{
  SetObjectName("TrafficRules");
  SetVisibleName("QoS Traffic sorting rules");
  SetDescription("QoS Traffic rules used to sort traffic into classes");
  // Free text is off for the default class, so this has an effect only if Classes already holds a
  // class named "Default". Otherwise no class is chosen and CompileRules falls back to the first
  // one.
  FDefaultClass->SetText("Default");
  TPropertyMetaDataList& M = MetaData();
  M.SetValueSource("DefaultClass", Classes);
  for (const char* Column :
       {"Name", "IPProtocolKind", "IPAddressKind", "IPRange", "TCPUDPPortKind", "PortRange", "TargetClass"})
    ItemColumns().Add(Column);
}

TTrafficRuleCollection::~TTrafficRuleCollection()
{
  // The rules' targets refer to the classes; they go first.
  Clear();
}

// With MaxTrafficRules - 1 rules present one more is still created; with MaxTrafficRules the
// result is null and the caller has to cope with it. The limit is logged whatever LogErrors says.
TConfigurableCollectionItem* TTrafficRuleCollection::AddNewItem(const std::string& Name, bool LogErrors)
{
  if (Count() > MaxTrafficRules - 1)
  {
    LogFmt(lsError, "Maximum number of traffic rules (", MaxTrafficRules, ") reached, not creating rule");
    return nullptr;
  }
  return TConfigurableCollection::AddNewItem(Name, LogErrors);
}

// The source may be this collection's own object, already edited through GetDefaultClass. Then
// there is nothing to copy and only the change is reported.
void TTrafficRuleCollection::SetDefaultClass(const TQOSRuleTargetEnumeration& Source)
{
  if (&Source != FDefaultClass.get())
    SetDefaultClassText(Source.GetAsText());
  else
    Changed(false);
}

void TTrafficRuleCollection::SetDefaultClassText(const std::string& Text)
{
  FDefaultClass->SetText(Text);
  std::string Resolved;
  // GetText fails when the text named no class, as SetText then stored 0. An unknown name such as
  // "Gold" thus ends as "Default", provided that class exists.
  if (!FDefaultClass->GetText(Resolved))
    FDefaultClass->SetText("Default");
  Changed(false);
}

int32_t TTrafficRuleCollection::CompileRules(TCompiledTrafficRules& Compiled) const
{
  // Both locks are only tried and stay held until the method returns, so names, IDs and criteria
  // come from one consistent state. Nothing in Compiled is touched before both are held, which
  // leaves the caller's former table usable after -1.
  TTryIteration ClassesLock(FClasses);
  if (!ClassesLock.Locked())
    return -1;
  TTryIteration RulesLock(*this);
  if (!RulesLock.Locked())
    return -1;
  int32_t DefaultClassID = FClasses.ClassIDByName(GetDefaultClassText());
  if (DefaultClassID < 0 && FClasses.Count() > 0)
    DefaultClassID = static_cast<TTrafficClassCollectionItem*>(FClasses.GetItem(0))->GetTrafficClassID();
  // Entries is read after Reserve, because growing the table may replace the array. N counts
  // accepted rules and is also the next free slot.
  Compiled.Reserve(Count());
  TRuleMatchRecord* Table = Compiled.Entries.get();
  int32_t N = 0;
  for (auto* Item = RulesLock.First(); Item != nullptr && N < Compiled.Capacity; Item = GetNext(Item))
  {
    const auto& Rule = static_cast<const TTrafficRuleCollectionItem&>(*Item);
    TRuleMatchRecord& Entry = Table[N];
    // Written before the rule is accepted: a rule skipped below doesn't advance N, so the next one
    // overwrites its slot. If the second of three rules is skipped, the first and third land in
    // slots 0 and 1 and N ends at 2.
    Entry.ResultID = FClasses.ClassIDByName(Rule.GetTargetClassText());
    const TClassifyIPAddress AddressKind = Rule.GetIPAddressKind();
    const TCIDR& Range = Rule.IPRange();
    if ((AddressKind == caDestination || AddressKind == caSourceOrDestination ||
         AddressKind == caSourceAndDestination) &&
        (IsZero(Range.Network) || IsZero(Range.Mask)))
      continue;
    if (AddressKind == caIgnore && Rule.GetIPProtocolKind() == cpIgnore && Rule.GetSizeKind() == 0 &&
        Rule.GetTCPUDPPortKind() == coIgnore && Rule.GetTOSKind() == ctIgnore)
    {
      LogFmt(lsError, "A QoS rule with the name ", Rule.GetName(),
             " has set all options set to [i]Ignore[/i] and would therefore match everything. This rule is "
             "ignored.");
      continue;
    }
    // A negative ID means that the target text names no class at present. This test follows the
    // one above, so a rule that ignores everything and also lacks a target is logged just once.
    if (Entry.ResultID < 0)
    {
      LogFmt(lsNotice, "The QoS rule with the name ", Rule.GetName(),
             " does not have a target QoS class set and is therefore ignored.");
      continue;
    }
    FillRuleMatchFields(Rule, Entry);
    ++N;
  }
  // Slots from N on may hold leftovers of skipped rules or of an earlier run, so readers have to
  // stop at Count.
  Compiled.Count = N;
  Compiled.DefaultClassID = DefaultClassID;
  return N;
}

} // namespace corvalin
