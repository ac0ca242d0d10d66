// The root of the configuration tree. Its published properties are the
// top-level elements of the configuration file; the web configurators, the
// command line, SFTP and SNMP walk the tree from here. The root does not
// create its children: the bootstrap creates each settings object and hands
// it over, and the lifetime manager frees them, never the root.
#pragma once

#include "config/configurablecollection.h"
#include "config/configurableobject.h"
#include "foundation/processwide.h"

namespace corvalin
{

class TAdminSettings;
class TAppServer;

class TMasterConfigObject : public TConfigurableObject
{
public:
  static const TPropertyTable& ClassProperties();
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  TMasterConfigObject();

  // Logs "Finished reading configuration" after every load.
  void Loaded() override;

  // The hub's certificate settings (tunnels), handed over by their start-up
  // step and taken back before they are freed.
  TConfigurableObject* GetMasterVPNCert() const { return FMasterVPNCert; }
  void SetMasterVPNCert(TConfigurableObject* Cert) { FMasterVPNCert = Cert; }

  // The tunnel list (tunnels), handed over by its start-up step and taken
  // back before it is freed; none while the tunnels are not installed.
  TConfigurableCollection* GetTunnelList() const { return FTunnelList; }
  void SetTunnelList(TConfigurableCollection* List) { FTunnelList = List; }

  // The VPN client settings and the QoS templates (tunnels), handed over by
  // their start-up steps and taken back before they are freed.
  TConfigurableObject* GetVPNClientSettings() const { return FVPNClientSettings; }
  void SetVPNClientSettings(TConfigurableObject* Settings) { FVPNClientSettings = Settings; }
  TConfigurableObject* GetQoSTemplates() const { return FQoSTemplates; }
  void SetQoSTemplates(TConfigurableObject* Templates) { FQoSTemplates = Templates; }

  // The LAN settings and, with a second Ethernet port, the hub WAN port;
  // handed over by the bootstrap and taken back before they are freed.
  TConfigurableObject* GetLANSettings() const { return FLANSettings; }
  void SetLANSettings(TConfigurableObject* Settings) { FLANSettings = Settings; }
  TConfigurableObject* GetWANSettings() const { return FWANSettings; }
  void SetWANSettings(TConfigurableObject* Settings) { FWANSettings = Settings; }
  // The routing settings (routing core), handed over by their start-up step
  // and taken back before they are freed.
  TConfigurableObject* GetRouting() const { return FRouting; }
  void SetRouting(TConfigurableObject* Routing) { FRouting = Routing; }

  // The logging and maintenance settings, handed over by the bootstrap and
  // taken back before they are freed.
  TConfigurableObject* GetRouterLoggingSettings() const { return FRouterLoggingSettings; }
  void SetRouterLoggingSettings(TConfigurableObject* Settings) { FRouterLoggingSettings = Settings; }
  TConfigurableObject* GetTrafficAccounting() const { return FTrafficAccounting; }
  void SetTrafficAccounting(TConfigurableObject* Accounting) { FTrafficAccounting = Accounting; }

  // The integrated services, handed over by the bootstrap and taken back
  // before they are freed.
  TConfigurableObject* GetRouterServices() const { return FRouterServices; }
  void SetRouterServices(TConfigurableObject* Services) { FRouterServices = Services; }

  TAdminSettings* GetAdminrights() const { return FAdminrights; }
  // Not published as a setter: the bootstrap hands the object over once.
  void SetAdminrights(TAdminSettings* Settings) { FAdminrights = Settings; }

  // The server the tree belongs to; a plain back-reference.
  TAppServer* Server() const { return FServer; }
  void SetServer(TAppServer* Server) { FServer = Server; }

private:
  // The children, in declaration order, as their settings classes come:
  // MasterVPNCert, TunnelList and VPNClientSettings (tunnels), Routing
  // (routing core), RouterLoggingSettings (logging and maintenance settings),
  // TrafficAccounting (monitoring), QoSTemplates (tunnels), RouterServices
  // (integrated services), LANSettings, WANSettings (only with a second
  // Ethernet port), then the server back-reference and Adminrights.
  TConfigurableObject* FMasterVPNCert = nullptr;
  TConfigurableCollection* FTunnelList = nullptr;
  TConfigurableObject* FVPNClientSettings = nullptr;
  TConfigurableObject* FQoSTemplates = nullptr;
  TConfigurableObject* FLANSettings = nullptr;
  TConfigurableObject* FWANSettings = nullptr;
  TConfigurableObject* FRouting = nullptr;
  TConfigurableObject* FRouterLoggingSettings = nullptr;
  TConfigurableObject* FTrafficAccounting = nullptr;
  TConfigurableObject* FRouterServices = nullptr;
  TAppServer* FServer = nullptr;
  TAdminSettings* FAdminrights = nullptr;
};

// The process-wide root, none before the configuration is created.
TProcessWide<TMasterConfigObject>& ProcessMasterConfigObject();
TMasterConfigObject* GetMasterConfigObject();

} // namespace corvalin
