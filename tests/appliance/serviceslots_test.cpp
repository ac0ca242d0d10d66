/*
 * Tests how the server runs the steps that other subsystems plug into its service slots: their
 * order, the log lines around them, and what happens when a slot is empty or its check fails. A
 * test fills Slots first, since creating the server hands them over, then takes the server through
 * start and stop with StartFully and StopFully. Steps write to the same captured log as the
 * server, so one list of messages shows how both interleave. Other tests use counters and small
 * objects to follow polling, ownership and repeated calls.
 */
#include "appliance/corvalincloudserver.h"
#include "appliance/serviceslots.h"
#include "foundation/log.h"
#include "tests/appliance/serverfixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace corvalin::test
{

namespace
{

// A name paired with a pointer to member lets one loop fill slots that are separate fields of
// TServiceSlots. Checks need a table of their own because their slots have another type, one that
// returns a bool.
struct TStepSlot
{
  const char* Name;
  TServiceStep TServiceSlots::*Slot;
};
struct TCheckSlot
{
  const char* Name;
  TServiceCheck TServiceSlots::*Slot;
};

// The order here has no effect on the order of the run: RegisterSNMPObjects stands before
// StartLANSetup, yet runs after it. A step missing here would stay empty and log nothing.
// CreateHTTPModule is filled separately, as it takes a module bit besides the context.
const TStepSlot StepSlots[] = {
    {"CreateSNMPAgent", &TServiceSlots::CreateSNMPAgent},
    {"CreateHealthThread", &TServiceSlots::CreateHealthThread},
    {"Heartbeat", &TServiceSlots::Heartbeat},
    {"CreateStatisticsWriter", &TServiceSlots::CreateStatisticsWriter},
    {"CreateInterfaceStatsModule", &TServiceSlots::CreateInterfaceStatsModule},
    {"CreateVPNCertificates", &TServiceSlots::CreateVPNCertificates},
    {"CreateTunnelListener", &TServiceSlots::CreateTunnelListener},
    {"CreateRoutingSettings", &TServiceSlots::CreateRoutingSettings},
    {"CreateTunnelList", &TServiceSlots::CreateTunnelList},
    {"CreateARPResolver", &TServiceSlots::CreateARPResolver},
    {"CreateRouteResolver", &TServiceSlots::CreateRouteResolver},
    {"CreateVPNClientSettings", &TServiceSlots::CreateVPNClientSettings},
    {"CreateTrafficAccounting", &TServiceSlots::CreateTrafficAccounting},
    {"CreateQoSTemplates", &TServiceSlots::CreateQoSTemplates},
    {"CreateCLISocketListener", &TServiceSlots::CreateCLISocketListener},
    {"CreateSessionList", &TServiceSlots::CreateSessionList},
    {"CreateFileCaches", &TServiceSlots::CreateFileCaches},
    {"CreateHTTPListener", &TServiceSlots::CreateHTTPListener},
    {"CreateSSHCLIListener", &TServiceSlots::CreateSSHCLIListener},
    {"CreateRouterHTTPModules", &TServiceSlots::CreateRouterHTTPModules},
    {"RegisterRouterHTTPModules", &TServiceSlots::RegisterRouterHTTPModules},
    {"CreateRoutingCore", &TServiceSlots::CreateRoutingCore},
    {"ApplyQoSDefaults", &TServiceSlots::ApplyQoSDefaults},
    {"CreateTunDevices", &TServiceSlots::CreateTunDevices},
    {"RegisterSNMPObjects", &TServiceSlots::RegisterSNMPObjects},
    {"StartLANSetup", &TServiceSlots::StartLANSetup},
    {"StartSNMPAgent", &TServiceSlots::StartSNMPAgent},
    {"StartDynamicRouting", &TServiceSlots::StartDynamicRouting},
    {"StartTrafficAccounting", &TServiceSlots::StartTrafficAccounting},
    {"UpdateSSHHostKey", &TServiceSlots::UpdateSSHHostKey},
    {"StartRoutingCore", &TServiceSlots::StartRoutingCore},
    {"StartHealthSupervision", &TServiceSlots::StartHealthSupervision},
    {"StartTunnelListener", &TServiceSlots::StartTunnelListener},
    {"StartHTTPListener", &TServiceSlots::StartHTTPListener},
    {"BindCLIListener", &TServiceSlots::BindCLIListener},
    {"BindHTTPListener", &TServiceSlots::BindHTTPListener},
    {"BindSNMPAgent", &TServiceSlots::BindSNMPAgent},
    {"ShutdownTunnelListener", &TServiceSlots::ShutdownTunnelListener},
    {"DisconnectTunnels", &TServiceSlots::DisconnectTunnels},
    {"StopScheduledJobs", &TServiceSlots::StopScheduledJobs},
    {"FreeACLProcessor", &TServiceSlots::FreeACLProcessor},
    {"FreeTunnelSessionPool", &TServiceSlots::FreeTunnelSessionPool},
};
const TCheckSlot CheckSlots[] = {
    {"LoadCABundle", &TServiceSlots::LoadCABundle},
    {"AllTunnelsDisconnected", &TServiceSlots::AllTunnelsDisconnected},
};

// Each step logs its name, so steps and the server's own lines land in one
// ordered list.
TServiceSlots EverySlotLogging()
{
  TServiceSlots Slots;
  // Member access binds tighter than the pointer-to-member operator, so this picks the slot of
  // Slots that Step.Slot points to. The name is captured as a std::string, which the concatenation
  // in the body needs.
  for (const TStepSlot& Step : StepSlots)
    Slots.*Step.Slot = [Name = std::string(Step.Name)](TServiceContext&) { Log(lsDebug, "step " + Name); };
  for (const TCheckSlot& Check : CheckSlots)
    Slots.*Check.Slot = [Name = std::string(Check.Name)](TServiceContext&)
    {
      Log(lsDebug, "step " + Name);
      // Returning true lets the CA bundle count as loaded and ends the wait for the tunnels at its
      // first poll.
      return true;
    };
  Slots.CreateHTTPModule = [](TServiceContext&, uint16_t Bit)
  { Log(lsDebug, "step CreateHTTPModule " + std::to_string(Bit)); };
  return Slots;
}

// The lines that claim a service of a later subsystem.
const std::vector<std::string> ClaimLines = {"Starting ARP resolver thread",
                                             "Starting route resolver thread",
                                             "Loading HTTPS CA certificates",
                                             "Caching webspace",
                                             "Creating HTTP/HTTPS servers",
                                             "Starting CLI server",
                                             "Creating router HTTP/HTTPS server modules",
                                             "Registering router HTTP/HTTPS server modules",
                                             "Starting SNMP service",
                                             "Starting HTTP/HTTPS servers",
                                             "Shutting down tunnel listener",
                                             "Tunnel listener is shut down",
                                             "Disconnecting running tunnels",
                                             "All tunnels are disconnected",
                                             "Stopping scheduled Tasks",
                                             "Stopped scheduled Tasks",
                                             "Freeing ACL processor",
                                             "Freeing Tunnel SSL Session Pool"};

bool IsClaim(const std::string& Message)
{
  // Only a whole message matches; a line that merely contains one of these texts is not counted as
  // a claim.
  return std::find(ClaimLines.begin(), ClaimLines.end(), Message) != ClaimLines.end();
}

class ServiceSlots : public TServerTest
{
protected:
  // Follows the server's start order, from configuration through HTTP and router services to the
  // listeners. Slots must be filled before this is called, because Create passes them to the
  // server's constructor.
  void StartFully()
  {
    Create();
    Server->CreateConfiguration();
    Server->Bootstrap();
    ASSERT_TRUE(Server->StartServices(hmAll, false));
    Server->StartRouterServices();
    ASSERT_TRUE(Server->BindListeners());
  }
  void StopFully()
  {
    // With these arguments Run returns instead of blocking, so the stop can follow on the same
    // thread. The server object itself stays, and tests can still question it after its services
    // are destroyed.
    Server->Run(false, false);
    Server->Stop();
    Server->DestroyServices();
  }
  // Steps (but the heartbeats) and claim lines, in the order they came.
  std::vector<std::string> StepsAndClaims() const
  {
    std::vector<std::string> Result;
    // Heartbeats are left out because they recur throughout the start and would bury the order of
    // the other steps.
    for (const std::string& Message : Log.Messages())
      if ((Message.starts_with("step ") && Message != "step Heartbeat") || IsClaim(Message))
        Result.push_back(Message);
    return Result;
  }
};

} // namespace

TEST_F(ServiceSlots, EveryStepRunsOnceInItsPlaceWithItsLines)
{
  Slots = EverySlotLogging();
  StartFully();
  StopFully();
  // Compared as a whole, so a step that is missing, runs twice or moves fails the test. The claim
  // lines are part of the list: most announce the step after them, while lines such as the one for
  // the shut down tunnel listener must come only after theirs.
  const std::vector<std::string> Expected = {
      // Configuration and bootstrap.
      "step CreateSNMPAgent", "step CreateHealthThread", "step CreateStatisticsWriter",
      "step CreateInterfaceStatsModule", "step CreateVPNCertificates", "step CreateTunnelListener",
      "step CreateRoutingSettings", "step CreateTunnelList", "Starting ARP resolver thread",
      "step CreateARPResolver", "Starting route resolver thread", "step CreateRouteResolver",
      "step CreateVPNClientSettings", "step CreateTrafficAccounting", "step CreateQoSTemplates",
      "step CreateCLISocketListener",
      // HTTP services, the modules in the creators' order.
      "Loading HTTPS CA certificates", "step LoadCABundle", "step CreateSessionList", "step CreateFileCaches",
      "Caching webspace", "Creating HTTP/HTTPS servers", "step CreateHTTPListener", "step CreateHTTPModule 2",
      "step CreateHTTPModule 4", "step CreateHTTPModule 64", "step CreateHTTPModule 128",
      "step CreateHTTPModule 8", "step CreateHTTPModule 16", "step CreateHTTPModule 32",
      "step CreateHTTPModule 512", "Starting CLI server", "step CreateSSHCLIListener",
      // Router services.
      "Creating router HTTP/HTTPS server modules", "step CreateRouterHTTPModules",
      "Registering router HTTP/HTTPS server modules", "step RegisterRouterHTTPModules",
      "step CreateRoutingCore", "step ApplyQoSDefaults", "step CreateTunDevices", "step StartLANSetup",
      "step RegisterSNMPObjects", "Starting SNMP service", "step StartSNMPAgent", "step StartDynamicRouting",
      "step StartTrafficAccounting", "step UpdateSSHHostKey", "step StartRoutingCore",
      "step StartHealthSupervision", "step StartTunnelListener", "Starting HTTP/HTTPS servers",
      "step StartHTTPListener",
      // Listeners.
      "step BindCLIListener", "step BindHTTPListener", "step BindSNMPAgent",
      // Stop.
      "Shutting down tunnel listener", "step ShutdownTunnelListener", "Tunnel listener is shut down",
      "Disconnecting running tunnels", "step DisconnectTunnels", "step AllTunnelsDisconnected",
      "All tunnels are disconnected", "Stopping scheduled Tasks", "step StopScheduledJobs",
      "Stopped scheduled Tasks", "Freeing ACL processor", "step FreeACLProcessor",
      "Freeing Tunnel SSL Session Pool", "step FreeTunnelSessionPool"};
  EXPECT_EQ(StepsAndClaims(), Expected);
  const std::vector<std::string> Messages = Log.Messages();
  // A lower bound, so that adding a heartbeat somewhere in the start doesn't break the test.
  EXPECT_GE(std::count(Messages.begin(), Messages.end(), "step Heartbeat"), 10);
  // The steps between the server's own lines.
  const auto Ready = std::find(Messages.begin(), Messages.end(), "Init done, System ready for requests.");
  // Both searches stop at the ready line, so a result equal to Ready means the step did not come
  // before it. The tunnel listener must start before the server reports ready, the HTTP listener
  // only after. Should the ready line be absent, Ready is the end of the list and the second check
  // fails, because the search then finds the HTTP step.
  EXPECT_NE(std::find(Messages.begin(), Ready, "step StartTunnelListener"), Ready);
  EXPECT_EQ(std::find(Messages.begin(), Ready, "step StartHTTPListener"), Ready);
}

// With no slot filled, start and stop must still go through, without announcing a service that
// nobody provides. The lines checked at the end belong to work the server does itself and so must
// appear even now.
TEST_F(ServiceSlots, EmptySlotsClaimNoService)
{
  StartFully();
  StopFully();
  EXPECT_EQ(StepsAndClaims(), std::vector<std::string>{});
  // What does run still says so.
  for (const char* Line :
       {"Corvalin starting up", "Creating DNS Resolver", "Creating HTTP/HTTPS server modules",
        "Starting Resolver", "Init done, System ready for requests.", "Shutting down Corvalin services",
        "All services are shut down"})
    EXPECT_TRUE(Log.Contains(Line)) << Line;
}

TEST_F(ServiceSlots, AFailedCABundleIsCritical)
{
  // A lambda that does nothing still fills its slot, which is not the same to the server as an
  // empty one.
  Slots.CreateHTTPListener = [](TServiceContext&) {};
  Slots.LoadCABundle = [](TServiceContext&) { return false; };
  Create();
  // The start must succeed although the bundle failed: the failure is reported at critical
  // severity but does not stop the services.
  ASSERT_TRUE(Server->StartServices(hmAll, false));
  const auto Entries = Log.Entries();
  // Entries pair severity with text, so the right message at a lower severity would not match.
  EXPECT_NE(std::find(Entries.begin(), Entries.end(),
                      std::make_pair(lsCritical, std::string("Failed to load CA Bundle"))),
            Entries.end());
}

TEST_F(ServiceSlots, TunnelsThatStayArePolledWithTheProcessSleep)
{
  int Polls = 0;
  Slots.DisconnectTunnels = [](TServiceContext&) {};
  // Answers false, false and then true, so the stop has to ask three times. That gives two lines
  // saying tunnels are still active, but three sleeps of 1000, as a pause also goes with the poll
  // that succeeds.
  Slots.AllTunnelsDisconnected = [&](TServiceContext&) { return ++Polls == 3; };
  StartFully();
  // Clearing the log here confines the counts below to the stop.
  Log.Clear();
  // The start pauses too (the LAN interface's restart): only the stop's count.
  const size_t StartSleeps = Process.Sleeps().size();
  StopFully();
  EXPECT_EQ(Polls, 3);
  const std::vector<uint32_t> Sleeps = Process.Sleeps();
  // Skips the pauses recorded during the start. If the start slept twice, for example, the
  // comparison begins at the third entry.
  EXPECT_EQ(std::vector<uint32_t>(Sleeps.begin() + std::ptrdiff_t(StartSleeps), Sleeps.end()),
            (std::vector<uint32_t>{1000, 1000, 1000}));
  const std::vector<std::string> Messages = Log.Messages();
  EXPECT_EQ(std::count(Messages.begin(), Messages.end(), "Tunnels are still active"), 2);
  EXPECT_TRUE(Log.Contains("All tunnels are disconnected"));
  // Each claim depends on its own slot: the disconnect lines appear because that slot is filled,
  // while the listener's line stays away.
  EXPECT_FALSE(Log.Contains("Shutting down tunnel listener")) << "its slot is empty";
}

// A step's objects go with the lifetime manager, newest first, and later
// steps find earlier ones' services through the context.
TEST_F(ServiceSlots, StepsAdoptTheirObjectsAndFindEachOther)
{
  // These two stand in for real services. Their destructors write to Freed, which makes the order
  // of destruction visible, and the core's reference to the list gives that order a reason.
  struct TTunnelList
  {
    explicit TTunnelList(std::vector<std::string>& Freed) : Freed(Freed) {}
    ~TTunnelList() { Freed.push_back("tunnel list"); }
    std::vector<std::string>& Freed;
  };
  struct TRoutingCore
  {
    TRoutingCore(TTunnelList& Tunnels, std::vector<std::string>& Freed) : Tunnels(Tunnels), Freed(Freed) {}
    ~TRoutingCore() { Freed.push_back("routing core"); }
    TTunnelList& Tunnels;
    std::vector<std::string>& Freed;
  };
  // The steps and the destructors reach these locals by reference, so the services have to be
  // destroyed by StopFully before the test returns.
  std::vector<std::string> Freed;
  TRoutingCore* Core = nullptr;
  Slots.CreateTunnelList = [&](TServiceContext& Context)
  { Context.Services.Provide(Context.Lifetime.Make<TTunnelList>(Freed)); };
  Slots.CreateRoutingCore = [&](TServiceContext& Context)
  {
    // Server is already set here, because the step runs from StartFully, after Create has stored
    // the new server.
    EXPECT_EQ(&Context.Server, Server.get());
    EXPECT_EQ(Context.Configurator, Server->Configurator());
    EXPECT_EQ(Context.Master, Server->MasterConfigObject());
    Core = &Context.Lifetime.Make<TRoutingCore>(Context.Services.Need<TTunnelList>(), Freed);
    // Owning an object does not publish it: the core was made but not provided, so asking for it
    // throws. Find, used further down, reports a missing service with a null pointer instead.
    EXPECT_THROW(Context.Services.Need<TRoutingCore>(), std::logic_error) << "never provided";
  };
  StartFully();
  ASSERT_NE(Core, nullptr);
  // Core may be read only up to here, as StopFully destroys the object it points to.
  EXPECT_EQ(Server->Services().Find<TTunnelList>(), &Core->Tunnels);
  StopFully();
  // The core was made last and goes first, so its reference to the tunnel list stays valid through
  // its own destructor.
  EXPECT_EQ(Freed, (std::vector<std::string>{"routing core", "tunnel list"}));
  // After the stop the registry must have dropped its entry; a pointer still found here would lead
  // to a destroyed list.
  EXPECT_EQ(Server->Services().Find<TTunnelList>(), nullptr) << "the registry outlived its objects";
}

TEST_F(ServiceSlots, CreateOnceStepsRunOnce)
{
  int SNMP = 0;
  int Health = 0;
  int ARP = 0;
  Slots.CreateSNMPAgent = [&](TServiceContext&) { ++SNMP; };
  Slots.CreateHealthThread = [&](TServiceContext&) { ++Health; };
  Slots.CreateARPResolver = [&](TServiceContext&) { ++ARP; };
  Create();
  Server->CreateConfiguration();
  // The second round repeats all three calls. A count of one proves the repeat did nothing,
  // whether the step first ran here or already during CreateConfiguration.
  for (int Round = 0; Round < 2; ++Round)
  {
    Server->CreateHealthThread();
    Server->CreateSNMPServer();
    Server->CreateResolvers();
  }
  EXPECT_EQ(SNMP, 1);
  EXPECT_EQ(Health, 1);
  EXPECT_EQ(ARP, 1);
}

} // namespace corvalin::test
