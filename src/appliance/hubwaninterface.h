// The hub's second Ethernet port "eth1", through which remote nodes connect
// their tunnels: its address, netmask and gateway, further addresses
// (untagged "eth1:<n>" or tagged "eth1.<VLAN id>") and the expected link
// capacity. The port and its aliases come up and go down through the
// image's Ethernet start and stop scripts, run with one argument per value
// and no shell.
//
// State: inactive (0) --apply with address and netmask--> active (2)
//        active --apply without them--> inactive (port stopped, 0.0.0.0)
// Every apply first stops the aliases the previous one started.
#pragma once

#include "appliance/addressalias.h"
#include "appliance/interfacelinkspeed.h"
#include "appliance/rawinterfacetrafficcounter.h"
#include "config/configurableobject.h"
#include "config/settingslist.h"
#include "foundation/cidr.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace corvalin
{

class TLANResolvers;
class TLinkControlThread;

class TRouterWANAlias : public TAddressAlias
{
public:
  static const TPropertyTable& ClassProperties();
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  explicit TRouterWANAlias(TConfigurableCollection& Collection);

  int32_t GetVLANId() const { return FVLANId; }
  // 0 to 4094 only.
  void SetVLANId(int32_t Value);

private:
  int32_t FVLANId = 0;
};

class TRouterWANAliasList : public TSettingsListOf<TRouterWANAlias>
{
public:
  static const TPropertyTable& ClassProperties();
  const TPropertyTable& Properties() const override { return ClassProperties(); }
  static constexpr int32_t MaxAliases = 256;

  TRouterWANAliasList();
  TConfigurableCollectionItem* AddNewItem(const std::string& Name, bool LogErrors) override;
};

class TRouterWANInterface : public TConfigurableObject
{
public:
  static const TPropertyTable& ClassProperties();
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  static constexpr const char* StartScript = "/root/startscripts/start-ethernet";
  static constexpr const char* StopScript = "/root/startscripts/stop-ethernet";

  // Resolvers and LinkControl may be missing (a start-up without them).
  explicit TRouterWANInterface(TLANResolvers* Resolvers = nullptr, TLinkControlThread* LinkControl = nullptr);
  ~TRouterWANInterface() override;

  // Empty or a valid address text; anything else is ignored.
  const std::string& GetIPAddress() const { return FIPAddress; }
  void SetIPAddress(const std::string& Value);
  const std::string& GetNetmask() const { return FNetmask; }
  void SetNetmask(const std::string& Value);
  const std::string& GetDefaultGateway() const { return FDefaultGateway; }
  void SetDefaultGateway(const std::string& Value);
  // The port's device ("eth1").
  const std::string& GetInterfaceName() const { return FInterfaceName; }
  bool GetApplySettings() const { return false; }
  void SetApplySettings(bool Value);
  TInterfaceLinkSpeed* GetLinkSpeed() const { return FLinkSpeed.get(); }
  TRouterWANAliasList* GetWANAliases() const { return FWANAliases.get(); }
  // eth1's traffic since the last reset.
  TRawInterfaceTrafficCounter* GetTrafficCounter() const { return FTrafficCounter.get(); }

  // Read by tunnel threads without a lock.
  bool IsActive() const { return FActive.load(std::memory_order_relaxed); }
  uint8_t GetState() const { return FState.load(std::memory_order_relaxed); }
  const std::vector<std::string>& StartedAliases() const { return FStartedAliases; }

  // The start-up's bring-up: apply, then watch the port's link, whose speed
  // fills LinkSpeed while its AutoConfiguration is on.
  void StartPort();
  void SendGratuitousARP();

private:
  void Apply();

  TLANResolvers* FResolvers;
  TLinkControlThread* FLinkControl;
  std::string FInterfaceName = "eth1";
  std::string FIPAddress;
  std::string FDefaultGateway;
  std::string FNetmask;
  std::vector<std::string> FStartedAliases;
  std::unique_ptr<TRouterWANAliasList> FWANAliases;
  std::unique_ptr<TInterfaceLinkSpeed> FLinkSpeed;
  std::unique_ptr<TRawInterfaceTrafficCounter> FTrafficCounter;
  std::atomic<bool> FActive{false};
  std::atomic<uint8_t> FState{0};
};

} // namespace corvalin
