// The hub/node tunnel and the one list of them in the process, hung into the
// configuration root as "TunnelList". A tunnel's name is its routing target,
// so adding and renaming refuse a name any tunnel or VPN client account
// already has; the list holds at most 1000 tunnels. Deleting an enabled
// tunnel only disables it (the supervision then closes its channels); a
// disabled tunnel is deleted once it is disconnected.
#pragma once

#include "config/virtualstring.h"
#include "tunnels/customtunnel.h"
#include "tunnels/trafficclasses.h"
#include "tunnels/trafficrules.h"

#include <memory>
#include <string>
#include <vector>

namespace corvalin
{

class TSNMPInterfaceRow;

class TTunnel : public TCustomTunnel
{
public:
  static const TPropertyTable& ClassProperties();
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  explicit TTunnel(TConfigurableCollection& Collection);
  ~TTunnel() override;

  void SetTunnelName(const std::string& Name) override;
  // An empty text, an IP address or a host name; anything else is ignored.
  void Sethostname(const std::string& Text) override;
  bool GetAutocreateChannels() const { return FAutocreateChannels.load(std::memory_order_relaxed); }
  void SetAutocreateChannels(bool Value);
  // Disables the tunnel for a second, in which the supervision drops it.
  void SetReconnect(bool Value);
  void RegisterTarget() override;
  void Setenabled(bool Value) override;
  void SetConnected(bool Value) override;
  void SetRemoteSerial(const std::string& Serial) override;
  // Then, once, the SNMP rows of the tunnel and of its channels.
  void Loaded() override;

  bool KeepsChannelSNMPRows() const override { return true; }
  TSNMPTunnelRow* GetSNMPTunnelRow() const override { return FTunnelRow.load(std::memory_order_acquire); }
  const TSNMPInterfaceRow* GetSNMPInterfaceRow() const
  {
    return FInterfaceRow.load(std::memory_order_acquire);
  }
  // The interface row's refresh: traffic totals and bandwidths into both rows.
  void RefreshSNMPCounters();

  // The tunnel's QoS classes and the rules that sort its flows into them.
  TTunnelTrafficClassCollection* GetTrafficClasses() const override { return FTrafficClasses.get(); }
  TTrafficRuleCollection* GetTrafficRules() const override { return FTrafficRules.get(); }
  // True replaces the classes and rules by copies of the QoS templates
  // (nothing happens while the device has none).
  void SetCopyQoSTemplateToSettings(bool Value);

  // The VLAN entry whose id tags the tunnel's untagged packets (none: 0).
  TConfigurableCollectionEnumeration* GetTunnelSegmentationID() const { return FSegmentation.get(); }
  void SetTunnelSegmentationID(const TConfigurableCollectionEnumeration& Source);
  // The VLAN untagged packets from the tunnel are tagged with, 0 for none.
  int32_t GetSegmentationVLANID() const override
  {
    return FSegmentationVLANID.load(std::memory_order_relaxed);
  }
  // The change callback of the segmentation choice: its text as a number
  // (0 when it is none); values outside 0..4095 are ignored.
  void SegmentationIDChanged(const std::string& Text);

private:
  // Declared before the rules, which refer to them, so that they go last.
  std::unique_ptr<TTunnelTrafficClassCollection> FTrafficClasses;
  std::unique_ptr<TTrafficRuleCollection> FTrafficRules;
  std::unique_ptr<TConfigurableCollectionEnumeration> FSegmentation;
  std::atomic<TSNMPInterfaceRow*> FInterfaceRow{nullptr};
  std::atomic<TSNMPTunnelRow*> FTunnelRow{nullptr};
  std::atomic<bool> FAutocreateChannels{true};
  std::atomic<int32_t> FSegmentationVLANID{0};
};

class TTunnelList : public TCustomTunnelList
{
public:
  static const TPropertyTable& ClassProperties();
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  static constexpr int32_t MaximumTunnels = 1000;

  explicit TTunnelList(TTunnelEnvironment Environment = {});
  ~TTunnelList() override;

  TTunnel* Tunnel(int32_t Index) const { return static_cast<TTunnel*>(GetItem(Index)); }

  TConfigurableCollectionItem* AddNewItem(const std::string& Name, bool LogErrors) override;
  void DeleteItem(const std::string& Name, bool LogErrors) override;
  void Loaded() override;

  // The VLAN names the tunnels use (segmentation choices and VLAN
  // selections, pending names included); false when the list is busy.
  bool CollectVLANNames(std::vector<std::string>& Names) const;
};

} // namespace corvalin
