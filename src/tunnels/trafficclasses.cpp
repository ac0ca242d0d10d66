/*
 * Holds the traffic classes of a tunnel or of a QoS template: the items with their settings, the
 * collections that own them, and the tables that describe both to the settings framework. Setters
 * check or limit what they are given and then raise the change notification, and Assign copies a
 * class through those same setters. Some rules depend on whether the object has finished loading,
 * so stored settings are not adjusted while they are read. A collection with an owner tunnel also
 * ties its items to that tunnel's channels; one without an owner leaves that part out.
 */
#include "tunnels/trafficclasses.h"

#include "config/configtext.h"
#include "foundation/log.h"
#include "tunnels/customtunnel.h"

#include <algorithm>
#include <charconv>

namespace corvalin
{

namespace
{

constexpr const char* BandwidthForms =
    " Relative numbers have to be specified with a percent sign (for example: 50%), absolute values have to "
    "specified as plain number in KBit/sec.";

// These strings are set up at program start, and the property table that uses them is built on the
// first ClassProperties call. That call therefore must not come from another static object's
// initialisation, which might run earlier.
const std::string MinBandwidthDescription =
    std::string(
        "Bandwidth guaranteed to this class, absolute in KBit/s or as a percentage of the summed "
        "bandwidth of all channels. The guarantees of all classes should not exceed 100% nor what the "
        "largest channel can carry alone; 0 means a fair share.") +
    BandwidthForms;
const std::string MaxBandwidthDescription =
    std::string("The most bandwidth this class may use while the channels are not congested, usually 100%.") +
    BandwidthForms;

// A decimal integer of the whole text; -1 for anything else.
int64_t ParseBandwidthNumber(std::string_view Text)
{
  // from_chars takes neither leading spaces nor a plus sign, and the comparison with End turns
  // away trailing text, so "50k" gives -1. A negative number such as "-5" is parsed as it stands,
  // and callers refuse anything below 0.
  int64_t Value = -1;
  const char* End = Text.data() + Text.size();
  const auto Result = std::from_chars(Text.data(), End, Value);
  return Result.ec == std::errc() && Result.ptr == End ? Value : -1;
}

// The bandwidth setters' rule: false leaves everything as it was.
bool ParseBandwidth(const std::string& Text, int32_t& KBit, int32_t& Percent)
{
  // The percent sign picks the form, and the number of the other form is set to 0: "2000" gives
  // 2000 KBit and 0 percent, "50%" gives 0 KBit and 50 percent. Plain "0" leaves both at 0.
  const size_t Sign = Text.find('%');
  if (Sign == std::string::npos)
  {
    const int64_t Value = ParseBandwidthNumber(Text);
    // Parsed in 64 bits so that a number too large for the 32-bit field is refused here instead of
    // being cut off by the cast below.
    if (Value < 0 || Value > INT32_MAX)
      return false;
    KBit = static_cast<int32_t>(Value);
    Percent = 0;
    return true;
  }
  const int64_t Value = ParseBandwidthNumber(std::string_view(Text).substr(0, Sign));
  if (Value < 0 || Value > 100)
    return false;
  KBit = 0;
  Percent = static_cast<int32_t>(Value);
  return true;
}

} // namespace

const TPropertyTable& TTrafficClassCollectionItem::ClassProperties()
{
  using C = TTrafficClassCollectionItem;
  // Built on the first call and shared by all items from then on; the language makes this first
  // initialisation thread-safe.
  static const TPropertyTable Table =
      TPropertyTableBuilder<C, TConfigurableCollectionItem>("TTrafficClassCollectionItem")
          .Add("Name", &C::GetName, &C::SetName, Shown("Name", "Name of this traffic class.").Limits(0, 64))
          .Add("QueueSize", &C::GetQueueSize, &C::SetQueueSize, Hidden)
          .Add("LogNewConnections", &C::GetLogNewConnections, &C::SetLogNewConnections,
               Shown("Log new connections", "Logs a line for every new flow; for debugging only, never for a "
                                            "class that carries the system's own "
                                            "syslog traffic (endless loop)."))
          .Add("ModerateQueue", &C::GetModerateQueue, &C::SetModerateQueue,
               Shown("Packet queue moderation",
                     "Yes applies Random Early Detection to a queue that is about to run over, No applies "
                     "tail drop. Yes "
                     "suits "
                     "TCP, No suits loss-sensitive traffic such as VoIP. The default is \"Yes\"."))
          .Build();
  return Table;
}

// The identifier comes from the collection's own counter. In any other kind of collection it stays
// -1, the value ClassIDByName also uses for "no such class".
TTrafficClassCollectionItem::TTrafficClassCollectionItem(TConfigurableCollection& Collection)
    : TConfigurableCollectionItem(Collection), FTrafficClassID(-1)
{
  if (auto* Classes = dynamic_cast<TTrafficClassCollection*>(&Collection))
    FTrafficClassID = Classes->TakeNextClassID();
  SetStoredInFile(true);
  AJAXTools().AddTool("objectbackup", "Backup", "", true, false);
  AJAXTools().AddTool("objectrestore", "Restore", "", true, false);
}

// An empty text is ignored, so the class keeps its name. Anything else is left to SetObjectName,
// which finds out whether the name is accepted.
void TTrafficClassCollectionItem::SetName(const std::string& Text)
{
  if (Text.empty())
    return;
  SetObjectName(Text);
}

// Lets the framework take or refuse the name first and then reads back what it really holds.
// FName, the visible name and the log prefix follow only when the two agree; a refused name
// returns without a change notification.
void TTrafficClassCollectionItem::SetObjectName(const std::string& Name)
{
  {
    // The routing core copies classes under their collection's lock.
    TLockGuard Guard(GetCollection().GetLock());
    TConfigurableCollectionItem::SetObjectName(Name);
    // The framework refuses illegal names after loading; the class keeps the
    // name it really has.
    if (Name.empty() || GetObjectName() != Name)
      return;
    FName = Name;
    SetVisibleName(Name);
    NameChanged();
  }
  // Raised outside the block above, so whatever reacts to the change does not run with the
  // collection's lock held by this method.
  Changed(false);
}

// Values outside the range are pulled to its ends instead of being refused: 0 becomes 5 and 10000
// becomes 500.
void TTrafficClassCollectionItem::SetQueueSize(int32_t Value)
{
  FQueueSize = std::clamp(Value, 5, 500);
  Changed(false);
}

void TTrafficClassCollectionItem::SetLogNewConnections(bool Value)
{
  FLogNewConnections = Value;
  Changed(false);
}

void TTrafficClassCollectionItem::SetModerateQueue(bool Value)
{
  FModerateQueue = Value;
  Changed(false);
}

const TPropertyTable& TTunnelTrafficClassCollectionItem::ClassProperties()
{
  using C = TTunnelTrafficClassCollectionItem;
  // The names given here are also what the collection refers to when it lists its columns and sets
  // the value source of ExcludedChannels, so a renamed property has to be changed there as well.
  static const TPropertyTable Table =
      TPropertyTableBuilder<C, TTrafficClassCollectionItem>("TTunnelTrafficClassCollectionItem")
          .Add("MinBandwidth", &C::GetMinBandwidth, &C::SetMinBandwidth,
               Shown("Minimum guaranteed bandwidth", MinBandwidthDescription).Limits(0, 1000000))
          .Add("MaxBandwidth", &C::GetMaxBandwidth, &C::SetMaxBandwidth,
               Shown("Maximum allowed bandwidth", MaxBandwidthDescription).Limits(0, 1000000))
          .Add("FirstPriority", &C::GetFirstPriority, &C::SetFirstPriority,
               Shown("First bonding priority", "The aspect that counts most when channels are selected for "
                                               "bonding: link stability, packet loss, cost "
                                               "(set per channel), latency or bandwidth."))
          .Add("SecondPriority", &C::GetSecondPriority, &C::SetSecondPriority,
               Shown("Second bonding priority", "The aspect that counts second when channels are selected."))
          .Add("ThirdPriority", &C::GetThirdPriority, &C::SetThirdPriority,
               Shown("Third bonding priority", "The aspect that counts third when channels are selected."))
          .Add("PreferredNumberOfChannels", &C::GetPreferredNumberOfChannels,
               &C::SetPreferredNumberOfChannels,
               Shown("Preferred Number of Channels", "How many channels the class should typically use, even "
                                                     "inferior ones, so that forward error correction "
                                                     "has enough channels.")
                   .Limits(0, 99))
          .Add("FECLevel", &C::GetFECLevel, &C::SetFECLevel,
               Shown("FEC Level", "How many channels may drop out at once and still be compensated by the "
                                  "parity engine (single: one, "
                                  "double: two)."))
          .Add("WANOptimization", &C::GetWANOptimization, &C::SetWANOptimization,
               Shown("WAN Optimization",
                     "Enables the resource-hungry TCP throughput optimisation for bulk TCP transfers."))
          .Add("MaxBondingLatency", &C::GetMaxBondingLatency, &C::SetMaxBondingLatency,
               Shown("Maximum bonding latency", "The latency in ms that bonding may add: further channels "
                                                "are only used while their latency is below "
                                                "the "
                                                "first channel's latency plus this value. Matters for TCP "
                                                "throughput over high-latency lines.")
                   .Limits(0, 5000))
          .Add("RequiredLinkStability", &C::GetRequiredLinkStability, &C::SetRequiredLinkStability,
               Shown("Required Link Stability", "The minimum link stability in percent a channel must have "
                                                "to carry this class; ignored when no channel "
                                                "meets it.")
                   .Limits(0, 100))
          .Add("MaxCost", &C::GetMaxCost, &C::SetMaxCost,
               Shown("Maximum cost",
                     "This is the maximum acceptable channel cost value - channels will only be used if "
                     "their current cost "
                     "value is below or equal to the setting here.Minimum is 0, maximum is 100.")
                   .Limits(0, 100))
          .Add("WhenNoCompliantChannelsAvailable", &C::GetWhenNoCompliantChannelsAvailable,
               &C::SetWhenNoCompliantChannelsAvailable,
               Shown("When no compliant Channels are available",
                     "Drop packets until a compliant channel returns, or send them on any channel (the "
                     "default).")
                   .Limits(0, 1))
          .Add("ExcludedChannels", &C::GetExcludedChannels, &C::SetExcludedChannels,
               Shown("Excluded channels", "Select all channels that should not be used by this QoS class."))
          .Add("GuaranteedDelivery", &C::GetGuaranteedDelivery, &C::SetGuaranteedDelivery,
               Shown("Guaranteed Delivery", "Packets that parity cannot restore are retransmitted (a short "
                                            "stall of the flow) instead of being "
                                            "lost; "
                                            "allows better compression."))
          .Add("DataCompression", &C::GetDataCompression, &C::SetDataCompression,
               Shown("Data compression", "Flows are analysed periodically and compressed when compressible. "
                                         "Switch off for traffic known to be "
                                         "incompressible."))
          .Add("MinDiversity", &C::GetMinDiversity, &C::SetMinDiversity, Hidden)
          .Add("MaxDiversity", &C::GetMaxDiversity, &C::SetMaxDiversity, Hidden)
          .Build();
  return Table;
}

// Excluded channels need a tunnel to choose from, so an item in a collection without an owner
// tunnel gets no selection and FExcludedChannels stays null. The other methods have to allow for
// that.
TTunnelTrafficClassCollectionItem::TTunnelTrafficClassCollectionItem(TConfigurableCollection& Collection)
    : TTrafficClassCollectionItem(Collection)
{
  UseSharedMetaData();
  auto* Classes = dynamic_cast<TTunnelTrafficClassCollection*>(&Collection);
  if (Classes && Classes->GetOwnerTunnel())
    BindExcludedChannels(Classes->GetOwnerTunnel()->GetTunnelChannelList());
  // The base constructor cannot reach this class's NameChanged, so the first log prefix is made
  // here.
  NameChanged();
}

TTunnelTrafficClassCollectionItem::~TTunnelTrafficClassCollectionItem() = default;

// Replaces the selection with an empty one over Channels, or drops it when Channels is null. The
// handler captures this item, which works because the item owns the selection and so outlives it.
void TTunnelTrafficClassCollectionItem::BindExcludedChannels(TConfigurableCollection* Channels)
{
  if (!Channels)
  {
    FExcludedChannels.reset();
    return;
  }
  FExcludedChannels = std::make_unique<TConfigurableCollectionSelection>(Channels);
  FExcludedChannels->SetOnChange([this](TVirtualStrings&) { ExcludedChannelsChanged(); });
}

void TTunnelTrafficClassCollectionItem::SetExcludedChannels(const TConfigurableCollectionSelection& Source)
{
  // Does nothing for an item without a selection, and nothing when the source is the item's own
  // selection, as happens when a caller hands back what it got from the item.
  if (FExcludedChannels && &Source != FExcludedChannels.get())
    FExcludedChannels->Assign(Source);
}

void TTunnelTrafficClassCollectionItem::ExcludedChannelsChanged()
{
  Changed(false);
}

// Rebuilds the prefix from the current names: class "VoIP" in tunnel "Office" logs as "[VPN]
// [Office] [QoS Classes] [VoIP] ", while a template's class has no tunnel part. Both names are
// copied into the text, so a later renaming shows only after another call.
void TTunnelTrafficClassCollectionItem::NameChanged()
{
  auto* Classes = dynamic_cast<TTunnelTrafficClassCollection*>(&GetCollection());
  const TCustomTunnel* Owner = Classes ? Classes->GetOwnerTunnel() : nullptr;
  FLogPrefix = Owner ? "[VPN] [" + Owner->GetTunnelName() + "] [QoS Classes] [" + GetName() + "] "
                     : "[QoS Templates] [QoS Classes] [" + GetName() + "] ";
}

// The base goes first, so that the steps here work on a loaded item. The warning is given at this
// point because a class stored with logging switched on would otherwise go unnoticed after a
// restart.
void TTunnelTrafficClassCollectionItem::Loaded()
{
  TTrafficClassCollectionItem::Loaded();
  if (FExcludedChannels)
    FExcludedChannels->ResolvePendingEntries();
  if (GetLogNewConnections())
    LogFmt(lsWarning, FLogPrefix,
           "This QOS class has logging of all new flows enabled, which may cause high system load.");
}

// Copies setting by setting through the setters, so their limits and notifications apply as for a
// user's change. The class identifier is left out because it belongs to the item, not to its
// settings. The excluded channels are not copied either: they refer to the channels of one
// particular tunnel.
void TTunnelTrafficClassCollectionItem::Assign(const TTunnelTrafficClassCollectionItem& Source)
{
  SetName(Source.GetName());
  SetQueueSize(Source.GetQueueSize());
  SetModerateQueue(Source.GetModerateQueue());
  SetLogNewConnections(Source.GetLogNewConnections());
  // The bandwidths travel as text and are parsed again by the setter, which brings the KBit and
  // percent fields along.
  SetMinBandwidth(Source.GetMinBandwidth());
  SetMaxBandwidth(Source.GetMaxBandwidth());
  SetMaxBondingLatency(Source.GetMaxBondingLatency());
  SetMinDiversity(Source.GetMinDiversity());
  SetMaxDiversity(Source.GetMaxDiversity());
  SetFirstPriority(Source.GetFirstPriority());
  SetSecondPriority(Source.GetSecondPriority());
  SetThirdPriority(Source.GetThirdPriority());
  SetPreferredNumberOfChannels(Source.GetPreferredNumberOfChannels());
  SetFECLevel(Source.GetFECLevel());
  SetWANOptimization(Source.GetWANOptimization());
  SetRequiredLinkStability(Source.GetRequiredLinkStability());
  SetMaxCost(Source.GetMaxCost());
  SetWhenNoCompliantChannelsAvailable(Source.GetWhenNoCompliantChannelsAvailable());
  SetGuaranteedDelivery(Source.GetGuaranteedDelivery());
  SetDataCompression(Source.GetDataCompression());
}

// Keeps the text as written next to the two numbers parsed from it, so the three must change
// together. A text that is refused leaves them all as they were: "120%" is logged and the old
// limit stays.
void TTunnelTrafficClassCollectionItem::SetMaxBandwidth(const std::string& Text)
{
  if (ParseBandwidth(Text, FMaxBandwidthKBit, FMaxBandwidthPercent))
    FMaxBandwidth = Text;
  else
    Log(lsError, "The maximum bandwidth of a traffic class is KBit/s or a percentage from 0% to 100%; \"" +
                     Text.substr(0, 64) + "\" was not taken.");
  Changed(false);
}

// Follows the same rule as SetMaxBandwidth for its own three fields. The text in the log line is
// cut to 64 characters, so a long input cannot flood the log.
void TTunnelTrafficClassCollectionItem::SetMinBandwidth(const std::string& Text)
{
  if (ParseBandwidth(Text, FMinBandwidthKBit, FMinBandwidthPercent))
    FMinBandwidth = Text;
  else
    Log(lsError, "The minimum bandwidth of a traffic class is KBit/s or a percentage from 0% to 100%; \"" +
                     Text.substr(0, 64) + "\" was not taken.");
  Changed(false);
}

void TTunnelTrafficClassCollectionItem::SetMaxBondingLatency(uint32_t Value)
{
  if (Value == FMaxBondingLatency)
    return;
  // The limits are applied after the comparison above. A value beyond the upper limit therefore
  // never equals the stored one and raises the notification each time it is set.
  FMaxBondingLatency = std::clamp(Value, MinBondingLatency, MaxBondingLatencyLimit);
  Changed(false);
}

void TTunnelTrafficClassCollectionItem::SetMaxDiversity(uint32_t Value)
{
  // Not a setting the user sees: no change notification.
  FMaxDiversity = std::min<uint32_t>(Value, 5);
}

void TTunnelTrafficClassCollectionItem::SetMinDiversity(uint32_t Value)
{
  // The value is capped before it is compared, so 9 on top of a stored 5 counts as no change.
  StoreChanged(FMinDiversity, std::min<uint32_t>(Value, 5));
}

void TTunnelTrafficClassCollectionItem::SetRequiredLinkStability(int32_t Value)
{
  StoreChanged(FRequiredLinkStability, Value);
}

// Ignores values outside 0 to 99 instead of pulling them into range. With parity switched on, a
// loaded class is kept at three channels or more: a request for 2 is stored as 3.
void TTunnelTrafficClassCollectionItem::SetPreferredNumberOfChannels(int32_t Value)
{
  if (Value == FPreferredNumberOfChannels || Value < 0 || Value > 99)
    return;
  // While settings are being loaded the number is stored as read, because FFECLevel may not have
  // its stored value yet.
  if (GetIsLoaded() && FFECLevel != pmNone && Value < 3)
    Value = 3;
  StoreChanged(FPreferredNumberOfChannels, Value);
}

void TTunnelTrafficClassCollectionItem::SetMaxCost(uint32_t Value)
{
  StoreChanged(FMaxCost, Value);
}

// Serves the first, second and third priority alike. Index is not checked, so callers must stay
// within FPriorities.
void TTunnelTrafficClassCollectionItem::SetPriority(int Index, TOptimizationPriority Value)
{
  StoreChanged(FPriorities[Index], Value);
}

// Switching parity on also makes sure that there are enough channels for it. A loaded class with a
// preferred number of 1 goes to 99, the largest value allowed, while one with 4 keeps its 4.
void TTunnelTrafficClassCollectionItem::SetFECLevel(TParityMode Value)
{
  // Leaving early when the level is the same keeps a repeated call from touching the preferred
  // number of channels.
  if (!StoreChanged(FFECLevel, Value))
    return;
  // The new level is already stored at this point, so the call below applies its own parity rule
  // with it; 99 passes that rule unchanged.
  if (Value != pmNone && GetIsLoaded() && FPreferredNumberOfChannels < 3)
    SetPreferredNumberOfChannels(99);
}

void TTunnelTrafficClassCollectionItem::SetGuaranteedDelivery(bool Value)
{
  StoreChanged(FGuaranteedDelivery, Value);
}

void TTunnelTrafficClassCollectionItem::SetDataCompression(bool Value)
{
  StoreChanged(FDataCompression, Value);
}

void TTunnelTrafficClassCollectionItem::SetWhenNoCompliantChannelsAvailable(
    TWhenNoCompliantChannelsAvailable Value)
{
  StoreChanged(FWhenNoCompliant, Value);
}

void TTunnelTrafficClassCollectionItem::SetWANOptimization(TWANOptimizer Value)
{
  StoreChanged(FWANOptimization, Value);
}

const TPropertyTable& TTrafficClassCollection::ClassProperties()
{
  using C = TTrafficClassCollection;
  static const TPropertyTable Table =
      TPropertyTableBuilder<C, TSettingsList>("TTrafficClassCollection")
          .Describe("AddItem",
                    Shown("Add a traffic class", "Adds a new traffic class").Limits(0, 64).NotStored())
          .Describe("DeleteItem",
                    Shown("Delete a traffic class", "Deletes a traffic class").Limits(0, 64).NotStored())
          .Build();
  return Table;
}

TTrafficClassCollection::TTrafficClassCollection(TItemClass ItemClass)
    : TSettingsList(std::move(ItemClass), ltBackupAndSpreadsheet)
{
}

// The limit is tested before the framework is asked. A full collection answers null without a log
// line, even with LogErrors set, so callers have to expect null.
TConfigurableCollectionItem* TTrafficClassCollection::AddNewItem(const std::string& Name, bool LogErrors)
{
  if (Count() >= MaximumClasses)
    return nullptr;
  return TConfigurableCollection::AddNewItem(Name, LogErrors);
}

// Classes read from the settings are in place once the base has run, so the count is taken after
// it. An empty collection then gets one class, which gives traffic a class to belong to.
void TTrafficClassCollection::Loaded()
{
  TConfigurableCollection::Loaded();
  if (Count() == 0)
    AddNewItem("Default", true);
}

// Answers -1 for an unknown name. An item named "VoIP" that FindItem returns for "OBJECT__2" is
// turned away by the name comparison and gives -1 too.
int32_t TTrafficClassCollection::ClassIDByName(const std::string& Name) const
{
  // A dynamic_cast of a null pointer gives null, so a name that is not found and an item of
  // another type end in the same test.
  auto* Item = dynamic_cast<TTrafficClassCollectionItem*>(FindItem(Name));
  // FindItem also answers "OBJECT__n"; only a real name counts here.
  if (!Item || !configtext::SameText(Item->GetObjectName(), Name))
    return -1;
  return Item->GetTrafficClassID();
}

const TPropertyTable& TTunnelTrafficClassCollection::ClassProperties()
{
  static const TPropertyTable Table =
      TPropertyTableBuilder<TTunnelTrafficClassCollection, TTrafficClassCollection>(
          "TTunnelTrafficClassCollection")
          .Build();
  return Table;
}

// Owner is null for a collection that belongs to a template. The pointer is not owned, and items
// read it in their constructors, so it is set before any item can be added.
TTunnelTrafficClassCollection::TTunnelTrafficClassCollection(TCustomTunnel* Owner)
    : TTrafficClassCollection(ItemClassOf<TTunnelTrafficClassCollectionItem>()), FOwnerTunnel(Owner)
{
  SetObjectName("TrafficClasses");
  SetVisibleName("QoS Traffic classes");
  SetDescription("Traffic classes give different kinds of traffic their best performance: whether and how "
                 "connections are bonded is defined per class, together with bandwidth and latency "
                 "requirements. Adapt the classes to your needs.");
  TPropertyMetaDataList& Items = SharedItemMetaData();
  // The channels to choose from come from the owner's list. Without an owner no source is set,
  // which matches the items, as they then have no channel selection either.
  if (Owner && Owner->GetTunnelChannelList())
    Items.SetValueSource("ExcludedChannels", *Owner->GetTunnelChannelList());
  // Picks the columns of the item list, in this order. Each entry has to be a property name from
  // the tables of the item class or its base, such as "Name" from the base.
  for (const char* Column :
       {"Name", "WANOptimization", "FirstPriority", "SecondPriority", "ThirdPriority",
        "PreferredNumberOfChannels", "FECLevel", "MinBandwidth", "MaxBandwidth", "MaxBondingLatency"})
    ItemColumns().Add(Column);
}

} // namespace corvalin
