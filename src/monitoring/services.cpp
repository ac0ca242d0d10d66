/*
 * Fills the start-up's slots with functions that build the SNMP agent, the firmware updates, the
 * tunnel statistics and the traffic accounting. Each function makes its objects in
 * Context.Lifetime and exchanges them with the other slots through Context.Services, where one
 * slot provides what a later one finds. Slots therefore depend on their order: the agent comes
 * before its rows and its start, and the statistics writer before the feed job and the web
 * module's source. Where a looked-up service is absent, the code leaves that part out or uses a
 * substitute.
 */
#include "monitoring/services.h"

#include "appliance/childpublication.h"
#include "appliance/httpappserver.h"
#include "appliance/hubwaninterface.h"
#include "appliance/routerlansettings.h"
#include "appliance/routerloggingsettings.h"
#include "appliance/routerscheduledtasks.h"
#include "appliance/serviceslots.h"
#include "config/deviceidentity.h"
#include "foundation/interfaceinfo.h"
#include "foundation/ipaddress.h"
#include "foundation/log.h"
#include "foundation/taskletmanager.h"
#include "monitoring/corvalinsnmpserver.h"
#include "monitoring/healthservices.h"
#include "monitoring/interfacestatssource.h"
#include "monitoring/manualupdatesystem.h"
#include "monitoring/portsnmprows.h"
#include "monitoring/privatemib.h"
#include "monitoring/snmpagentswitch.h"
#include "monitoring/statisticsfeedjob.h"
#include "monitoring/trafficaccountingthread.h"
#include "monitoring/trafficaccountingtools.h"
#include "monitoring/tunnelsnmpserving.h"
#include "monitoring/tunnelstatisticsfeed.h"
#include "monitoring/tunnelstatswriter.h"
#include "monitoring/updatepackagesignature.h"
#include "monitoring/updates.h"
#include "monitoring/updatesworker.h"
#include "monitoring/vpntrafficaccounting.h"
#include "routingcore/routeregistry.h"
#include "tunnels/tunnel.h"
#include "tunnels/tunnelsnmprows.h"

