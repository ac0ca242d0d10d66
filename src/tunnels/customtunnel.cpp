/*
 * Keeps the settings and run-time figures that tunnels share, and the list base that gives them
 * their environment, VLAN list and router capacity. Most setters store into an atomic or a locked
 * text and call Changed only when the value differs. The connect and disconnect path fills or
 * clears what is known of the peer, whose model yields a capacity limit. A periodic update sums
 * the channels, smooths the reliable part, caps what is left by the router, the peer and the
 * settings, and flags the list when results moved. Loaded must run before the routing target and
 * route flags are valid.
 */
#include "tunnels/customtunnel.h"

#include "appliance/routervlans.h"
#include "appliance/tickcount.h"
#include "config/deviceidentity.h"
#include "config/productcodes.h"
#include "foundation/datetime.h"
#include "foundation/inputvalidation.h"
#include "foundation/log.h"
#include "foundation/urlencoding.h"
#include "tunnels/modelcapacity.h"

#include <algorithm>
#include <charconv>
#include <limits>

namespace corvalin
{

bool SegmentationVLANFromText(const std::string& Text, int32_t& VLAN)
{
  int64_t Value = 0;
  const char* End = Text.data() + Text.size();
  const auto Result = std::from_chars(Text.data(), End, Value);
  // The whole text has to be the number: "12a" stops before End and counts as 0, and so do an
  // empty text, a leading space and a value too large for 64 bits. These give VLAN 0 and true,
  // while "4096" parses, fails the range check below and leaves VLAN as it was.
  if (Result.ec != std::errc() || Result.ptr != End)
    Value = 0;
  if (Value < 0 || Value > 4095)
    return false;
  VLAN = static_cast<int32_t>(Value);
  return true;
}

void AssignSegmentationChoice(TConfigurableCollectionEnumeration& Target,
                              const TConfigurableCollectionEnumeration& Source)
{
  if (&Source == &Target)
    return;
  // An entry takes precedence; the free text is copied only where the source refers to no entry,
  // so a choice that is linked to an item stays linked.
  if (TConfigurableCollectionItem* Item = Source.GetItem())
    Target.SetItem(Item);
  else
    Target.SetText(Source.GetFreeText());
}

const TPropertyTable& TCustomTunnel::ClassProperties()
{
  static const TPropertyTable Table =
      TPropertyTableBuilder<TCustomTunnel, TConfigurableCollectionItem>("TCustomTunnel")
          // Reached by its path (the counter shows its own values), neither
          // listed with the tunnel's settings nor stored.
          .Add("TrafficCounter", &TCustomTunnel::GetTrafficCounter, Hidden)
          .Build();
  return Table;
}

TCustomTunnel::TCustomTunnel(TConfigurableCollection& Collection)
    : TConfigurableCollectionItem(Collection), FTunnelChannelList(std::make_unique<TTunnelChannelList>()),
      FCreationTick(TickCount100ms.load(std::memory_order_relaxed))
{
  const TCustomTunnelList* List = GetTunnelList();
  // The list is null when the collection is of another kind; the counter and the VLAN selection
  // are then built without a source.
  FTrafficCounter = std::make_unique<TTunnelTrafficCounter>(List ? List->Environment().Traffic : nullptr);
  FTrafficCounter->SetOwner(this);
  FVLANs = std::make_unique<TConfigurableCollectionSelection>(List ? &List->VLANCollection() : nullptr);
  // Any edit of the selection counts as a change of the tunnel itself. Capturing this is possible
  // because the tunnel owns the selection.
  FVLANs->SetOnChange([this](TVirtualStrings&) { Changed(false); });
  // Starts as this device's own startup identifier and holds it until SetBootID replaces it.
  FBootID.Exchange(DeviceIdentity().StartupIdentifier);
  FTunnelChannelList->SetOwner(this);
  FTunnelChannelList->TConfigurableBase::SetOwner(this);
}

TCustomTunnel::~TCustomTunnel() = default;

TCustomTunnelList* TCustomTunnel::GetTunnelList() const
{
  // Gives null for a collection that is no tunnel list, so callers have to test the result.
  return dynamic_cast<TCustomTunnelList*>(&GetCollection());
}

const TTunnelEnvironment& TCustomTunnel::Environment() const
{
  // Static, so that the returned reference stays valid when there is no list to take an
  // environment from.
  static const TTunnelEnvironment None;
  const TCustomTunnelList* List = GetTunnelList();
  return List ? List->Environment() : None;
}

void TCustomTunnel::SetVLANs(const TConfigurableCollectionSelection& Source)
{
  if (&Source != FVLANs.get())
    FVLANs->Assign(Source);
}

int32_t TCustomTunnel::FillVLANSet(TIntegerDictionary& Set) const
{
  Set.Clear();
  const int32_t Count = FVLANs->GetCount();
  for (int32_t I = 0; I < Count; ++I)
  {
    const int32_t ID = VLANIdFromText(FVLANs->Get(I));
    // Drops 0 and everything else that can not be a selected VLAN id. The ids are the keys of the
    // set; the values stay null.
    if (ID >= 1 && ID <= 4095)
      Set.Add(ID, nullptr);
  }
  return FVLANs->GetChangeCount();
}

void TCustomTunnel::SetTunnelName(const std::string& Name)
{
  // The shared steps sit in the protected ApplyTunnelName, where an override of this method can
  // still reach them.
  ApplyTunnelName(Name);
}

void TCustomTunnel::ApplyTunnelName(const std::string& Name)
{
  // An empty name or one of spaces alone leaves all the names as they were. A tab is not a space
  // here and would pass.
  if (Name.find_first_not_of(' ') == std::string::npos)
    return;
  SetVisibleName(Name);
  SetObjectName(Name);
  FEncodedName.Exchange(URLEncode(Name));
  // A bound counter names its tunnel in its description: a rename reaches it.
  if (FTrafficCounter && FTrafficCounter->GetTargetID() >= 0)
    FTrafficCounter->SetTarget(FTrafficCounter->GetTargetID(), Name);
  // Exchange returns the previous text, so storing and comparing need one access, and an unchanged
  // name causes no notification.
  if (FTunnelName.Exchange(Name) != Name)
    Changed(false);
}

void TCustomTunnel::Sethostname(const std::string& Text)
{
  if (FHostname.Exchange(Text) != Text)
    Changed(false);
}

void TCustomTunnel::Setpassword(const std::string& Text)
{
  if (Text.empty())
  {
    // Before the tunnel counts as loaded the refusal is silent. The password already stored stays
    // in either case.
    if (GetIsLoaded())
      LogFmt(lsError, "The tunnel password for the tunnel ", GetTunnelName(), " may not be empty.");
    return;
  }
  if (!IsValidName(Text))
  {
    if (GetIsLoaded())
      LogFmt(lsCritical, "The tunnel password for the tunnel ", GetTunnelName(),
             " contains illegal characters and has been cleared. You need to set a new password.");
    return;
  }
  if (FPassword.Exchange(Text) != Text)
    Changed(false);
}

void TCustomTunnel::Setenabled(bool Value)
{
  // Only switching on needs a password; switching off goes through without one. A refusal leaves
  // the flag as it was.
  if (Value && !HasPassword())
  {
    if (GetIsLoaded())
      LogFmt(lsError, "[VPN] [", GetTunnelName(),
             "] Tunnel can not be enabled because no password has been set.");
    return;
  }
  // Has to come before the counters are cleared: setting the present value again would otherwise
  // wipe counts that are still running.
  if (Getenabled() == Value)
    return;
  FTunnelCounters[0].store(0, std::memory_order_relaxed);
  FTunnelCounters[1].store(0, std::memory_order_relaxed);
  StoreChanged(FEnabled, Value);
}

void TCustomTunnel::Setmaster(bool Value)
{
  // The route flag byte is derived from this setting, so a real change has to be followed by a new
  // calculation. The two route setters below work the same way.
  if (!StoreChanged(FMaster, Value))
    return;
  UpdateRouteFlags();
}

void TCustomTunnel::SetPushRoutes(bool Value)
{
  if (!StoreChanged(FPushRoutes, Value))
    return;
  UpdateRouteFlags();
}

void TCustomTunnel::SetAcceptRoutes(bool Value)
{
  if (!StoreChanged(FAcceptRoutes, Value))
    return;
  UpdateRouteFlags();
}

void TCustomTunnel::UpdateRouteFlags()
{
  // Builds the byte afresh from the three settings, so no stale bit survives. A hub that pushes
  // routes but accepts none gets 4 | 0x80 = 0x84; with both route settings on it is 0xC4.
  uint8_t Flags = Getmaster() ? 4 : 0;
  if (GetPushRoutes())
    Flags |= 0x80;
  if (GetAcceptRoutes())
    Flags |= 0x40;
  FRouteFlags.store(Flags, std::memory_order_relaxed);
}

void TCustomTunnel::SetRequireValidFingerprint(bool Value)
{
  StoreChanged(FRequireValidFingerprint, Value);
}

void TCustomTunnel::SetMinimumConnectedChannels(int32_t Value)
{
  // Negative values are ignored and 0 is allowed. Unlike the setters that compare first, this one
  // reports a change even when the value is the same.
  if (Value < 0)
    return;
  FMinimumConnectedChannels.store(Value, std::memory_order_relaxed);
  Changed(false);
}

void TCustomTunnel::SetMinimumBackupScore(int32_t Value)
{
  // The unsigned cast refuses both ends with one comparison: -1 becomes 4294967295 and is above
  // 100 like any value that is too large.
  if (static_cast<uint32_t>(Value) > 100)
    return;
  FMinimumBackupScore.store(Value, std::memory_order_relaxed);
  Changed(false);
}

void TCustomTunnel::SetBandwidthCapToWAN(uint32_t Value)
{
  // A cap of 0 means no cap, see CappedBandwidth.
  StoreChanged(FBandwidthCapToWAN, Value);
}

void TCustomTunnel::SetBandwidthCapFromWAN(uint32_t Value)
{
  StoreChanged(FBandwidthCapFromWAN, Value);
}

void TCustomTunnel::SetRemoteSerial(const std::string& Serial)
{
  FRemoteSerial.Exchange(Serial);
  // An empty serial gives index 0, the unknown model, without asking the product code functions.
  // SetConnected relies on this to clear the peer.
  const uint8_t ModelIndex = Serial.empty() ? 0 : ModelIndexFromProductCode(ProductCodeFromSerial(Serial));
  FRemoteModelIndex.store(ModelIndex, std::memory_order_relaxed);
  // An unknown model has no capacity to lower the limit with.
  const TCustomTunnelList* List = GetTunnelList();
  // A capacity of 0 stands for "not known", and UpdateChannelBandwidthTotals then leaves the peer
  // out of the limit. The model's capacity is looked up here once, so that update only has to read
  // an atomic.
  FRemoteCapacity.store(ModelIndex == 0 || !List ? 0 : List->ModelCapacityKBit(ModelIndex),
                        std::memory_order_relaxed);
}

void TCustomTunnel::SetRemoteFingerprint(const std::string& Text)
{
  if (FRemoteFingerprint.Exchange(Text) != Text)
    Changed(false);
}

void TCustomTunnel::SetConnected(bool Value)
{
  FConnected.store(Value, std::memory_order_relaxed);
  if (Value)
  {
    FConnectedSince.store(NowUTC(), std::memory_order_relaxed);
    return;
  }
  // The empty serial also takes the model index and the remote capacity back to 0, so the old
  // peer's limit no longer enters the calculation.
  SetRemoteSerial(std::string());
  SetRemoteFirmware(std::string());
  for (std::atomic<uint32_t>* Figure :
       {&FTotalToWAN, &FTotalFromWAN, &FCurrentTotalToWAN, &FCurrentTotalFromWAN, &FReliableToWAN,
        &FReliableFromWAN, &FFastestToWAN, &FFastestFromWAN, &FFastestReliableToWAN,
        &FFastestReliableFromWAN})
    Figure->store(0, std::memory_order_relaxed);
  // The smoothers carry history. Without this reset the first reliable totals of the next
  // connection would be averaged with those of the old one.
  FReliableFromSmoother.store(TLatencyEstimate{0, 0}, std::memory_order_relaxed);
  FReliableToSmoother.store(TLatencyEstimate{0, 0}, std::memory_order_relaxed);
}

bool TCustomTunnel::SumChannelBandwidths(TChannelBandwidthTotals& Totals) const
{
  // Only tries for the lock, so the caller never waits for a busy channel list. On false nothing
  // in Totals has been touched.
  TTryIteration Lock(*FTunnelChannelList);
  if (!Lock.Locked())
    return false;
  // Peers report their maximum bandwidth, so products and sums are taken in
  // 64 bits and saturate instead of wrapping.
  uint64_t Sums[6] = {};
  for (TConfigurableCollectionItem* Item = Lock.First(); Item; Item = FTunnelChannelList->GetNext(Item))
  {
    // Counts channels in any state, ahead of the status check: 0 means that the tunnel has no
    // channels, not that none is connected.
    ++Totals.ChannelCount;
    const auto* Channel = static_cast<const TTunnelChannel*>(Item);
    if (Channel->GetStatus() != csConnected)
      continue;
    const uint64_t ToWAN = Channel->GetMaxBandwidthToWAN();
    const uint64_t FromWAN = Channel->GetMaxBandwidthFromWAN();
    const int32_t Stability = Channel->GetLinkStability();
    // A negative stability would turn into a huge factor in unsigned arithmetic, hence the clamp
    // to 0..100. A channel of 20000 KBit/s with stability 80 adds 20000 * 80 / 100 = 16000 to the
    // stable sum.
    const uint64_t StabilityFactor = static_cast<uint64_t>(std::clamp(Stability, 0, 100));
    Sums[0] += ToWAN;
    Sums[1] += FromWAN;
    Sums[2] += ToWAN * StabilityFactor / 100;
    Sums[3] += FromWAN * StabilityFactor / 100;
    Sums[4] += Channel->GetCurrentBandwidthToWAN();
    Sums[5] += Channel->GetCurrentBandwidthFromWAN();
    Totals.FastestToWAN = std::max<uint32_t>(Totals.FastestToWAN, static_cast<uint32_t>(ToWAN));
    Totals.FastestFromWAN = std::max<uint32_t>(Totals.FastestFromWAN, static_cast<uint32_t>(FromWAN));
    // A channel with a stability of exactly 75 still counts as reliable. These two maxima stay 0
    // when no connected channel reaches it.
    if (Stability >= 75)
    {
      Totals.FastestReliableToWAN =
          std::max<uint32_t>(Totals.FastestReliableToWAN, static_cast<uint32_t>(ToWAN));
      Totals.FastestReliableFromWAN =
          std::max<uint32_t>(Totals.FastestReliableFromWAN, static_cast<uint32_t>(FromWAN));
    }
  }
  // Two channels reporting 3000000000 each sum to 6000000000, which is stored as 4294967295; a
  // plain cast would leave 1705032704.
  const auto Saturate = [](uint64_t Value)
  { return static_cast<uint32_t>(std::min<uint64_t>(Value, std::numeric_limits<uint32_t>::max())); };
  Totals.MaxToWAN = Saturate(Sums[0]);
  Totals.MaxFromWAN = Saturate(Sums[1]);
  Totals.StableToWAN = Saturate(Sums[2]);
  Totals.StableFromWAN = Saturate(Sums[3]);
  Totals.CurrentToWAN = Saturate(Sums[4]);
  Totals.CurrentFromWAN = Saturate(Sums[5]);
  return true;
}

namespace
{

// Smooths Sum and returns the smaller of the smoothed value and Sum.
uint32_t SmoothReliableTotal(std::atomic<TLatencyEstimate>& Smoother, uint32_t Sum)
{
  TLatencyEstimate Estimate = Smoother.load(std::memory_order_relaxed);
  // The smoothed result is a signed 32-bit value, so larger sums enter as its maximum.
  const int64_t Sample = std::min<int64_t>(Sum, std::numeric_limits<int32_t>::max());
  const int32_t Smoothed = UpdateLatencyEstimate(Estimate, Sample);
  Smoother.store(Estimate, std::memory_order_relaxed);
  // Drops show at once while rises come in gradually: a smoothed 9000 against a sum of 6000 gives
  // 6000, a smoothed 4000 against the same sum gives 4000.
  return static_cast<uint32_t>(std::min<int64_t>(std::max(Smoothed, 0), Sum));
}

int32_t CappedBandwidth(int64_t Limit, uint32_t Cap)
{
  // With a limit of 500000, a cap of 200000 gives 200000 and a cap of 0 gives 500000. The result
  // never exceeds Limit, which the caller takes from 32-bit values, so the cast loses nothing.
  return static_cast<int32_t>(Cap != 0 ? std::min<int64_t>(Limit, Cap) : Limit);
}

} // namespace

void TCustomTunnel::UpdateChannelBandwidthTotals()
{
  TChannelBandwidthTotals Totals;
  // When the list is busy, the figures of the previous round stay in place until a later call gets
  // the lock.
  if (!SumChannelBandwidths(Totals))
    return;
  bool Change = false;
  // Only the maximum totals and, further down, the remaining bandwidth count as a change. Current
  // and fastest values are stored without raising the list's flag.
  if (Totals.MaxToWAN != GetTotalChannelBandwidthToWAN() ||
      Totals.MaxFromWAN != GetTotalChannelBandwidthFromWAN())
  {
    FTotalToWAN.store(Totals.MaxToWAN, std::memory_order_relaxed);
    FTotalFromWAN.store(Totals.MaxFromWAN, std::memory_order_relaxed);
    Change = true;
  }
  FCurrentTotalToWAN.store(Totals.CurrentToWAN, std::memory_order_relaxed);
  FCurrentTotalFromWAN.store(Totals.CurrentFromWAN, std::memory_order_relaxed);
  FFastestToWAN.store(Totals.FastestToWAN, std::memory_order_relaxed);
  FFastestFromWAN.store(Totals.FastestFromWAN, std::memory_order_relaxed);
  FFastestReliableToWAN.store(Totals.FastestReliableToWAN, std::memory_order_relaxed);
  FFastestReliableFromWAN.store(Totals.FastestReliableFromWAN, std::memory_order_relaxed);
  if (Totals.ChannelCount == 0)
    return;

  // With channels present but none connected the sum is 0, and the reliable total falls to 0 at
  // once whatever the smoother still holds.
  FReliableFromWAN.store(SmoothReliableTotal(FReliableFromSmoother, Totals.StableFromWAN),
                         std::memory_order_relaxed);
  FReliableToWAN.store(SmoothReliableTotal(FReliableToSmoother, Totals.StableToWAN),
                       std::memory_order_relaxed);

  int64_t Limit = GetTunnelList() ? GetTunnelList()->GetRemainingRouterCapacity() : 0;
  const int32_t RemoteCapacity = GetRemoteCapacity();
  // The weaker end decides. With 1000000 left on this router, a peer capacity of 400000 and a cap
  // of 250000, the limit drops to 400000 and the result is 250000.
  if (RemoteCapacity > 0 && RemoteCapacity < Limit)
    Limit = RemoteCapacity;
  const int32_t ToWAN = CappedBandwidth(Limit, GetBandwidthCapToWAN());
  const int32_t FromWAN = CappedBandwidth(Limit, GetBandwidthCapFromWAN());
  if (ToWAN != GetRemainingCappedBandwidthToWAN() || FromWAN != GetRemainingCappedBandwidthFromWAN())
  {
    FRemainingToWAN.store(ToWAN, std::memory_order_relaxed);
    FRemainingFromWAN.store(FromWAN, std::memory_order_relaxed);
    Change = true;
  }
  // Comes after the new figures are stored; the flag is one for the whole list and does not tell
  // which tunnel changed.
  if (Change && GetTunnelList())
    GetTunnelList()->MarkTotalsChanged();
}

void TCustomTunnel::Loaded()
{
  TConfigurableCollectionItem::Loaded();
  // Has to run before the counter is bound below, as the routing target id is -1 until
  // registration stores one.
  RegisterTarget();
  // Names read before the VLAN list was loaded become entries now.
  FVLANs->ResolvePendingEntries();
  FTrafficCounter->SetTarget(GetRoutingTargetID(), GetVisibleName());
  // The hub flag starts as true while the flag byte starts as 0, and loading a value equal to the
  // default triggers no calculation. Without this call such a tunnel would keep 0 instead of 4.
  UpdateRouteFlags();
}

bool TCustomTunnel::CanDelete() const
{
  // Both conditions are needed: a tunnel that was just disabled may still be connected, and one
  // without a connection may still be enabled.
  return !GetReadConnected() && !Getenabled();
}

const TPropertyTable& TCustomTunnelList::ClassProperties()
{
  using C = TCustomTunnelList;
  static const TPropertyTable Table =
      TPropertyTableBuilder<C, TSettingsList>("TCustomTunnelList")
          .Add("OwnFingerPrint", &C::GetOwnFingerPrint,
               Shown("Our TLS certificate fingerprint", "The SHA-1 fingerprint the peers of this device see.")
                   .NotStored()
                   .Limits(0, 255))
          .Add("TotalChannelBandwidthFromWAN", &C::GetTotalChannelBandwidthFromWAN,
               Shown("Total Channel Bandwidth from WAN", "").NotStored())
          .Add("TotalChannelBandwidthToWAN", &C::GetTotalChannelBandwidthToWAN,
               Shown("Total Channel Bandwidth to WAN", "").NotStored())
          .Build();
  return Table;
}

TCustomTunnelList::TCustomTunnelList(TItemClass ItemClass, TTunnelEnvironment Environment,
                                     TSettingsListTools Tools)
    : TSettingsList(std::move(ItemClass), Tools), FEnvironment(std::move(Environment)),
      FBondingCapacityMBit(DefaultBondingCapacityMBit)
{
  // Tests the member, not the parameter, which has already been moved from. Either the environment
  // brings a VLAN list or this one exists, and VLANCollection depends on that to return a
  // reference.
  if (!FEnvironment.VLANs)
    FOwnVLANs = std::make_unique<TVLANCollection>();
  // Reads the environment and the bonding capacity, so both have to be initialised by now.
  FRemainingRouterCapacity.store(OwnCapacityKBit(), std::memory_order_relaxed);
}

TConfigurableCollection& TCustomTunnelList::VLANCollection() const
{
  return FEnvironment.VLANs ? *FEnvironment.VLANs : *FOwnVLANs;
}

int32_t TCustomTunnelList::OwnCapacityKBit() const
{
  // This router knows itself: without an injected table its capacity is
  // the setting, whatever its model index.
  if (FEnvironment.ModelCapacityMBit)
    return FEnvironment.CapacityKBitOf(FEnvironment.OwnModelIndex);
  // MBit/s to KBit/s: a setting of 1000 gives 1000000. The upper bound enforced by
  // SetBondingCapacity keeps the product within 32 bits.
  return GetBondingCapacity() * 1000;
}

int32_t TCustomTunnelList::ModelCapacityKBit(uint8_t ModelIndex) const
{
  // An injected table takes precedence here as well, and the bonding setting then plays no part.
  if (FEnvironment.ModelCapacityMBit)
    return FEnvironment.CapacityKBitOf(ModelIndex);
  return ModelCapacityMBit(ModelIndex, GetBondingCapacity()) * 1000;
}

void TCustomTunnelList::SetBondingCapacity(int32_t MBit)
{
  if (MBit < MinimumBondingCapacityMBit || MBit > MaximumBondingCapacityMBit)
  {
    LogFmt(lsError, "The bonding capacity must lie between ", MinimumBondingCapacityMBit, " and ",
           MaximumBondingCapacityMBit, " MBit/s; ", MBit, " is not taken.");
    return;
  }
  // The exchange stores the value and tells whether it is new; repeating the present one neither
  // resets the remaining capacity nor notifies.
  if (FBondingCapacityMBit.exchange(MBit, std::memory_order_relaxed) == MBit)
    return;
  // Starts again from the full own capacity. The tunnels take it up at their next bandwidth
  // update.
  FRemainingRouterCapacity.store(OwnCapacityKBit(), std::memory_order_relaxed);
  MarkTotalsChanged();
  Changed(false);
}

TCustomTunnel* TCustomTunnelList::FindTunnel(const std::string& Name) const
{
  // Null both when no item has the name and when the item found is not a tunnel.
  return dynamic_cast<TCustomTunnel*>(FindItem(Name));
}

std::string TCustomTunnelList::GetOwnFingerPrint() const
{
  // Asked every time: a certificate made anew (another name, a supplied
  // one) shows at once, not after the next load.
  if (FEnvironment.OwnFingerprint)
  {
    std::string Current = FEnvironment.OwnFingerprint();
    // The member is mutable so that this const getter can keep the latest answer. The local copy
    // is returned, so a clearing in between does not change the result.
    FOwnFingerprint.Exchange(Current);
    return Current;
  }
  return FOwnFingerprint.Get();
}

} // namespace corvalin
