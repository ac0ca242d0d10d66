#include "tunnels/services.h"

#include "appliance/childpublication.h"
#include "appliance/httpappserver.h"
#include "appliance/masterconfigobject.h"
#include "appliance/routerlansettings.h"
#include "appliance/routerscheduledtasks.h"
#include "appliance/routervlans.h"
#include "appliance/serviceslots.h"
#include "appliance/sharedconnectionlimiter.h"
#include "config/configurator.h"
#include "config/deviceidentity.h"
#include "foundation/dnspacket.h"
#include "foundation/dnsresolver.h"
#include "foundation/interfaceinfo.h"
#include "foundation/log.h"
#include "foundation/randomgenerator.h"
#include "tunnels/authfailures.h"
#include "tunnels/channelconnector.h"
#include "tunnels/handshakeadmission.h"
#include "tunnels/handshakeenvironment.h"
#include "tunnels/qostemplates.h"
#include "tunnels/targettraffictotals.h"
#include "tunnels/tunnel.h"
#include "tunnels/tunnellistenerthread.h"
#include "tunnels/tunnelsessionpool.h"
#include "tunnels/tunnelsnmprows.h"
#include "tunnels/vpncert.h"
#include "tunnels/vpnclientsettings.h"

#include <arpa/inet.h>
#include <atomic>

#include <memory>
#include <string>
#include <vector>

