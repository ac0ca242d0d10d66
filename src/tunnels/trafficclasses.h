// QoS traffic classes: how the bonding engine treats the flows sorted into a
// class (bandwidth share, queue behaviour, channel choice, parity, bulk
// bonding). A tunnel owns one class collection; owner-less collections serve
// the templates and the VPN clients. Classes are numbered from 2 in order of
// creation (TrafficClassID, never reused while the collection lives, not
// stored), so the numbers are handed out afresh after every start; compiled
// rules and the data plane refer to classes by that number.
#pragma once

#include "config/configurablecollection.h"
#include "config/settingslist.h"
#include "config/virtualstrings.h"
#include "tunnels/qosenums.h"

#include <cstdint>
#include <memory>
#include <string>

namespace corvalin
{

class TCustomTunnel;

class TTrafficClassCollectionItem : public TConfigurableCollectionItem
{
public:
  static const TPropertyTable& ClassProperties();
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  explicit TTrafficClassCollectionItem(TConfigurableCollection& Collection);

  const std::string& GetName() const { return FName; }
  // Empty text is ignored.
  void SetName(const std::string& Text);
  void SetObjectName(const std::string& Name) override;
  int32_t GetTrafficClassID() const { return FTrafficClassID; }
  int32_t GetQueueSize() const { return FQueueSize; }
  // Clamped to 5..500.
  void SetQueueSize(int32_t Value);
  bool GetLogNewConnections() const { return FLogNewConnections; }
  void SetLogNewConnections(bool Value);
  bool GetModerateQueue() const { return FModerateQueue; }
  void SetModerateQueue(bool Value);

protected:
  // Runs after every rename.
  virtual void NameChanged() {}

private:
  std::string FName;
  int32_t FTrafficClassID;
  int32_t FQueueSize = 10;
  bool FLogNewConnections = false;
  bool FModerateQueue = true;
};

class TTunnelTrafficClassCollectionItem : public TTrafficClassCollectionItem
{
public:
  static const TPropertyTable& ClassProperties();
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  static constexpr uint32_t MinBondingLatency = 25;
  static constexpr uint32_t MaxBondingLatencyLimit = 2500;

  explicit TTunnelTrafficClassCollectionItem(TConfigurableCollection& Collection);
  ~TTunnelTrafficClassCollectionItem() override;

  // Copies the settings of another class through this class's setters, so
  // that their clamps and the parity coupling apply. Excluded channels are
  // never copied.
  void Assign(const TTunnelTrafficClassCollectionItem& Source);
  void Loaded() override;

  // A plain number (KBit/s, 0 or more) or a number followed by "%" (0..100);
  // anything else keeps the old value.
  const std::string& GetMaxBandwidth() const { return FMaxBandwidth; }
  void SetMaxBandwidth(const std::string& Text);
  const std::string& GetMinBandwidth() const { return FMinBandwidth; }
  void SetMinBandwidth(const std::string& Text);
  int32_t GetMaxBandwidthKBit() const { return FMaxBandwidthKBit; }
  int32_t GetMinBandwidthKBit() const { return FMinBandwidthKBit; }
  int32_t GetMaxBandwidthPercent() const { return FMaxBandwidthPercent; }
  int32_t GetMinBandwidthPercent() const { return FMinBandwidthPercent; }
  // Channels of the owner tunnel the class may not use; none without one.
  TConfigurableCollectionSelection* GetExcludedChannels() const { return FExcludedChannels.get(); }
  void SetExcludedChannels(const TConfigurableCollectionSelection& Source);
  // A fresh, empty selection over Channels (none: no selection).
  void BindExcludedChannels(TConfigurableCollection* Channels);
  void ExcludedChannelsChanged();
  const std::string& GetLogPrefix() const { return FLogPrefix; }

