// Everything the appliance applies to software VPN clients: the accounts of
// segment 0 with their address pool, QoS classes and rules and routing, and
// the segmented client groups, each with the same of its own in a VLAN of
// its own. Each pool's first host address is the appliance's; it is
// announced as a record on "LAN SharedList", from which the routing core
// and the dynamic routing learn it.
//
// Pools are refused (with an Error line) when they are not a network of at
// least four addresses, overlap the LAN or another pool, or would change
// while clients hold addresses of them.
#pragma once

#include "config/configurablecollection.h"
#include "config/configurableobject.h"
#include "config/settingslist.h"
#include "config/virtualstrings.h"
#include "tunnels/clientaddresspool.h"
#include "tunnels/clienttunnel.h"
#include "tunnels/trafficclasses.h"
#include "tunnels/trafficrules.h"
#include "tunnels/vpnclientrouting.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace corvalin
{

class TSharedListManager;
class TSharedMessageClient;
class TVPNClientSettings;

class TSegmentedVPNClientSettings : public TConfigurableCollectionItem
{
public:
  static const TPropertyTable& ClassProperties();
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  explicit TSegmentedVPNClientSettings(TConfigurableCollection& Collection);
  ~TSegmentedVPNClientSettings() override;

  TVPNClientSettings* OwnerSettings() const;
  const std::string& GetName() const { return FName; }
  void SetName(const std::string& Text);
  void SetObjectName(const std::string& Name) override;
  TClientTunnelList* GetAccounts() const { return FAccounts.get(); }
  std::string GetIPPool() const { return FPool.RangeText(); }
  void SetIPPool(const std::string& Text);
  TConfigurableCollectionEnumeration* GetTunnelSegmentationID() const { return FSegmentation.get(); }
  void SetTunnelSegmentationID(const TConfigurableCollectionEnumeration& Source);
  TTunnelTrafficClassCollection* GetTrafficClasses() const { return FTrafficClasses.get(); }
  TTrafficRuleCollection* GetTrafficRules() const { return FTrafficRules.get(); }
  TVPNClientRoutingSettings* GetClientRouting() const { return FRouting.get(); }
  void SetCopyQoSTemplateToSettings(bool Value);

  int32_t GetSegmentVLANID() const { return FAccounts->GetSegmentationVLANID(); }
  TClientAddressPool& Pool() { return FPool; }
  uint32_t& PoolRecordID() { return FPoolRecordID; }
  bool CanDelete() const;
  void Loaded() override;

private:
  void SegmentationIDChanged(const std::string& Text);

  TClientAddressPool FPool;
  std::unique_ptr<TVPNClientRoutingSettings> FRouting;
  std::unique_ptr<TClientTunnelList> FAccounts;
  // Declared before the rules, which refer to them, so that they go last.
  std::unique_ptr<TTunnelTrafficClassCollection> FTrafficClasses;
  std::unique_ptr<TTrafficRuleCollection> FTrafficRules;
  std::unique_ptr<TConfigurableCollectionEnumeration> FSegmentation;
  std::string FName;
  uint32_t FPoolRecordID = 0;
};

class TSegmentedVPNClientSettingsCollection : public TSettingsListOf<TSegmentedVPNClientSettings>
{
public:
  static const TPropertyTable& ClassProperties();
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  explicit TSegmentedVPNClientSettingsCollection(TVPNClientSettings* Owner);
  ~TSegmentedVPNClientSettingsCollection() override;

  TVPNClientSettings* OwnerSettings() const { return FOwner; }
  TSegmentedVPNClientSettings* Group(int32_t Index) const
  {
    return static_cast<TSegmentedVPNClientSettings*>(GetItem(Index));
  }
  // A group with enabled or connected accounts stays (each one logged).
  void DeleteItem(const std::string& Name, bool LogErrors) override;

private:
  TVPNClientSettings* FOwner;
};

struct TVPNClientSettingsLinks
{
  TTunnelEnvironment Environment;
  // Where the pools are announced; none: not announced.
  TSharedListManager* LANList = nullptr;
  // The LAN's network as CIDR text; none or empty: no LAN to keep apart from.
  std::function<std::string()> LANNetwork;
};

class TVPNClientSettings : public TConfigurableObject
{
public:
  static const TPropertyTable& ClassProperties();
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  explicit TVPNClientSettings(TVPNClientSettingsLinks Links = {});
  ~TVPNClientSettings() override;

  TClientTunnelList* GetAccounts() const { return FAccounts.get(); }
  std::string GetIPPool() const { return FPool.RangeText(); }
  void SetIPPool(const std::string& Text);
  TTunnelTrafficClassCollection* GetTrafficClasses() const { return FTrafficClasses.get(); }
  TTrafficRuleCollection* GetTrafficRules() const { return FTrafficRules.get(); }
  TVPNClientRoutingSettings* GetClientRouting() const { return FRouting.get(); }
  TSegmentedVPNClientSettingsCollection* GetSegmentedVPNClients() const { return FGroups.get(); }
  void SetCopyQoSTemplateToSettings(bool Value);

  TClientAddressPool& Pool() { return FPool; }
  const TTunnelEnvironment& Environment() const { return FLinks.Environment; }
  // The account of that name (any letter case) in the main list, then in
  // the groups in their order; none when there is none. Any thread.
  TClientTunnel* FindClient(const std::string& Name) const;
  // Every account list: the main one first, then the groups' unless their
  // collection is busy.
  void ForEachList(const std::function<void(TClientTunnelList&)>& Visit) const;
  // The start-up's fill of empty QoS settings (at most one class, no rule)
  // from the templates; true when it filled.
  bool FillEmptyQoSFromTemplates();
  void Loaded() override;

  // The check every pool setter makes: a refusal is logged and false.
  // Own: the pool being set, which may keep its own network.
  bool MayUsePool(const std::string& Text, const TClientAddressPool& Own) const;
  // Applies a checked pool; the range change's outcome is logged when refused.
  bool ApplyPool(TClientAddressPool& Pool, const std::string& Text);
  // The record of a pool on "LAN SharedList" (VLAN 0 for the main pool);
  // with no network the record is withdrawn.
  void PublishPoolRecord(const TClientAddressPool& Pool, int32_t VLAN, uint32_t& RecordID);
  void WithdrawPoolRecord(uint32_t& RecordID);

private:
  TVPNClientSettingsLinks FLinks;
  TClientAddressPool FPool;
  std::unique_ptr<TVPNClientRoutingSettings> FRouting;
  std::unique_ptr<TTunnelTrafficClassCollection> FTrafficClasses;
  std::unique_ptr<TTrafficRuleCollection> FTrafficRules;
  std::unique_ptr<TSegmentedVPNClientSettingsCollection> FGroups;
  std::unique_ptr<TClientTunnelList> FAccounts;
  std::unique_ptr<TSharedMessageClient> FPublisher;
  uint32_t FPoolRecordID = 0;
};

} // namespace corvalin