namespace corvalin
{

namespace
{

// The agent listens on the VPN side: the tunnel device's address.
constexpr const char* AgentInterface = "tun0";

// The router row's name column follows the logging settings' router name
// while the row lives.
class TRouterNameColumn
{
public:
  // The hook keeps a reference to Information, so this object must be destroyed before the row is.
  TRouterNameColumn(TRouterLoggingSettings& Settings, TvpnRouterInformation& Information)
      : FSettings(Settings)
  {
    FSettings.SetRouterNameHook([&Information](const std::string& Name)
                                { Information.SetStringColumn(1, Name); });
  }
  // An empty function takes the hook away, so a later name change no longer reaches the row.
  ~TRouterNameColumn() { FSettings.SetRouterNameHook({}); }
  // A copy's destructor would clear the hook while the first object still needs it.
  TRouterNameColumn(const TRouterNameColumn&) = delete;
  TRouterNameColumn& operator=(const TRouterNameColumn&) = delete;

private:
  TRouterLoggingSettings& FSettings;
};

// The router services' start, where the tunnel list and the statistics
// writer both exist: the feed becomes a scheduled job.
void AssignStatisticsFeed(TServiceContext& Context)
{
  TRouterScheduledTasks* Tasks = Context.Services.Find<TRouterScheduledTasks>();
  TTunnelStatsOutputV2Writer* Writer = Context.Services.Find<TTunnelStatsOutputV2Writer>();
  TTunnelList* Tunnels = Context.Services.Find<TTunnelList>();
  // The job needs all three services; with one absent, no statistics job is assigned.
  if (!Tasks || !Writer || !Tunnels)
    return;
  // The job's runs never overlap: the job's memory is its own.
  auto& Job = Context.Lifetime.Make<TStatisticsFeedJob>(*Writer, *Tunnels);
  // The lambda refers to Job, which is why Job is made first and has to outlive the assignment.
  Context.Lifetime.Make<TRouterJobAssignment>(*Tasks, rjTunnelStatistics, [&Job] { Job.Run(); });
}

void RegisterRouterInformation(TServiceContext& Context, TCorvalinSNMPServer& Agent)
{
  const TDeviceIdentity& Identity = DeviceIdentity();
  TvpnRouterInformation& Information = Context.Lifetime.Make<TvpnRouterInformation>(Agent);
  Information.SetStringColumn(2, Identity.Serial);
  Information.SetStringColumn(3, Identity.ProductCode);
  // Both versions share one column, so firmware 2.1 with program 3.4 reads "2.1/3.4".
  Information.SetStringColumn(4, Identity.FirmwareVersion + "/" + Identity.ProgramVersion);
  Information.SetIntegerColumn(5, 1);
  // Without logging settings nothing here writes column 1, the router name.
  if (TRouterLoggingSettings* Logging = Context.Services.Find<TRouterLoggingSettings>())
    Context.Lifetime.Make<TRouterNameColumn>(*Logging, Information);
  Context.Services.Provide(Information);
  // Filled by the health monitor; the temperatures read -1 until measured.
  TvpnRouterHealthInformation& Health = Context.Lifetime.Make<TvpnRouterHealthInformation>(Agent);
  // Columns 3 and 4 are the ones TRouterHealth::PublishRow overwrites with the board and CPU
  // temperatures; the numbers must match in both places.
  Health.SetIntegerColumn(3, -1);
  Health.SetIntegerColumn(4, -1);
  Context.Services.Provide(Health);
}

using TTrafficAccountingPublication = TChildPublication<TVPNTrafficAccounting, TConfigurableObject>;

} // namespace

// Only stores functions in the slots; the objects are made when the start-up calls them. The
// functions take everything from the Context they are given, apart from the HTTP slot, which also
// carries its predecessor.
void InstallMonitoringServices(TServiceSlots& Slots)
{
  InstallHealthServices(Slots);
  Slots.CreateSNMPAgent = [](TServiceContext& Context)
  {
    // Made with address 0; the listening address follows in BindSNMPAgent.
    TCorvalinSNMPServer& Agent = Context.Lifetime.Make<TCorvalinSNMPServer>(
        0, TSNMPServerThread::DefaultPort, TSNMPServerThread::DefaultTrapPort, "public");
    Agent.SetSysDescr("Corvalin VPN Router");
    Agent.SetSysObjectID(CorvalinEnterpriseOID());
    Context.Services.Provide(Agent);
    // What the SNMP settings switch; they are made right after the agent.
    ISNMPAgentControl& Control = Context.Lifetime.Make<TSNMPAgentControl>(Agent);
    Context.Services.Provide(Control);
  };
  Slots.RegisterSNMPObjects = [](TServiceContext& Context)
  {
    TCorvalinSNMPServer* Agent = Context.Services.Find<TCorvalinSNMPServer>();
    if (!Agent)
      return;
    // Has to come before LinkHealthRow, since it creates and provides the health row.
    RegisterRouterInformation(Context, *Agent);
    LinkHealthRow(Context);
    // The ports' octets and packets are those of their traffic counters, so
    // a user's reset shows in the agent too.
    TPortFacts LANFacts = TPortFacts::System();
    // With LAN settings the system's facts are combined with their counter; without them the row
    // shows the plain system facts.
    if (const TRouterLANSettings* LAN = Context.Services.Find<TRouterLANSettings>())
      LANFacts = TPortFacts::WithCounter(std::move(LANFacts), *LAN->GetTrafficCounter());
    Context.Lifetime.Make<TPortSNMPRows>(*Agent, 1, "eth0", "LAN Interface", std::move(LANFacts));
    // The LAN row exists whenever there is an agent, the WAN row only with a WAN interface. The
    // lambda keeps the bare WAN pointer, so that interface must outlive the row.
    if (TRouterWANInterface* WAN = Context.Services.Find<TRouterWANInterface>())
      Context.Lifetime.Make<TPortSNMPRows>(
          *Agent, 2, "eth1", "WAN/VPN Interface",
          TPortFacts::WithCounter(TPortFacts::System(), *WAN->GetTrafficCounter()),
          [WAN] { return WAN->IsActive(); });
    if (const TTunnelSNMPTable* Table = Context.Services.Find<TTunnelSNMPTable>())
      Context.Lifetime.Make<TTunnelSNMPServing>(*Agent, *Table);
    // Called after the router, port and tunnel rows above have been made.
    Agent->RegisterStaticObjects();
  };
  Slots.StartSNMPAgent = [](TServiceContext& Context)
  {
    if (TCorvalinSNMPServer* Agent = Context.Services.Find<TCorvalinSNMPServer>())
      Agent->Start();
  };
  Slots.BindSNMPAgent = [](TServiceContext& Context)
  {
    TCorvalinSNMPServer* Agent = Context.Services.Find<TCorvalinSNMPServer>();
    if (!Agent)
      return;
    // The address is read once, when this slot runs, so tun0 needs its address by then for the
    // agent to listen on it.
    const uint32_t Address = StrToIPv4Value(GetInterfaceIPv4Str(AgentInterface));
    // Without a tunnel address the agent stays closed.
    Agent->SetListenAddress(Address, TSNMPServerThread::DefaultPort, TSNMPServerThread::DefaultTrapPort);
  };
  Slots.CreateFirmwareUpdates = [](TServiceContext& Context)
  {
    TRouterUpdates& Updates = Context.Lifetime.Make<TRouterUpdates>();
    Context.Services.Provide(Updates);
    // What the manual firmware upload tools of the web UI hand packages to.
    auto& Manual =
        Context.Lifetime.Make<TManualUpdateSystem>(Updates, &Context.Services, DefaultUpdateKeysFile());
    // The cast offers the object under its interface, so users of IFirmwareUpdateSystem do not
    // depend on the manual update class.
    Context.Services.Provide(static_cast<IFirmwareUpdateSystem&>(Manual));
    if (TRouterLoggingSettings* Logging = Context.Services.Find<TRouterLoggingSettings>())
      Context.Lifetime.Make<TLoggingSettingsChild>(*Logging, &TRouterLoggingSettings::SetFirmwareUpdates,
                                                   Updates);
    // Exactly one driver is chosen: the scheduled job steps the updates when the scheduler exists,
    // otherwise a worker job on the tasklet manager is made. Updates is captured by reference and
    // must outlive the assignment.
    if (TRouterScheduledTasks* Tasks = Context.Services.Find<TRouterScheduledTasks>())
      Context.Lifetime.Make<TRouterJobAssignment>(*Tasks, rjFirmwareUpdates, [&Updates] { Updates.Step(); });
    else
      Context.Lifetime.Make<TUpdatesWorkerJob>(Updates, GetTaskletManager());
  };
  Slots.CreateStatisticsWriter = [](TServiceContext& Context)
  {
    TTunnelStatsOutputV2Writer& Writer = Context.Lifetime.Make<TTunnelStatsOutputV2Writer>();
    // Provided twice: as the concrete writer, which the feed job and the web statistics source
    // look up, and below as the stream interface.
    Context.Services.Provide(Writer);
    // What the tunnels and channels post through.
    Context.Services.Provide(static_cast<ITunnelStatisticsStream&>(Writer));
    // Started only after both registrations.
    Writer.Start();
  };
  Slots.CreateTrafficAccounting = [](TServiceContext& Context)
  {
    // The data plane counts into the tunnels' totals; without tunnels the
    // accounting keeps totals of its own.
    TTargetTrafficTotals* Totals = Context.Services.Find<TTargetTrafficTotals>();
    // The substitute is provided as well, so a later lookup finds the same totals that the
    // accounting uses.
    if (!Totals)
    {
      Totals = &Context.Lifetime.Make<TTargetTrafficTotals>();
      Context.Services.Provide(*Totals);
    }
    TRouteRegistry* Registry = Context.Services.Find<TRouteRegistry>();
    TTrafficAccounting::TTargetNamer Namer;
    // Without a registry the namer stays an empty function. Otherwise it holds the bare registry
    // pointer, so the registry must live as long as the accounting can ask for names.
    if (Registry)
      Namer = [Registry](int32_t Target) { return Registry->GetTargetName(Target); };
    TVPNTrafficAccounting& Accounting =
        Context.Lifetime.Make<TVPNTrafficAccounting>(*Totals, std::move(Namer));
    Context.Services.Provide(Accounting);
    // Hangs the accounting into the configuration tree through the master object's setter.
    Context.Lifetime.Make<TTrafficAccountingPublication>(Context.Master, Accounting,
                                                         &TMasterConfigObject::SetTrafficAccounting);
    // The thread is only created here; StartTrafficAccounting finds it and starts it.
    Context.Services.Provide(Context.Lifetime.Make<TVPNTrafficAccountingThread>(Accounting));
  };
  Slots.StartTrafficAccounting = [](TServiceContext& Context)
  {
    if (auto* Thread = Context.Services.Find<TVPNTrafficAccountingThread>())
      Thread->Start();
    // Left until this slot because the feed needs the tunnel list, the scheduler and the writer to
    // have been provided. It does not depend on the accounting thread and is tried without one
    // too.
    AssignStatisticsFeed(Context);
    InstallTrafficAccountingTools(Context);
  };
  // The statistics stream behind the web module "interfacestats", provided
  // before the modules are registered.
  Slots.RegisterRouterHTTPModules =
      [Previous = std::move(Slots.RegisterRouterHTTPModules)](TServiceContext& Context)
  {
    // A missing route registry does not prevent the source: the null pointer is passed on to it.
    if (auto* Writer = Context.Services.Find<TTunnelStatsOutputV2Writer>())
      Context.Services.Provide(
          static_cast<TStatsMonitorSource&>(Context.Lifetime.Make<TWriterStatsMonitorSource>(
              *Writer, Context.Services.Find<TRouteRegistry>())));
    // The function that was in the slot before is kept and runs last, so the modules it registers
    // can already find the source. The slot may have been empty, hence the test.
    if (Previous)
      Previous(Context);
  };
}

} // namespace corvalin
