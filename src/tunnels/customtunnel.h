// What hub/node tunnels and VPN client accounts share: the name (also the
// routing target's name), the hub address, the password, the enabled and
// hub flags, the channel list, what the handshake learned of the peer, and
// the bandwidth figures the supervision keeps from the connected channels.
// TCustomTunnelList is the base of the lists that hold them; it carries the
// TTunnelEnvironment through which tunnels and channels reach the routing
// target registry and the statistics stream.
//
// Configuration setters run under the configurator's lock; the supervision,
// the handshakes and the routing core write the run-time fields (atomics and
// locked texts) without it.
#pragma once

#include "config/configurablecollection.h"
#include "config/settingslist.h"
#include "config/virtualstring.h"
#include "config/virtualstrings.h"
#include "foundation/hashdictionaries.h"
#include "foundation/lockedvalue.h"
#include "tunnels/latencyestimate.h"
#include "tunnels/tunnelchannellist.h"
#include "tunnels/tunnelenvironment.h"
#include "tunnels/tunneltrafficcounter.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace corvalin
{

class TCustomTunnelList;
class TSNMPTunnelRow;
class TTrafficRuleCollection;
class TTunnelTrafficClassCollection;

// The figures UpdateChannelBandwidthTotals sums over the connected channels.
struct TChannelBandwidthTotals
{
  uint32_t MaxToWAN = 0;
  uint32_t MaxFromWAN = 0;
  uint32_t StableToWAN = 0;
  uint32_t StableFromWAN = 0;
  uint32_t CurrentToWAN = 0;
  uint32_t CurrentFromWAN = 0;
  uint32_t FastestToWAN = 0;
  uint32_t FastestFromWAN = 0;
  uint32_t FastestReliableToWAN = 0;
  uint32_t FastestReliableFromWAN = 0;
  int32_t ChannelCount = 0;
};

// A segmentation choice's text as a VLAN id: not a number counts as 0;
// false for values outside 0..4095, which are ignored.
bool SegmentationVLANFromText(const std::string& Text, int32_t& VLAN);
// Copies a segmentation choice (its entry, or its free text) into Target.
void AssignSegmentationChoice(TConfigurableCollectionEnumeration& Target,
                              const TConfigurableCollectionEnumeration& Source);

class TCustomTunnel : public TConfigurableCollectionItem
{
public:
  static const TPropertyTable& ClassProperties();
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  explicit TCustomTunnel(TConfigurableCollection& Collection);
  ~TCustomTunnel() override;

  const TTunnelEnvironment& Environment() const;
  TCustomTunnelList* GetTunnelList() const;

  std::string GetTunnelName() const { return FTunnelName.Get(); }
  virtual void SetTunnelName(const std::string& Name);
  // URL-encoded name: the tunnel's key in the statistics stream.
  std::string GetEncodedName() const { return FEncodedName.Get(); }
  std::string Gethostname() const { return FHostname.Get(); }
  virtual void Sethostname(const std::string& Text);
  // Never logged; readable only by the configuration writer.
  std::string Getpassword() const { return FPassword.Get(); }
  void Setpassword(const std::string& Text);
  bool HasPassword() const { return !FPassword.Get().empty(); }
  bool Getenabled() const { return FEnabled.load(std::memory_order_relaxed); }
  virtual void Setenabled(bool Value);
  bool Getmaster() const { return FMaster.load(std::memory_order_relaxed); }
  void Setmaster(bool Value);
  bool GetPushRoutes() const { return FPushRoutes.load(std::memory_order_relaxed); }
  void SetPushRoutes(bool Value);
  bool GetAcceptRoutes() const { return FAcceptRoutes.load(std::memory_order_relaxed); }
  void SetAcceptRoutes(bool Value);
  uint8_t GetRouteFlags() const { return FRouteFlags.load(std::memory_order_relaxed); }
  bool GetRequireValidFingerprint() const { return FRequireValidFingerprint.load(std::memory_order_relaxed); }
  void SetRequireValidFingerprint(bool Value);
  int32_t GetMinimumConnectedChannels() const
  {
    return FMinimumConnectedChannels.load(std::memory_order_relaxed);
  }
  void SetMinimumConnectedChannels(int32_t Value);
  int32_t GetMinimumBackupScore() const { return FMinimumBackupScore.load(std::memory_order_relaxed); }
  void SetMinimumBackupScore(int32_t Value);
  uint32_t GetBandwidthCapToWAN() const { return FBandwidthCapToWAN.load(std::memory_order_relaxed); }
  void SetBandwidthCapToWAN(uint32_t Value);
  uint32_t GetBandwidthCapFromWAN() const { return FBandwidthCapFromWAN.load(std::memory_order_relaxed); }
  void SetBandwidthCapFromWAN(uint32_t Value);
  int32_t GetSNMPID() const { return FSNMPID.load(std::memory_order_relaxed); }
  void SetSNMPID(int32_t Value) { FSNMPID.store(Value, std::memory_order_relaxed); }
  int32_t GetMTU() const { return FMTU.load(std::memory_order_relaxed); }
  void SetMTU(int32_t Value) { FMTU.store(Value, std::memory_order_relaxed); }
  std::string GetBootID() const { return FBootID.Get(); }
  void SetBootID(const std::string& Text) { FBootID.Exchange(Text); }
  TTunnelChannelList* GetTunnelChannelList() const { return FTunnelChannelList.get(); }
  // The traffic totals of the tunnel's routing target.
  TTunnelTrafficCounter* GetTrafficCounter() const { return FTrafficCounter.get(); }
  // The VLANs carried through the tunnel, chosen from the VLAN list.
  TConfigurableCollectionSelection* GetVLANs() const { return FVLANs.get(); }
  void SetVLANs(const TConfigurableCollectionSelection& Source);
  // Fills Set with the selected VLAN ids (1..4095, once each; other entries
  // are skipped) and returns the selection's change count, by which the
  // caller tells later whether it has to fill again.
  int32_t FillVLANSet(TIntegerDictionary& Set) const;
  int32_t GetVLANsChangeCount() const { return FVLANs->GetChangeCount(); }

  // What the handshakes learned of the peer.
  std::string GetRemoteSerial() const { return FRemoteSerial.Get(); }
  // Also the peer's model and its bonding capacity.
  virtual void SetRemoteSerial(const std::string& Serial);
  std::string GetRemoteFirmware() const { return FRemoteFirmware.Get(); }
  void SetRemoteFirmware(const std::string& Text) { FRemoteFirmware.Exchange(Text); }
  std::string GetRemoteFingerprint() const { return FRemoteFingerprint.Get(); }
  void SetRemoteFingerprint(const std::string& Text);
  uint8_t GetRemoteModelIndex() const { return FRemoteModelIndex.load(std::memory_order_relaxed); }
  int32_t GetRemoteCapacity() const { return FRemoteCapacity.load(std::memory_order_relaxed); }

  // Connected: stamps ConnectedSince. Disconnected: forgets the peer and
  // zeroes every bandwidth figure.
  bool GetReadConnected() const { return FConnected.load(std::memory_order_relaxed); }
  virtual void SetConnected(bool Value);
  double GetConnectedSince() const { return FConnectedSince.load(std::memory_order_relaxed); }
  uint32_t GetCreationTick() const { return FCreationTick; }
  int32_t GetConnectPort() const { return FConnectPort; }
  int32_t GetRoutingTargetID() const { return FRoutingTargetID.load(std::memory_order_relaxed); }
  int32_t GetConnectedChannels() const { return FConnectedChannels.load(std::memory_order_relaxed); }
  // The tick at which the supervision last saw the minimum of connected
  // channels met.
  uint32_t GetMinimumMetTick() const { return FMinimumMetTick.load(std::memory_order_relaxed); }
  void SetMinimumMetTick(uint32_t Tick) { FMinimumMetTick.store(Tick, std::memory_order_relaxed); }
  void SetConnectedChannels(int32_t Value) { FConnectedChannels.store(Value, std::memory_order_relaxed); }
  // Cleared at every change of enabled, for readers that count afresh.
  int32_t GetTunnelCounter(int32_t Index) const
  {
    return FTunnelCounters[Index & 1].load(std::memory_order_relaxed);
  }
  void AddToTunnelCounter(int32_t Index, int32_t Delta) { FTunnelCounters[Index & 1].fetch_add(Delta); }

  // Bandwidth figures (KBit/s) from the connected channels.
  uint32_t GetTotalChannelBandwidthToWAN() const { return FTotalToWAN.load(std::memory_order_relaxed); }
  uint32_t GetTotalChannelBandwidthFromWAN() const { return FTotalFromWAN.load(std::memory_order_relaxed); }
  uint32_t GetCurrentTotalToWAN() const { return FCurrentTotalToWAN.load(std::memory_order_relaxed); }
  uint32_t GetCurrentTotalFromWAN() const { return FCurrentTotalFromWAN.load(std::memory_order_relaxed); }
  uint32_t GetTotalReliableChannelBandwidthToWAN() const
  {
    return FReliableToWAN.load(std::memory_order_relaxed);
  }
  uint32_t GetTotalReliableChannelBandwidthFromWAN() const
  {
    return FReliableFromWAN.load(std::memory_order_relaxed);
  }
  uint32_t GetFastestChannelBandwidthToWAN() const { return FFastestToWAN.load(std::memory_order_relaxed); }
  uint32_t GetFastestChannelBandwidthFromWAN() const
  {
    return FFastestFromWAN.load(std::memory_order_relaxed);
  }
  uint32_t GetFastestReliableChannelBandwidthToWAN() const
  {
    return FFastestReliableToWAN.load(std::memory_order_relaxed);
  }
  uint32_t GetFastestReliableChannelBandwidthFromWAN() const
  {
    return FFastestReliableFromWAN.load(std::memory_order_relaxed);
  }
  int32_t GetRemainingCappedBandwidthToWAN() const { return FRemainingToWAN.load(std::memory_order_relaxed); }
  int32_t GetRemainingCappedBandwidthFromWAN() const
  {
    return FRemainingFromWAN.load(std::memory_order_relaxed);
  }
  // Every 500 ms after the channel check: totals, fastest values, smoothed
  // reliable totals and the capped bandwidth left; a change marks the list's
  // totals changed. Skipped when the channel list is busy.
  void UpdateChannelBandwidthTotals();

  // Registers the name as a routing target; resolves what loading left
  // open.
  void Loaded() override;
  virtual void RegisterTarget() = 0;
  virtual bool CanDelete() const;
  // Hub/node tunnels keep SNMP rows for their channels, VPN client accounts
  // do not; the tunnel row is none until the tunnel's rows are made.
  virtual bool KeepsChannelSNMPRows() const { return false; }
  // The VLAN untagged packets from the peer are tagged with, 0 for none.
  virtual int32_t GetSegmentationVLANID() const { return 0; }
  // VPN client accounts: the address handed to the connected client
  // (network order), 0 while none is.
  virtual bool IsVPNClient() const { return false; }
  virtual uint32_t GetAssignedIPv4() const { return 0; }
  virtual TSNMPTunnelRow* GetSNMPTunnelRow() const { return nullptr; }
  // The QoS classes the tunnel's traffic is carried in and the rules that
  // sort its flows into them: a tunnel's own, a VPN client account's shared
  // with its account list; none for other kinds.
  virtual TTunnelTrafficClassCollection* GetTrafficClasses() const { return nullptr; }
  virtual TTrafficRuleCollection* GetTrafficRules() const { return nullptr; }

protected:
  // Unless Name is blank: object and visible name, TunnelName, encoded name.
  void ApplyTunnelName(const std::string& Name);
  void UpdateRouteFlags();
  void StoreRoutingTargetID(int32_t ID) { FRoutingTargetID.store(ID, std::memory_order_relaxed); }
  void SetConnectPort(int32_t Port) { FConnectPort = Port; }
  // Without check or notification: a reconnect is no configuration change.
  void SetEnabledQuietly(bool Value) { FEnabled.store(Value, std::memory_order_relaxed); }
  // Over the connected channels; false when the list's lock was taken.
  bool SumChannelBandwidths(TChannelBandwidthTotals& Totals) const;

private:
  std::unique_ptr<TTunnelTrafficCounter> FTrafficCounter;
  std::unique_ptr<TConfigurableCollectionSelection> FVLANs;
  TLockedValue<std::string> FTunnelName{std::string()};
  TLockedValue<std::string> FEncodedName{std::string()};
  TLockedValue<std::string> FHostname{std::string()};
  TLockedValue<std::string> FPassword{std::string()};
  std::unique_ptr<TTunnelChannelList> FTunnelChannelList;
  TLockedValue<std::string> FRemoteSerial{std::string()};
  TLockedValue<std::string> FRemoteFirmware{std::string()};
  TLockedValue<std::string> FRemoteFingerprint{std::string()};
  uint32_t FCreationTick = 0;
  std::atomic<double> FConnectedSince{0};
  TLockedValue<std::string> FBootID{std::string()};
  std::atomic<uint32_t> FBandwidthCapToWAN{0};
  std::atomic<uint32_t> FBandwidthCapFromWAN{0};
  std::atomic<int32_t> FSNMPID{0};
  std::atomic<int32_t> FRoutingTargetID{-1};
  std::atomic<int32_t> FTunnelCounters[2] = {0, 0};
  int32_t FConnectPort = 443;
  std::atomic<int32_t> FConnectedChannels{0};
  std::atomic<uint32_t> FTotalToWAN{0};
  std::atomic<uint32_t> FTotalFromWAN{0};
  std::atomic<uint32_t> FCurrentTotalToWAN{0};
  std::atomic<uint32_t> FCurrentTotalFromWAN{0};
  std::atomic<uint32_t> FReliableFromWAN{0};
  std::atomic<uint32_t> FReliableToWAN{0};
  std::atomic<TLatencyEstimate> FReliableFromSmoother{TLatencyEstimate{0, 0}};
  std::atomic<TLatencyEstimate> FReliableToSmoother{TLatencyEstimate{0, 0}};
  std::atomic<uint32_t> FFastestToWAN{0};
  std::atomic<uint32_t> FFastestFromWAN{0};
  std::atomic<uint32_t> FFastestReliableToWAN{0};
  std::atomic<uint32_t> FFastestReliableFromWAN{0};
  std::atomic<int32_t> FMinimumConnectedChannels{0};
  std::atomic<int32_t> FMinimumBackupScore{0};
  std::atomic<uint32_t> FMinimumMetTick{0};
  std::atomic<int32_t> FRemainingToWAN{0};
  std::atomic<int32_t> FRemainingFromWAN{0};
  std::atomic<int32_t> FRemoteCapacity{0};
  std::atomic<int32_t> FMTU{1500};
  std::atomic<uint8_t> FRouteFlags{0};
  std::atomic<bool> FEnabled{true};
  std::atomic<bool> FMaster{true};
  std::atomic<bool> FConnected{false};
  std::atomic<bool> FRequireValidFingerprint{true};
  std::atomic<uint8_t> FRemoteModelIndex{0};
  std::atomic<bool> FPushRoutes{false};
  std::atomic<bool> FAcceptRoutes{false};
};

class TCustomTunnelList : public TSettingsList
{
public:
  static const TPropertyTable& ClassProperties();
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  TCustomTunnelList(TItemClass ItemClass, TTunnelEnvironment Environment,
                    TSettingsListTools Tools = ltBackupAndSpreadsheet);

  const TTunnelEnvironment& Environment() const { return FEnvironment; }
  // The environment's VLAN list, or the list's own empty one.
  TConfigurableCollection& VLANCollection() const;
  TCustomTunnel* FindTunnel(const std::string& Name) const;
  bool ContainsTunnel(const std::string& Name) const { return FindTunnel(Name) != nullptr; }

  // This device's TLS certificate fingerprint, cached after the first read
  // that found one.
  std::string GetOwnFingerPrint() const;
  void ClearOwnFingerPrint() { FOwnFingerprint.Exchange(std::string()); }
  uint32_t GetTotalChannelBandwidthToWAN() const { return FTotalToWAN.load(std::memory_order_relaxed); }
  uint32_t GetTotalChannelBandwidthFromWAN() const { return FTotalFromWAN.load(std::memory_order_relaxed); }
  int32_t GetRemainingRouterCapacity() const
  {
    return FRemainingRouterCapacity.load(std::memory_order_relaxed);
  }
  // The capacity (MBit/s) of every known model, this router's included,
  // where the environment brings no table of its own.
  int32_t GetBondingCapacity() const { return FBondingCapacityMBit.load(std::memory_order_relaxed); }
  // Outside 1..100000 refused with an Error line.
  void SetBondingCapacity(int32_t MBit);
  // A model's capacity in KBit/s, 0 for an unknown model.
  int32_t ModelCapacityKBit(uint8_t ModelIndex) const;
  bool GetTotalsChanged() const { return FTotalsChanged.load(std::memory_order_relaxed); }
  void MarkTotalsChanged() { FTotalsChanged.store(true, std::memory_order_relaxed); }
  // Whoever acts on new totals takes the flag back.
  bool TakeTotalsChanged() { return FTotalsChanged.exchange(false); }

private:
  int32_t OwnCapacityKBit() const;

  TTunnelEnvironment FEnvironment;
  // The tunnels' VLAN choices refer to it; the derived list's destructor
  // frees the tunnels first.
  std::unique_ptr<TConfigurableCollection> FOwnVLANs;
  std::atomic<int32_t> FBondingCapacityMBit;
  mutable TLockedValue<std::string> FOwnFingerprint{std::string()};
  std::atomic<uint32_t> FTotalToWAN{0};
  std::atomic<uint32_t> FTotalFromWAN{0};
  std::atomic<int32_t> FRemainingRouterCapacity{0};
  std::atomic<bool> FTotalsChanged{false};
};

} // namespace corvalin
