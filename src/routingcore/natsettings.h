// The masquerading and port forwarding entries of the routing settings, and
// their conversion into the rule records of the settings-fed NAT processors.
// A change to any entry raises its list's change counter; the routing core
// polls that counter and rebuilds its rules, so no apply step is needed.
#pragma once

#include "config/configurablecollection.h"
#include "config/virtualstring.h"
#include "foundation/cidr.h"
#include "routingcore/natrules.h"
#include "tunnels/qosenums.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace corvalin
{

class TVLANCollection;

// The segmentation ID a VLAN choice stands for: its entry's name read as a
// decimal number (none or no number: 0); false above 4095.
bool SegmentationIDOfChoice(const TConfigurableCollectionEnumeration& Choice, uint32_t& ID);

class TRouterNATSettings : public TConfigurableCollectionItem
{
public:
  static const TPropertyTable& ClassProperties();
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  explicit TRouterNATSettings(TConfigurableCollection& Collection);
  ~TRouterNATSettings() override;

  void SetObjectName(const std::string& Name) override;
  void Loaded() override;

  const std::string& GetName() const { return FName; }
  void SetName(const std::string& Value);
  const std::string& GetNetwork() const { return FNetwork.CIDRString(); }
  void SetNetwork(const std::string& Value);
  const std::string& GetMaskIP() const { return FMaskIP; }
  void SetMaskIP(const std::string& Value);
  TConfigurableCollectionEnumeration* GetTunnelSegmentationID() const { return FSegmentation.get(); }
  void SetTunnelSegmentationID(const TConfigurableCollectionEnumeration& Source);

  const TCIDR& Network() const { return FNetwork; }
  uint32_t SegmentationID() const { return FSegmentationID; }

private:
  void SegmentationIDChanged();

  TCIDR FNetwork{false};
  std::string FMaskIP;
  std::unique_ptr<TConfigurableCollectionEnumeration> FSegmentation;
  std::string FName;
  uint32_t FSegmentationID = 0;
};

class TRouterPortForwardingSettings : public TConfigurableCollectionItem
{
public:
  static const TPropertyTable& ClassProperties();
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  explicit TRouterPortForwardingSettings(TConfigurableCollection& Collection);
  ~TRouterPortForwardingSettings() override;

  void SetObjectName(const std::string& Name) override;

  const std::string& GetName() const { return FName; }
  void SetName(const std::string& Value);
  const std::string& GetDestinationIP() const { return FDestinationIP; }
  void SetDestinationIP(const std::string& Value);
  int32_t GetDestinationPort() const { return FDestinationPort; }
  void SetDestinationPort(int32_t Value);
  TClassifyIPProtocol GetProtocol() const { return FProtocol; }
  void SetProtocol(TClassifyIPProtocol Value);
  TConfigurableCollectionEnumeration* GetTunnelSegmentationID() const { return FSegmentation.get(); }
  void SetTunnelSegmentationID(const TConfigurableCollectionEnumeration& Source);
  const std::string& GetNewIP() const { return FNewIP; }
  void SetNewIP(const std::string& Value);
  int32_t GetNewPort() const { return FNewPort; }
  void SetNewPort(int32_t Value);

  uint32_t SegmentationID() const { return FSegmentationID; }

private:
  void SegmentationIDChanged();

  std::unique_ptr<TConfigurableCollectionEnumeration> FSegmentation;
  std::string FName;
  std::string FNewIP;
  std::string FDestinationIP;
  uint32_t FSegmentationID = 0;
  int32_t FDestinationPort = 0;
  int32_t FNewPort = 0;
  TClassifyIPProtocol FProtocol = cpTCP;
};

class TRouterNATSettingsCollection : public TConfigurableCollectionOf<TRouterNATSettings>,
                                     public TSourceNATRuleSource
{
public:
  static const TPropertyTable& ClassProperties();
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  explicit TRouterNATSettingsCollection(TVLANCollection& VLANs);

  TVLANCollection& VLANs() const { return FVLANs; }

  int32_t RuleChangeCount() const override { return GetChangeCount(); }
  void BuildRules(std::vector<TSourceNATRule>& Rules) const override;

private:
  TVLANCollection& FVLANs;
};

class TRouterPortForwardingSettingsCollection
    : public TConfigurableCollectionOf<TRouterPortForwardingSettings>,
      public TPortForwardingRuleSource
{
public:
  static const TPropertyTable& ClassProperties();
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  explicit TRouterPortForwardingSettingsCollection(TVLANCollection& VLANs);

  TVLANCollection& VLANs() const { return FVLANs; }

  int32_t RuleChangeCount() const override { return GetChangeCount(); }
  // Entries that cannot work are logged at Error and left out.
  void BuildRules(std::vector<TPortForwardingRule>& Rules) const override;

private:
  TVLANCollection& FVLANs;
};

// The rule records of the lists, under each list's lock.
void BuildSourceNATRules(const TRouterNATSettingsCollection& Collection, std::vector<TSourceNATRule>& Rules);
void BuildPortForwardingRules(const TRouterPortForwardingSettingsCollection& Collection,
                              std::vector<TPortForwardingRule>& Rules);

} // namespace corvalin
