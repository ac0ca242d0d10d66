// QoS traffic rules: which packets a rule matches (protocol, addresses,
// ports, DSCP, VLAN segment) and the class its flows go to. The first rule
// that matches in list order decides; the collection's default class takes
// every other flow. CompileRules flattens a collection into the table of
// TRuleMatchRecord entries the data plane walks for every new flow.
#pragma once

#include "config/configurablecollection.h"
#include "config/settingslist.h"
#include "config/virtualstring.h"
#include "foundation/cidr.h"
#include "foundation/portrange.h"
#include "tunnels/qosenums.h"
#include "tunnels/rulematchrecord.h"

#include <cstdint>
#include <memory>
#include <string>

namespace corvalin
{

class TTrafficClassCollection;

// The choice of one class of a class collection, by name. Every change also
// counts as a change of the class collection, so that whoever watches the
// classes sees rules being retargeted. Without free text a name that matches
// no class leaves no class chosen.
class TQOSRuleTargetEnumeration : public TConfigurableCollectionEnumeration
{
public:
  static const TPropertyTable& ClassProperties();
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  TQOSRuleTargetEnumeration(TConfigurableCollection& Classes, bool FreeText);

  void SetText(const std::string& Text) override;

private:
  TConfigurableCollection& FClasses;
  bool FFreeText;
};

// What QoS rules and routing rules share.
class TCustomRuleCollectionItem : public TConfigurableCollectionItem
{
public:
  static const TPropertyTable& ClassProperties();
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  explicit TCustomRuleCollectionItem(TConfigurableCollection& Collection);

  // Through the setters, so that their checks apply.
  void Assign(const TCustomRuleCollectionItem& Source);

  const std::string& GetName() const { return FName; }
  void SetName(const std::string& Text);
  void SetObjectName(const std::string& Name) override;
  TClassifyIPProtocol GetIPProtocolKind() const { return FIPProtocolKind; }
  void SetIPProtocolKind(TClassifyIPProtocol Value);
  TClassifyIPAddress GetIPAddressKind() const { return FIPAddressKind; }
  void SetIPAddressKind(TClassifyIPAddress Value);
  // CIDR text; invalid text keeps the old range (logged), empty text means
  // 0.0.0.0/0.
  std::string GetIPRange() const { return FIPRange.CIDRString(); }
  // Routing rules check their ranges differently.
  virtual void SetIPRange(const std::string& Text);
  TClassifyTCPUDPPort GetTCPUDPPortKind() const { return FTCPUDPPortKind; }
  void SetTCPUDPPortKind(TClassifyTCPUDPPort Value);
  // "n" or "a - b"; anything else keeps the old range.
  std::string GetPortRange() const { return FPortRange.PortString(); }
  void SetPortRange(const std::string& Text);
  TClassifyTOS GetTOSKind() const { return FTOSKind; }
  void SetTOSKind(TClassifyTOS Value);
  // Values of 256 and more are ignored; the rule compares the low byte.
  uint32_t GetTOS() const { return FTOS; }
  void SetTOS(uint32_t Value);
  uint32_t GetVLANId() const { return FVLANId; }
  void SetVLANId(uint32_t Value);
  // Packet-size criterion; no published property sets it.
  uint8_t GetSizeKind() const { return FSizeKind; }
  void SetSizeKind(uint8_t Value);
  uint32_t GetSizeValue() const { return FSizeValue; }
  void SetSizeValue(uint32_t Value);

  const TCIDR& IPRange() const { return FIPRange; }
  const TPortRange& PortRange() const { return FPortRange; }

private:
  // Refused range and TOS texts are logged: they may come from a file.
  void RefuseValue(const char* What, const std::string& Text, const std::string& Kept) const;

  TCIDR FIPRange{false};
  std::string FName;
  TPortRange FPortRange;
  uint32_t FSizeValue = 0;
  uint32_t FTOS = 0;
  uint32_t FVLANId = 0;
  TClassifyIPAddress FIPAddressKind = caIgnore;
  TClassifyIPProtocol FIPProtocolKind = cpIgnore;
  uint8_t FSizeKind = 0;
  TClassifyTCPUDPPort FTCPUDPPortKind = coIgnore;
  TClassifyTOS FTOSKind = ctIgnore;
};

class TTrafficRuleCollectionItem : public TCustomRuleCollectionItem
{
public:
  static const TPropertyTable& ClassProperties();
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  explicit TTrafficRuleCollectionItem(TConfigurableCollection& Collection);
  ~TTrafficRuleCollectionItem() override;

  void Assign(const TCustomRuleCollectionItem& Source);

  // None when the rule lives outside a QoS rule collection.
  TQOSRuleTargetEnumeration* GetTargetClass() const { return FTargetClass.get(); }
  void SetTargetClass(const TQOSRuleTargetEnumeration& Source);
  std::string GetTargetClassText() const { return FTargetClass ? FTargetClass->GetAsText() : std::string(); }

private:
  std::unique_ptr<TQOSRuleTargetEnumeration> FTargetClass;
};

class TTrafficRuleCollection : public TSettingsListOf<TTrafficRuleCollectionItem>
{
public:
  static const TPropertyTable& ClassProperties();
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  explicit TTrafficRuleCollection(TTrafficClassCollection& Classes);
  ~TTrafficRuleCollection() override;

  // Refused with a log line once the collection holds 4096 rules.
  TConfigurableCollectionItem* AddNewItem(const std::string& Name, bool LogErrors) override;

  TQOSRuleTargetEnumeration* GetDefaultClass() const { return FDefaultClass.get(); }
  // Falls back to "Default" when the text names no class.
  void SetDefaultClass(const TQOSRuleTargetEnumeration& Source);
  std::string GetDefaultClassText() const { return FDefaultClass->GetAsText(); }
  void SetDefaultClassText(const std::string& Text);
  TTrafficClassCollection& Classes() const { return FClasses; }

  // Writes the rules that can match into Table (grown to the rule count)
  // and returns how many, also in Table.Count; Table.DefaultClassID is the
  // default class's ID, the first class's when the default names none, -1
  // without classes. Rules that would match everything or have no target
  // class are logged and left out. Never waits for the configuration: -1
  // (Table untouched) while one of the two collections is locked elsewhere.
  int32_t CompileRules(TCompiledTrafficRules& Table) const;

private:
  TTrafficClassCollection& FClasses;
  std::unique_ptr<TQOSRuleTargetEnumeration> FDefaultClass;
};

} // namespace corvalin
