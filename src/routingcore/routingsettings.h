// Everything about routing to the WAN side in one configuration object
// ("Routing" of the configuration root): the routing rules, the masquerading
// and port forwarding entries, the VLAN definitions and the two private
// transfer networks the appliance addresses its virtual interfaces from.
// The transfer networks are read at start-up only.
#pragma once

#include "config/configurableobject.h"
#include "foundation/cidr.h"

#include <memory>
#include <string>

namespace corvalin
{

class TRouteRegistry;
class TRouterNATSettingsCollection;
class TRouterPortForwardingSettingsCollection;
class TRoutingRuleCollection;
class TTaskletManager;
class TVLANCollection;

class TRoutingSettings : public TConfigurableObject
{
public:
  static const TPropertyTable& ClassProperties();
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  static constexpr const char* DefaultTransferNetwork = "172.23.0.0/16";
  static constexpr const char* DefaultV6TransferNetwork = "fdae:b02f:ccb6:0d85:7369:6a87:fa62:0/112";

  TRoutingSettings(TRouteRegistry& Registry, TTaskletManager* Tasklets);
  ~TRoutingSettings() override;

  TRoutingRuleCollection* GetRules() const { return FRules.get(); }
  TRouterNATSettingsCollection* GetNATRules() const { return FNATRules.get(); }
  TRouterPortForwardingSettingsCollection* GetPortforwardingRules() const
  {
    return FPortforwardingRules.get();
  }
  TVLANCollection* GetVLANs() const { return FVLANs.get(); }

  const std::string& GetTransferNetwork() const { return FTransferNetwork.CIDRString(); }
  // A network of at most a /24 (a /16 at most by the limits of the text).
  void SetTransferNetwork(const std::string& Text);
  const std::string& GetV6TransferNetwork() const { return FV6TransferNetwork.CIDRString(); }
  // An IPv6 network of at most a /120.
  void SetV6TransferNetwork(const std::string& Text);

private:
  // Declared first so that the lists that choose VLANs end before it.
  std::unique_ptr<TVLANCollection> FVLANs;
  std::unique_ptr<TRoutingRuleCollection> FRules;
  std::unique_ptr<TRouterNATSettingsCollection> FNATRules;
  std::unique_ptr<TRouterPortForwardingSettingsCollection> FPortforwardingRules;
  TCIDR FTransferNetwork{false};
  TCIDR FV6TransferNetwork{false};
};

} // namespace corvalin
