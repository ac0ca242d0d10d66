// The LAN's further addresses (aliases, untagged or on a VLAN), its
// additional routes (networks behind gateways on the LAN) and its OSPF
// interface settings. The LAN settings turn them into system state; an
// alias or route keeps the id of its record on "LAN SharedList" so that a
// change replaces it and a deletion withdraws it.
#pragma once

#include "appliance/addressalias.h"
#include "config/configurableobject.h"
#include "config/settingslist.h"
#include "config/virtualstring.h"
#include "foundation/cidr.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace corvalin
{

class TVLANCollection;

// Withdraws the published record with that id (none when 0).
using TRecordWithdrawal = std::function<void(uint32_t RecordId)>;

// The OSPF area setter: a dotted IPv4 text that differs is stored.
bool ApplyAreaText(uint32_t& Area, const std::string& Text);

class TRouterLANAlias : public TAddressAlias
{
public:
  static const TPropertyTable& ClassProperties();
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  explicit TRouterLANAlias(TConfigurableCollection& Collection);

  TConfigurableCollectionEnumeration* GetVLANId() const { return FVLANId.get(); }
  void SetVLANId(const TConfigurableCollectionEnumeration& Source) { FVLANId->SetItem(Source.GetItem()); }
  bool GetAnnouncePrefix() const { return FAnnouncePrefix; }
  bool GetDynamicRouting() const { return FDynamicRouting; }
  void SetDynamicRouting(bool Value) { StoreChanged(FDynamicRouting, Value); }
  std::string GetArea() const;
  void SetArea(const std::string& Value);
  const std::string& GetPassword() const { return FPassword; }

  // The numeric VLAN id, 0 = untagged.
  int32_t GetVLANIdValue() const { return FVLANIdValue; }
  uint32_t GetAreaValue() const { return FArea; }
  uint32_t RecordId = 0;

private:
  std::unique_ptr<TConfigurableCollectionEnumeration> FVLANId;
  std::string FPassword;
  int32_t FVLANIdValue = 0;
  uint32_t FArea = 0;
  bool FAnnouncePrefix = false;
  bool FDynamicRouting = false;
};

class TRouterLANAliasList : public TSettingsListOf<TRouterLANAlias>
{
public:
  static const TPropertyTable& ClassProperties();
  const TPropertyTable& Properties() const override { return ClassProperties(); }
  static constexpr int32_t MaxAliases = 256;

  TRouterLANAliasList(TVLANCollection& VLANs, TRecordWithdrawal Withdraw);

  // None for an empty name or a full list; a name that is a valid CIDR text
  // also becomes the address.
  TConfigurableCollectionItem* AddNewItem(const std::string& Name, bool LogErrors) override;
  TVLANCollection& VLANs() const { return FVLANs; }

private:
  TVLANCollection& FVLANs;
};

class TRouterLANRoute : public TNamedItem
{
public:
  static const TPropertyTable& ClassProperties();
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  explicit TRouterLANRoute(TConfigurableCollection& Collection);

  std::string GetNetwork() const { return FNetwork.CIDRString(); }
  // A text with host bits set is refused.
  void SetNetwork(const std::string& Value);
  const std::string& GetGateway() const { return FGateway; }
  // Only a valid address is taken: a gateway cannot be cleared.
  void SetGateway(const std::string& Value);
  TConfigurableCollectionEnumeration* GetVLANId() const { return FVLANId.get(); }
  void SetVLANId(const TConfigurableCollectionEnumeration& Source) { FVLANId->SetItem(Source.GetItem()); }
  bool GetAnnounceViaDynamicRouting() const { return FAnnounceViaDynamicRouting; }

  int32_t GetVLANIdValue() const { return FVLANIdValue; }
  const TCIDR& Network() const { return FNetwork; }
  uint32_t RecordId = 0;

private:
  TCIDR FNetwork{false};
  std::string FGateway;
  std::unique_ptr<TConfigurableCollectionEnumeration> FVLANId;
  int32_t FVLANIdValue = 0;
  bool FAnnounceViaDynamicRouting = false;
};

class TRouterLANRouteList : public TSettingsListOf<TRouterLANRoute>
{
public:
  static const TPropertyTable& ClassProperties();
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  TRouterLANRouteList(TVLANCollection& VLANs, TRecordWithdrawal Withdraw);
  TVLANCollection& VLANs() const { return FVLANs; }

private:
  TVLANCollection& FVLANs;
};

class TOSPFInterfaceSettings : public TConfigurableObject
{
public:
  static const TPropertyTable& ClassProperties();
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  TOSPFInterfaceSettings();

  std::string GetArea() const;
  void SetArea(const std::string& Value);
  const std::string& GetPassword() const { return FPassword; }
  // 1 to 65535 seconds.
  int32_t GetHelloInterval() const { return FHelloInterval; }
  int32_t GetDeadInterval() const { return FDeadInterval; }

private:
  std::string FPassword;
  uint32_t FArea = 0;
  int32_t FHelloInterval = 10;
  int32_t FDeadInterval = 40;
};

} // namespace corvalin
