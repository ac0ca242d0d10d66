// VPN client accounts: a road warrior's user name and password on this
// device, carried like a tunnel whose peer is the client software. The
// account's name is its routing target (kind VPN client), so no tunnel and
// no other account, in any list, may share it. While connected the account
// holds the address the handshake took from its list's pool; the address
// goes back when its last channel is gone. Accounts own no QoS settings:
// every account of a list uses the classes and rules of the settings object
// that owns the list.
//
// The lists: one in the VPN client settings (segment 0) and one in each
// segmented client group, whose VLAN its accounts report.
#pragma once

#include "tunnels/customtunnel.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace corvalin
{

class TClientAddressPool;
class TClientTunnelList;
class TTrafficRuleCollection;
class TTunnelTrafficClassCollection;
class TVPNClientRoutingSettings;
class TVPNClientSettings;

class TClientTunnel : public TCustomTunnel
{
public:
  static const TPropertyTable& ClassProperties();
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  explicit TClientTunnel(TConfigurableCollection& Collection);
  ~TClientTunnel() override;

  TClientTunnelList& ClientList() const;
  void SetTunnelName(const std::string& Name) override;
  // Enabling is refused while the list's pool has no address left.
  void Setenabled(bool Value) override;
  // Disconnected: the assigned address goes back to the pool.
  void SetConnected(bool Value) override;
  void RegisterTarget() override;
  bool CanDelete() const override;
  int32_t GetSegmentationVLANID() const override;
  bool IsVPNClient() const override { return true; }

  // The address as CIDR text with the pool's prefix length; empty for none.
  std::string GetAssignedIP() const { return FAssignedIP.Get(); }
  void SetAssignedIP(const std::string& Text);
  uint32_t GetAssignedIPv4() const override { return FAssignedIPv4.load(std::memory_order_relaxed); }
  // Takes an address from the list's pool unless one is held; false when
  // the pool has none left. Address: the CIDR text handed to the client.
  bool AssignAddress(std::string& Address, bool& AlreadyAssigned);
  // Gives the held address back to the pool.
  void ReleaseAddress();

  TTunnelTrafficClassCollection* GetTrafficClasses() const override;
  TTrafficRuleCollection* GetTrafficRules() const override;

  // A handshake of the account finished: its address now belongs to the
  // channels in data mode, no longer to the handshake.
  void MarkHandedToDataMode() { FHandedToDataMode.store(true, std::memory_order_release); }
  // The supervision's word on the account's channels: none in data mode or
  // connecting. An address handed to data mode goes back then even when the
  // client never counted as connected (its only channel dropped during its
  // ping test), instead of waiting for its group to be forgotten; so do
  // the client's serial and firmware, unless a new handshake recorded its own.
  void NoteNoChannelsLeft();

private:
  std::atomic<bool> FHandedToDataMode{false};
  TLockedValue<std::string> FAssignedIP{std::string()};
  std::atomic<uint32_t> FAssignedIPv4{0};
};

class TClientTunnelList : public TCustomTunnelList
{
public:
  static const TPropertyTable& ClassProperties();
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  static constexpr int32_t MaximumClients = 10000;

  TClientTunnelList(TVPNClientSettings* Owner, TClientAddressPool& Pool, TVPNClientRoutingSettings& Routing,
                    TTunnelEnvironment Environment = {});
  ~TClientTunnelList() override;

  TClientTunnel* Client(int32_t Index) const { return static_cast<TClientTunnel*>(GetItem(Index)); }
  TClientTunnel* FindClient(const std::string& Name) const;

  TConfigurableCollectionItem* AddNewItem(const std::string& Name, bool LogErrors) override;
  void DeleteItem(const std::string& Name, bool LogErrors) override;
  void Loaded() override;

  TVPNClientSettings* OwnerSettings() const { return FOwner; }
  TClientAddressPool& Pool() const { return FPool; }
  TVPNClientRoutingSettings& Routing() const { return FRouting; }
  void SetClassesReference(TTunnelTrafficClassCollection* Classes) { FClasses = Classes; }
  void SetRulesReference(TTrafficRuleCollection* Rules) { FRules = Rules; }
  TTunnelTrafficClassCollection* SharedClasses() const { return FClasses; }
  TTrafficRuleCollection* SharedRules() const { return FRules; }

  // The tunnel segment of every account of the list (0..4095).
  int32_t GetSegmentationVLANID() const { return FSegmentationVLANID.load(std::memory_order_relaxed); }
  void SetSegmentationVLANID(int32_t VLAN);

private:
  TVPNClientSettings* FOwner;
  TClientAddressPool& FPool;
  TVPNClientRoutingSettings& FRouting;
  TTunnelTrafficClassCollection* FClasses = nullptr;
  TTrafficRuleCollection* FRules = nullptr;
  std::atomic<int32_t> FSegmentationVLANID{0};
};

} // namespace corvalin