namespace corvalin
{

namespace
{

// Nodes connect to the tunnel's connect port, 443 unless configured.
constexpr int32_t TunnelListenerPort = 443;
// The hub WAN port a node's channels leave through.
constexpr const char* HubWANDevice = "eth1";

bool HubWANInterface(TSourceInterface& Interface)
{
  if (GetInterfaceIndex(HubWANDevice) < 0)
    return false;
  Interface.Name = HubWANDevice;
  Interface.Device = HubWANDevice;
  Interface.Address = GetInterfaceIPv4Str(HubWANDevice);
  Interface.State = Interface.Address.empty() ? 0 : 2;
  return true;
}

// The A records of the name, one of several chosen at random.
bool ResolveHub(const std::string& HostName, uint32_t& Address)
{
  TDNSResolverThread* Resolver = GetDNSResolver();
  if (!Resolver)
    return false;
  const int32_t Id = Resolver->Query(HostName, DNSTypeA, 10, 360, "", false);
  if (Id < 0 || !Resolver->WaitForAnswer(Id, 10000))
    return false;
  std::vector<std::string> Answers;
  Resolver->GetAnswers(DNSTypeA, Id, Answers);
  if (Answers.empty())
    return false;
  const std::string& Chosen =
      Answers.size() == 1
          ? Answers[0]
          : Answers[TRandomSource::Real().NextInRange(0, static_cast<uint32_t>(Answers.size()))];
  in_addr Parsed{};
  if (inet_pton(AF_INET, Chosen.c_str(), &Parsed) != 1)
    return false;
  Address = Parsed.s_addr;
  return true;
}

// The main LAN IPv4 address as the LAN settings hold it, dotted; empty while
// there is none (zeroconf, not set).
std::string LANSettingsAddress(const TRouterLANSettings& LAN)
{
  const std::string CIDR = LAN.GetIPAddress();
  return CIDR.substr(0, CIDR.find('/'));
}

void FillHandshakeEnvironment(THandshakeEnvironment& Environment, TConfigurator* Configurator)
{
  const TDeviceIdentity& Identity = DeviceIdentity();
  Environment.OwnSerial = Identity.Serial;
  Environment.OwnBootID = Identity.StartupIdentifier;
  Environment.FirmwareVersion = Identity.FirmwareVersion;
  Environment.BuildDate = Identity.ProgramVersion;
  Environment.SaveConfiguration = [Configurator]
  {
    if (Configurator)
      Configurator->Save();
  };
  Environment.SourceInterface = &HubWANInterface;
  Environment.Resolve = &ResolveHub;
}

using TTunnelListPublication = TChildPublication<TTunnelList, TConfigurableCollection>;
using TVPNCertPublication = TChildPublication<TVPNCert, TConfigurableObject>;
using TVPNClientSettingsPublication = TChildPublication<TVPNClientSettings, TConfigurableObject>;
using TQoSTemplatesPublication = TChildPublication<TQoSTemplates, TConfigurableObject>;

// Where the tunnel list (made before the templates) finds them: set while
// the templates live, cleared before they are freed.
struct TQoSTemplatesLink
{
  std::atomic<const TQoSTemplates*> Templates{nullptr};
  TQoSSettings Settings() const
  {
    const TQoSTemplates* Current = Templates.load(std::memory_order_acquire);
    return Current ? Current->Settings() : TQoSSettings{};
  }
};

class TQoSTemplatesLinkGuard
{
public:
  TQoSTemplatesLinkGuard(TQoSTemplatesLink& Link, const TQoSTemplates& Templates) : FLink(Link)
  {
    FLink.Templates.store(&Templates, std::memory_order_release);
  }
  ~TQoSTemplatesLinkGuard() { FLink.Templates.store(nullptr, std::memory_order_release); }
  TQoSTemplatesLinkGuard(const TQoSTemplatesLinkGuard&) = delete;
  TQoSTemplatesLinkGuard& operator=(const TQoSTemplatesLinkGuard&) = delete;

private:
  TQoSTemplatesLink& FLink;
};

} // namespace

void InstallTunnelsServices(TServiceSlots& Slots)
{
  Slots.CreateVPNCertificates = [](TServiceContext& Context)
  {
    TVPNCert& Cert = Context.Lifetime.Make<TVPNCert>();
    // The hub is the device with the WAN port eth1; only it tells the
    // fingerprint it presents at every apply.
    Cert.SetHubMode(DeviceIdentity().HasSecondEthernetPort);
    Context.Lifetime.Make<TVPNCertPublication>(Context.Master, Cert, &TMasterConfigObject::SetMasterVPNCert);
    Context.Services.Provide(Cert);
  };
  // The session cache first, so that the listener finds it ready; the
  // handshakes' environment before the listener, which outlives nothing of it.
  Slots.CreateTunnelListener = [](TServiceContext& Context)
  {
    CreateTunnelSessionPool();
    THandshakeEnvironment& Environment = Context.Lifetime.Make<THandshakeEnvironment>();
    FillHandshakeEnvironment(Environment, Context.Configurator);
    Environment.Limiter = &SharedConnectionLimiter(Context);
    Environment.Admission = &Context.Lifetime.Make<THandshakeAdmission>();
    Environment.AuthFailures = &Context.Lifetime.Make<TAuthFailureTracker>();
    Context.Services.Provide(Environment);
    Context.Services.Provide(Context.Lifetime.Make<TTunnelListenerThread>(Environment, GetDNSResolver()));
  };
  Slots.StartTunnelListener = [](TServiceContext& Context)
  {
    // Node channels start connecting once the data plane can take them.
    if (auto* Connector = Context.Services.Find<TChannelConnector>())
      Connector->Start(Context.Services.Find<TRouterScheduledTasks>());
    // HUBIP answers the LAN settings' address; they exist from here on and
    // outlive the listener and the connector.
    if (auto* Environment = Context.Services.Find<THandshakeEnvironment>())
      if (const auto* LAN = Context.Services.Find<TRouterLANSettings>())
        Environment->LANAddress = [LAN] { return LANSettingsAddress(*LAN); };
    auto* Listener = Context.Services.Find<TTunnelListenerThread>();
    if (!Listener)
      return;
    if (!Listener->AddListener("0.0.0.0", TunnelListenerPort, "", true))
      Log(lsError, "[VPN] Unable to bind the tunnel listener to port " + std::to_string(TunnelListenerPort));
    Listener->Start();
  };
  Slots.ShutdownTunnelListener = [](TServiceContext& Context)
  {
    // A stop starts no channel attempts; the ones under way end now rather
    // than when the connector is freed, after a name lookup or handshake
    // has run its course.
    if (auto* Connector = Context.Services.Find<TChannelConnector>())
      Connector->Stop();
    if (auto* Listener = Context.Services.Find<TTunnelListenerThread>())
      Listener->Shutdown(true);
  };
  Slots.CreateTunnelList = [](TServiceContext& Context)
  {
    TTunnelEnvironment TunnelEnvironment;
    auto* Handshake = Context.Services.Find<THandshakeEnvironment>();
    TunnelEnvironment.Handshake = Handshake;
    // The routing settings' VLAN list, the one the LAN side uses too.
    TunnelEnvironment.VLANs = Context.Services.Find<TVLANCollection>();
    // The data plane counts into it (through the bonding groups).
    TTargetTrafficTotals& Traffic = Context.Lifetime.Make<TTargetTrafficTotals>();
    Context.Services.Provide(Traffic);
    TunnelEnvironment.Traffic = &Traffic;
    TunnelEnvironment.OwnModelIndex = DeviceIdentity().ModelIndex;
    // The rows the SNMP agent serves for tunnels and channels.
    TTunnelSNMPTable& SNMP = Context.Lifetime.Make<TTunnelSNMPTable>();
    Context.Services.Provide(SNMP);
    TunnelEnvironment.SNMP = &SNMP;
    TunnelEnvironment.RouteTargets = Context.Services.Find<ITunnelRouteTargets>();
    // The certificate the channel listener presents, whatever the device:
    // the one a node pins.
    if (const auto* Cert = Context.Services.Find<TVPNCert>())
      TunnelEnvironment.OwnFingerprint = [Cert] { return Cert->CertificateFingerprint(); };
    // The live statistics stream, when the monitoring made one.
    TunnelEnvironment.Statistics = Context.Services.Find<ITunnelStatisticsStream>();
    // The templates come later in the start-up; the link outlives the list.
    TQoSTemplatesLink& Templates = Context.Lifetime.Make<TQoSTemplatesLink>();
    Context.Services.Provide(Templates);
    TunnelEnvironment.QoSTemplates = [&Templates] { return Templates.Settings(); };
    TTunnelList& List = Context.Lifetime.Make<TTunnelList>(std::move(TunnelEnvironment));
    if (Handshake)
    {
      Handshake->Tunnels = &List;
      Context.Services.Provide(Context.Lifetime.Make<TChannelConnector>(List, *Handshake));
    }
    Context.Lifetime.Make<TTunnelListPublication>(Context.Master, List, &TMasterConfigObject::SetTunnelList);
    Context.Services.Provide(List);
  };
  // After the LAN settings, whose shared list announces the pools and whose
  // network the pools must keep clear of.
  Slots.CreateVPNClientSettings = [](TServiceContext& Context)
  {
    TVPNClientSettingsLinks Links;
    if (auto* Tunnels = Context.Services.Find<TTunnelList>())
      Links.Environment = Tunnels->Environment();
    if (auto* LAN = Context.Services.Find<TRouterLANSettings>())
    {
      Links.LANList = &LAN->LANListManager();
      Links.LANNetwork = [LAN] { return LAN->GetIPAddress(); };
    }
    TVPNClientSettings& Settings = Context.Lifetime.Make<TVPNClientSettings>(std::move(Links));
    Context.Lifetime.Make<TVPNClientSettingsPublication>(Context.Master, Settings,
                                                         &TMasterConfigObject::SetVPNClientSettings);
    if (auto* Handshake = Context.Services.Find<THandshakeEnvironment>())
      Handshake->Clients = &Settings;
    if (auto* Connector = Context.Services.Find<TChannelConnector>())
      Connector->SetClientSettings(&Settings);
    Context.Services.Provide(Settings);
  };
  Slots.CreateQoSTemplates = [](TServiceContext& Context)
  {
    TQoSTemplates& Templates = Context.Lifetime.Make<TQoSTemplates>();
    Context.Lifetime.Make<TQoSTemplatesPublication>(Context.Master, Templates,
                                                    &TMasterConfigObject::SetQoSTemplates);
    if (auto* Link = Context.Services.Find<TQoSTemplatesLink>())
      Context.Lifetime.Make<TQoSTemplatesLinkGuard>(*Link, Templates);
    Context.Services.Provide(Templates);
  };
  Slots.ApplyQoSDefaults = [](TServiceContext& Context)
  {
    auto* Templates = Context.Services.Find<TQoSTemplates>();
    if (!Templates || Templates->GetDefaultsApplied())
      return;
    // The first start only: what the administrator empties later stays so.
    bool Filled = Templates->ApplyDefaultsOnFirstStart();
    if (Filled)
      Log(lsInformational, "QoS templates filled with the manufacturing defaults");
    if (auto* Clients = Context.Services.Find<TVPNClientSettings>();
        Clients && Clients->FillEmptyQoSFromTemplates())
    {
      Log(lsInformational, "VPN client QoS settings filled from the QoS templates");
      Filled = true;
    }
    if (Filled && Context.Configurator)
      Context.Configurator->Rebind();
  };
  Slots.TunnelVLANNames = [](TServiceContext& Context, std::vector<std::string>& Names)
  {
    auto* List = Context.Services.Find<TTunnelList>();
    return !List || List->CollectVLANNames(Names);
  };
  Slots.FreeTunnelSessionPool = [](TServiceContext&) { FreeTunnelSessionPool(); };
}

} // namespace corvalin
