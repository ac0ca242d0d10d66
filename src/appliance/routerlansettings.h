// The LAN port "eth0" and its VLAN sub-interfaces "eth0.<id>": the main IPv4
// address, gateway, host name and the routing policy switches the routing
// core applies to LAN traffic, with the aliases, additional routes and OSPF
// settings below them. Loading and applying turn them into system state:
// the LAN file read by the LAN init script, the packet filter batches, the
// kernel routes, the routing core's resolvers, the records of
// "LAN SharedList" and the LAN's state on the interface notification list.
//
// Zero-configuration state: on at construction, off once a non-empty address
// is set, on again only through SetZeroconf(true). While on, the address
// reads empty, the LAN file says "zeroconf", the main record is of kind 2 and
// flag 0x02 is set.
//
// System state lives in two places: the LAN file (written only when its
// text changed) and a root-only state folder that keeps the packet filter
// rules and routes installed last, so that a restart removes exactly what
// the previous run added instead of adding it a second time, and a start
// with unchanged settings writes nothing.
#pragma once

#include "appliance/lanrecord.h"
#include "appliance/publishedlannetworks.h"
#include "appliance/rawinterfacetrafficcounter.h"
#include "appliance/routerlanaliases.h"
#include "config/configurableobject.h"
#include "foundation/cidr.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace corvalin
{

class TInterfaceNotificationClient;
class TLANResolvers;
class TSharedListManager;
class TSharedMessageClient;
class TTaskletManager;
class TVLANCollection;

// What the LAN settings reach in later subsystems; each may be missing.
struct TLANSettingsLinks
{
  TLANResolvers* Resolvers = nullptr;
  TSharedListManager* InterfaceNotifications = nullptr;
  int32_t LANTargetId = -1;
  std::function<void()> StopRoutingDaemons;
  std::function<void()> RequestDaemonReapply;
  std::function<void()> RequestLANReopen;
  std::function<void(const std::string& Name)> UpdateCertificateHostName;
  // The scheduler that runs the list's manager and the repeated gratuitous
  // ARP; its main loop must run while the settings live (their end waits
  // for it). None: the list is processed by its subscribers' owner.
  TTaskletManager* Tasklets = nullptr;
};

struct TLANSettingsPaths
{
  std::string NetworkConf;    // "/etc/network.conf"; its copy gets ".bak"
  std::string StateDirectory; // root-only, created with mode 0700
  std::string BootId;         // the state of another boot is ignored; empty: always kept
};
// The daemon's places: network.conf and the folder corvalin-lan/ in the
// configuration directory.
TLANSettingsPaths DefaultLANSettingsPaths();
// The kernel's id of this boot, empty when it cannot be read.
std::string CurrentBootId();

// The server of the test downloads' test files ("-cdn", the browser's
// tools): none until the administrator names one, so that no test goes to a
// host the appliance's owner did not choose.
inline constexpr const char* DefaultTestDownloadServer = "";

// Interface flag bits published with the LAN's state.
enum TLANInterfaceFlag : uint8_t
{
  lfZeroconf = 0x02,
  lfAllowRouteBack = 0x04,
  lfRouteFilter = 0x08,
  lfAllVLANsMayTalkToSeg0Tunnels = 0x10,
  lfLogRouteBackDrops = 0x20,
};

class TRouterLANSettings : public TConfigurableObject
{
public:
  static const TPropertyTable& ClassProperties();
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  TRouterLANSettings(TVLANCollection& VLANs, TLANSettingsLinks Links, TLANSettingsPaths Paths,
                     TTaskletManager* Tasklets);
  ~TRouterLANSettings() override;

  void Loaded() override;

  std::string GetIPAddress() const;
  void SetIPAddress(const std::string& Value);
  std::string GetNetmask() const;
  void SetNetmask(const std::string& Value);
  const std::string& GetHostname() const { return FHostname; }
  void SetHostname(const std::string& Value) { FHostname = Value; }
  const std::string& GetDefaultGateway() const { return FDefaultGateway; }
  void SetDefaultGateway(const std::string& Value);
  const std::string& GetTestDownloadServer() const { return FTestDownloadServer; }
  void SetTestDownloadServer(const std::string& Value);
  bool GetAllowRouteBack() const { return FAllowRouteBack.load(std::memory_order_relaxed); }
  void SetAllowRouteBack(bool Value) { SetSwitch(FAllowRouteBack, Value); }
  bool GetRouteFilter() const { return FRouteFilter.load(std::memory_order_relaxed); }
  void SetRouteFilter(bool Value) { SetSwitch(FRouteFilter, Value); }
  bool GetAllVLANsMayTalkToSeg0Tunnels() const
  {
    return FAllVLANsMayTalkToSeg0Tunnels.load(std::memory_order_relaxed);
  }
  void SetAllVLANsMayTalkToSeg0Tunnels(bool Value) { SetSwitch(FAllVLANsMayTalkToSeg0Tunnels, Value); }
  bool GetLogRouteBackDrops() const { return FLogRouteBackDrops.load(std::memory_order_relaxed); }
  void SetLogRouteBackDrops(bool Value) { SetSwitch(FLogRouteBackDrops, Value); }
  bool GetDynamicRouting() const { return FDynamicRouting; }
  void SetDynamicRouting(bool Value) { FDynamicRouting = Value; }
  TRouterLANAliasList* GetLANAliases() const { return FLANAliases.get(); }
  TRouterLANRouteList* GetAdditionalLANRoutes() const { return FAdditionalLANRoutes.get(); }
  bool GetApplySettings() const { return false; }
  void SetApplySettings(bool Value);
  TOSPFInterfaceSettings* GetOSPFInterfaceSettings() const { return FOSPFInterfaceSettings.get(); }
  // eth0's traffic since the last reset.
  TRawInterfaceTrafficCounter* GetTrafficCounter() const { return FTrafficCounter.get(); }

  void SetZeroconf(bool Value) { FZeroconf.store(Value, std::memory_order_relaxed); }
  bool GetZeroconf() const { return FZeroconf.load(std::memory_order_relaxed); }
  uint8_t ComputeInterfaceFlags() const;
  void RepublishInterfaceFlags();
  void SetLinkState(bool Up);
  uint8_t GetLinkState() const { return FLinkState; }
  void SendGratuitousARPs();
  const TCIDR& Address() const { return FAddress; }
  // The networks of the main address and the aliases as last written by
  // WriteNetworkConf (load and apply); shared so a reader may outlive these
  // settings.
  const std::shared_ptr<TPublishedLANNetworks>& PublishedNetworks() const { return FPublishedNetworks; }

  // The steps of loading and applying.
  bool WriteNetworkConf();
  void WriteIPv4Filter();
  void WriteIPv6Filter();
  void ApplyIPv4Routes();
  void ApplyIPv6Routes();
  void PublishAlias(TRouterLANAlias& Alias);
  void PublishRoute(TRouterLANRoute& Route);

  // Routing core and dynamic routing subscribe here.
  TSharedListManager& LANListManager() const { return *FLANListManager; }
  TSharedMessageClient& LANListClient() const { return *FLANListClient; }

private:
  void SetSwitch(std::atomic<bool>& Field, bool Value);
  // Publishes Record as a new item replacing the one with RecordId.
  void PublishRecord(const TLANRecord& Record, uint32_t& RecordId);
  void PublishMainRecord();
  void NotifyInterfaceUp();
  void ScheduleGratuitousARPRepeat();
  // The filter rules that are in place now, and the batch that gets there
  // from the ones installed last; false when the batch did not apply.
  bool ApplyFilterBatch(const std::string& Tool, const std::string& Name, std::vector<std::string>& Installed,
                        const std::vector<std::string>& Rules, std::vector<std::string>* InstalledNAT,
                        const std::vector<std::string>& NATRules);
  void ReadStateOnce();
  std::vector<std::string> IPv4FilterRules() const;
  std::vector<std::string> IPv6FilterRules() const;
  std::vector<std::string> IPv6NATRules() const;
  void ApplyRoutes(bool IPv6);
  std::string StatePath(const std::string& Name) const;
  std::vector<std::string> ReadState(const std::string& Name) const;
  void WriteState(const std::string& Name, const std::vector<std::string>& Lines) const;

  TVLANCollection& FVLANs;
  TLANSettingsLinks FLinks;
  TLANSettingsPaths FPaths;
  TTaskletManager* FTasklets;
  TCIDR FAddress{true};
  std::unique_ptr<TOSPFInterfaceSettings> FOSPFInterfaceSettings;
  std::unique_ptr<TRawInterfaceTrafficCounter> FTrafficCounter;
  std::string FDefaultGateway;
  std::unique_ptr<TRouterLANAliasList> FLANAliases;
  std::unique_ptr<TRouterLANRouteList> FAdditionalLANRoutes;
  std::shared_ptr<TPublishedLANNetworks> FPublishedNetworks = std::make_shared<TPublishedLANNetworks>();
  std::string FHostname;
  std::string FTestDownloadServer = DefaultTestDownloadServer;
  std::unique_ptr<TSharedListManager> FLANListManager;
  std::unique_ptr<TSharedMessageClient> FLANListClient;
  std::unique_ptr<TInterfaceNotificationClient> FInterfaceClient;
  uint32_t FMainRecordId = 0;
  uint8_t FLinkState = 0;
  bool FDynamicRouting = false;
  std::vector<std::string> FInstalledRules[3];  // IPv4 filter, IPv6 filter, IPv6 NAT
  std::vector<std::string> FInstalledRoutes[2]; // IPv4, IPv6
  mutable bool FBootIdWritten = false;
  bool FStateRead = false;
  // Read by the routing core thread when it republishes the flags.
  std::atomic<bool> FZeroconf{true};
  std::atomic<bool> FAllowRouteBack{true};
  std::atomic<bool> FRouteFilter{false};
  std::atomic<bool> FAllVLANsMayTalkToSeg0Tunnels{false};
  std::atomic<bool> FLogRouteBackDrops{true};
};

} // namespace corvalin