  uint32_t GetMaxBondingLatency() const { return FMaxBondingLatency; }
  // Clamped to 25..2500 ms.
  void SetMaxBondingLatency(uint32_t Value);
  uint32_t GetMaxDiversity() const { return FMaxDiversity; }
  void SetMaxDiversity(uint32_t Value);
  uint32_t GetMinDiversity() const { return FMinDiversity; }
  void SetMinDiversity(uint32_t Value);
  int32_t GetRequiredLinkStability() const { return FRequiredLinkStability; }
  void SetRequiredLinkStability(int32_t Value);
  int32_t GetPreferredNumberOfChannels() const { return FPreferredNumberOfChannels; }
  // 0..99; at least 3 once loaded with parity protection.
  void SetPreferredNumberOfChannels(int32_t Value);
  uint32_t GetMaxCost() const { return FMaxCost; }
  void SetMaxCost(uint32_t Value);
  TOptimizationPriority GetFirstPriority() const { return FPriorities[0]; }
  void SetFirstPriority(TOptimizationPriority Value) { SetPriority(0, Value); }
  TOptimizationPriority GetSecondPriority() const { return FPriorities[1]; }
  void SetSecondPriority(TOptimizationPriority Value) { SetPriority(1, Value); }
  TOptimizationPriority GetThirdPriority() const { return FPriorities[2]; }
  void SetThirdPriority(TOptimizationPriority Value) { SetPriority(2, Value); }
  TParityMode GetFECLevel() const { return FFECLevel; }
  // With parity on a loaded class, fewer than 3 preferred channels become 99.
  void SetFECLevel(TParityMode Value);
  bool GetGuaranteedDelivery() const { return FGuaranteedDelivery; }
  void SetGuaranteedDelivery(bool Value);
  bool GetDataCompression() const { return FDataCompression; }
  void SetDataCompression(bool Value);
  TWhenNoCompliantChannelsAvailable GetWhenNoCompliantChannelsAvailable() const { return FWhenNoCompliant; }
  void SetWhenNoCompliantChannelsAvailable(TWhenNoCompliantChannelsAvailable Value);
  TWANOptimizer GetWANOptimization() const { return FWANOptimization; }
  void SetWANOptimization(TWANOptimizer Value);

protected:
  void NameChanged() override;

private:
  void SetPriority(int Index, TOptimizationPriority Value);

  std::string FMaxBandwidth = "100%";
  std::string FMinBandwidth = "0%";
  std::unique_ptr<TConfigurableCollectionSelection> FExcludedChannels;
  std::string FLogPrefix;
  int32_t FMaxBandwidthKBit = 0;
  int32_t FMinBandwidthKBit = 0;
  int32_t FMaxBandwidthPercent = 100;
  int32_t FMinBandwidthPercent = 0;
  uint32_t FMaxBondingLatency = 100;
  uint32_t FMaxDiversity = 5;
  uint32_t FMinDiversity = 0;
  int32_t FRequiredLinkStability = 75;
  int32_t FPreferredNumberOfChannels = 1;
  uint32_t FMaxCost = 100;
  TOptimizationPriority FPriorities[3] = {opCost, opNone, opNone};
  TParityMode FFECLevel = pmNone;
  bool FGuaranteedDelivery = false;
  bool FDataCompression = true;
  TWhenNoCompliantChannelsAvailable FWhenNoCompliant = ncSendOnAnyChannel;
  TWANOptimizer FWANOptimization = woNone;
};

class TTrafficClassCollection : public TSettingsList
{
public:
  static const TPropertyTable& ClassProperties();
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  static constexpr int32_t MaximumClasses = 64;

  explicit TTrafficClassCollection(TItemClass ItemClass);

  // None, without a message, once the collection holds 64 classes.
  TConfigurableCollectionItem* AddNewItem(const std::string& Name, bool LogErrors) override;
  // A collection loaded empty gets the class "Default".
  void Loaded() override;
  // The TrafficClassID of the class of that name (any letter case), or -1.
  int32_t ClassIDByName(const std::string& Name) const;
  TTrafficClassCollectionItem* Class(int32_t Index) const
  {
    return static_cast<TTrafficClassCollectionItem*>(GetItem(Index));
  }
  int32_t GetNextClassID() const { return FNextClassID; }
  int32_t TakeNextClassID() { return FNextClassID++; }

private:
  int32_t FNextClassID = 2;
};

class TTunnelTrafficClassCollection : public TTrafficClassCollection
{
public:
  static const TPropertyTable& ClassProperties();
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  // Owner: the tunnel whose channels the classes may exclude, or none.
  explicit TTunnelTrafficClassCollection(TCustomTunnel* Owner);

  TCustomTunnel* GetOwnerTunnel() const { return FOwnerTunnel; }
  TTunnelTrafficClassCollectionItem* Class(int32_t Index) const
  {
    return static_cast<TTunnelTrafficClassCollectionItem*>(GetItem(Index));
  }

private:
  TCustomTunnel* FOwnerTunnel;
};

} // namespace corvalin
