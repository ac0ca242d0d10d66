// WAN/VPN routing rules: which routing target traffic from the LAN or a
// tunnel goes to, by the criteria of the QoS rules. Every usable rule is
// published as a TRuleMatchRecord on the shared list "RoutingRules", from
// which the routing core matches packets; rules on destination networks also
// get a kernel route through tun0, so that the appliance's own traffic to
// those networks enters the routing core.
//
// A rule's record changes only when its ApplySettings is written (or at
// load); a range change removes the old kernel route at once. Kernel routes
// are installed when the routing core starts (ApplyRoutingRules, for the
// destination rules known at load) and by ApplySettings, and removed by
// range changes, deletion and the collection's end.
#pragma once

#include "config/configurablecollection.h"
#include "config/stringlist.h"
#include "routingcore/interfacetargetreference.h"
#include "routingcore/routingrulematch.h"
#include "tunnels/rulematchrecord.h"
#include "tunnels/trafficrules.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace corvalin
{

class TRouteRegistry;
class TRoutingRuleCollection;
class TSharedListManager;
class TSharedMessageClient;
class TTaskletManager;

class TRoutingRuleCollectionItem : public TCustomRuleCollectionItem
{
public:
  static const TPropertyTable& ClassProperties();
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  explicit TRoutingRuleCollectionItem(TConfigurableCollection& Collection);
  ~TRoutingRuleCollectionItem() override;

  // A changed range takes the old range's kernel route away at once.
  void SetIPRange(const std::string& Text) override;

  TInterfaceTargetReference* GetTargetInterface() const { return FTargetInterface.get(); }
  void SetTargetInterface(const TInterfaceTargetReference& Source);
  std::string GetTargetInterfaceText() const;
  bool GetDistribute() const { return FDistribute; }
  void SetDistribute(bool Value);
  void SetApplySettings(bool Value);

  uint32_t PublishedRecordID = 0;
  // What the published record holds (valid while PublishedRecordID is set),
  // so later edits not yet applied stay out of the routing core.
  TRuleMatchRecord PublishedRecord{};

private:
  TRoutingRuleCollection& Rules() const;

  std::unique_ptr<TInterfaceTargetReference> FTargetInterface;
  bool FDistribute = false;
};

class TRoutingRuleCollection : public TConfigurableCollectionOf<TRoutingRuleCollectionItem>
{
public:
  static constexpr int32_t MaxRoutingRules = 4096;

  static const TPropertyTable& ClassProperties();
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  // Tasklets runs the shared list's work every 100 ms; null in tests that
  // pump the list themselves.
  TRoutingRuleCollection(TRouteRegistry& Registry, TTaskletManager* Tasklets);
  ~TRoutingRuleCollection() override;

  TConfigurableCollectionItem* AddNewItem(const std::string& Name, bool LogErrors) override;
  void DeleteItem(const std::string& Name, bool LogErrors) override;
  void Loaded() override;

  void ApplyRule(TRoutingRuleCollectionItem& Rule);
  // Takes a rule's record and kernel route away before it is deleted.
  void RemoveRule(TRoutingRuleCollectionItem& Rule);
  // The routing core's start: the gateways from the transfer networks, then
  // every listed route.
  void ApplyRoutingRules(const std::string& TransferNetwork, const std::string& V6TransferNetwork);
  // The default interface's target, the LAN's when it names none.
  int32_t GetDefaultTargetID() const;
  // The kind mask the rules may target: tunnels, with WAN modules too while
  // VPN bypass routing is on.
  void UpdateTargetKinds();
  // The key ("10.1.1.0/24") of a range.
  static std::string RouteKey(const TCIDR& Range);
  // Usable: a non-zero network and mask and a registered target.
  bool IsUsable(const TRoutingRuleCollectionItem& Rule) const;
  bool IsDestinationRule(const TRoutingRuleCollectionItem& Rule) const;

  TRoutingInterfaceTargetReference* GetDefaultInterface() const { return FDefaultInterface.get(); }
  void SetDefaultInterface(const TRoutingInterfaceTargetReference& Source);
  bool GetAllowRouteBack() const { return FAllowRouteBack; }
  void SetAllowRouteBack(bool Value);
  bool GetVPNBypassRouting() const { return FVPNBypassRouting; }
  void SetVPNBypassRouting(bool Value);
  // Moves whenever the published rules or route-back change.
  int32_t RuleChanges() const { return FRuleChanges.load(std::memory_order_relaxed); }
  // The published rules in collection order, as the routing core matches
  // them; false (Rules untouched) while a configuration thread holds them.
  bool CompileRoutingRules(std::vector<TRoutingRuleMatch>& Rules);
  int32_t DefaultInterfaceChanges() const { return FDefaultInterfaceChanges.load(std::memory_order_relaxed); }

  TRouteRegistry& Registry() const { return FRegistry; }
  TSharedListManager& ListManager() const { return *FListManager; }
  const TStringList& IPv4RouteList() const { return FIPv4Routes; }
  const TStringList& IPv6RouteList() const { return FIPv6Routes; }
  const std::string& IPv4RouteGateway() const { return FIPv4Gateway; }
  const std::string& IPv6RouteGateway() const { return FIPv6Gateway; }

private:
  bool FillRecord(const TRoutingRuleCollectionItem& Rule, TRuleMatchRecord& Record) const;
  TStringList& RoutesOf(const TCIDR& Range) { return Range.IsIPv6 ? FIPv6Routes : FIPv4Routes; }
  const std::string& GatewayOf(const TCIDR& Range) const
  {
    return Range.IsIPv6 ? FIPv6Gateway : FIPv4Gateway;
  }
  // Logs and runs the route command of Key; the list keeps the entry either way.
  void AddRoute(const std::string& Key, bool IPv6);
  void DeleteRoute(const std::string& Key, bool IPv6, bool Quiet);
  void RemoveRangeRoute(const TCIDR& Range, bool Quiet);
  friend class TRoutingRuleCollectionItem;

  TRouteRegistry& FRegistry;
  TTaskletManager* FTasklets;
  std::unique_ptr<TRoutingInterfaceTargetReference> FDefaultInterface;
  std::unique_ptr<TSharedListManager> FListManager;
  std::unique_ptr<TSharedMessageClient> FPublisher;
  TStringList FIPv4Routes;
  TStringList FIPv6Routes;
  std::string FIPv4Gateway;
  std::string FIPv6Gateway;
  std::atomic<int32_t> FDefaultInterfaceChanges{0};
  std::atomic<int32_t> FRuleChanges{0};
  bool FAllowRouteBack = false;
  bool FVPNBypassRouting = false;
};

} // namespace corvalin
