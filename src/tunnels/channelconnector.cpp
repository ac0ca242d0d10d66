/*
 * Drives the periodic supervision of tunnels and VPN client accounts, and keeps track of the
 * connection threads that come out of it. The constructor wires the environment into the
 * supervision options and publishes the thread tracker through it. Start then registers either two
 * router jobs or one tasklet, both of which end in the two Check methods. Shutdown runs the other
 * way: the periodic runs go first, then the threads.
 */
#include "tunnels/channelconnector.h"

#include "tunnels/vpnclientsettings.h"

#include "appliance/routerscheduledtasks.h"
#include "foundation/log.h"
#include "foundation/taskletmanager.h"
#include "foundation/taskletmethod.h"
#include "tunnels/customtunnel.h"
#include "tunnels/handshakeenvironment.h"
#include "tunnels/tunnelchannel.h"

#include <exception>

namespace corvalin
{

namespace
{

// The lambdas hold Environment by reference, so it must outlive the supervision that receives
// these options.
TTunnelSupervisionOptions SupervisionOptions(THandshakeEnvironment& Environment)
{
  TTunnelSupervisionOptions options;
  options.Tick = [&Environment] { return Environment.Tick(); };
  // The node's channels leave through the hub WAN port: it must be there
  // and not down.
  options.WANInterfaceActive = [&Environment]
  {
    TSourceInterface source;
    // An unset SourceInterface callback, a failed query and a State of 0 all count as inactive.
    return Environment.SourceInterface && Environment.SourceInterface(source) && source.State != 0;
  };
  options.Connect = [&Environment](TTunnelChannel& Channel) { Channel.Connect(Environment); };
  options.Random = Environment.Random;
  return options;
}

} // namespace

TChannelConnector::TChannelConnector(TCustomTunnelList& Tunnels, THandshakeEnvironment& Environment)
    : FTunnels(Tunnels), FEnvironment(Environment), FSupervision(SupervisionOptions(Environment))
{
  FEnvironment.NodeThreads = &FThreads;
}

TChannelConnector::~TChannelConnector()
{
  // The order matters: with the periodic runs gone, no supervision walk can add a thread behind
  // the wait. The tracker pointer is cleared only after the wait, since threads still running may
  // need it.
  LeaveTaskletManager();
  FThreads.TerminateAndWaitAll();
  FEnvironment.NodeThreads = nullptr;
}

void TChannelConnector::Start(TRouterScheduledTasks* Tasks)
{
  // A repeated call is ignored until Stop has cleared FStarted, so the jobs or the tasklet are not
  // registered twice.
  if (FStarted)
    return;
  FStarted = true;
  if (Tasks)
  {
    FTunnelJob = std::make_unique<TRouterJobAssignment>(*Tasks, rjCheckTunnels, [this] { CheckTunnels(); });
    FClientJob =
        std::make_unique<TRouterJobAssignment>(*Tasks, rjCheckVPNClients, [this] { CheckVPNClients(); });
    return;
  }
  GetTaskletManager().AddTask(TaskletMethod<&TChannelConnector::Run>(this), IntervalMs, IntervalMs);
}

void TChannelConnector::Stop()
{
  LeaveTaskletManager();
  FThreads.TerminateAll();
}

void TChannelConnector::LeaveTaskletManager()
{
  // Makes the call repeatable: after Stop, the destructor passes through here without removing
  // anything a second time.
  if (!FStarted)
    return;
  // Waits for a walk under way, so that none starts an attempt after this.
  if (FTunnelJob || FClientJob)
  {
    // Which of the two registrations Start chose is read from the job pointers; they are set only
    // when it was given Tasks.
    FTunnelJob.reset();
    FClientJob.reset();
  }
  else
    GetTaskletManager().RemoveTask(TaskletMethod<&TChannelConnector::Run>(this));
  FStarted = false;
}

int32_t TChannelConnector::ConnectDisconnectedChannels()
{
  int32_t Started = 0;
  TTryIteration TunnelsLock(FTunnels);
  if (!TunnelsLock.Locked())
    return 0;
  try
  {
    for (TConfigurableCollectionItem* Item = TunnelsLock.First(); Item; Item = FTunnels.GetNext(Item))
    {
      auto* Tunnel = static_cast<TCustomTunnel*>(Item);
      if (!Tunnel->Getenabled() || Tunnel->Getmaster())
        continue;
      TTunnelChannelList& Channels = *Tunnel->GetTunnelChannelList();
      // A connect that throws must not leave the channel list locked.
      TTryIteration ChannelsLock(Channels);
      // A busy channel list skips just this tunnel, while a busy tunnel list above ends the whole
      // walk with 0.
      if (!ChannelsLock.Locked())
        continue;
      for (TConfigurableCollectionItem* ChannelItem = ChannelsLock.First(); ChannelItem;
           ChannelItem = Channels.GetNext(ChannelItem))
      {
        auto* Channel = static_cast<TTunnelChannel*>(ChannelItem);
        // Only csDisconnected qualifies, so a channel in any other state is not given another
        // attempt.
        if (!Channel->Getenabled() || Channel->GetStatus() != csDisconnected)
          continue;
        Log(lsInformational, Channel->LogPrefix() + "Channel is disconnected but enabled, connecting it");
        Channel->Connect(FEnvironment);
        ++Started;
      }
    }
  }
  catch (const std::exception& E)
  {
    // The try block surrounds the whole walk, so an exception ends it for the remaining tunnels
    // too. Attempts already counted are still returned.
    LogInternalException("AF324834FEE232EE", E);
  }
  return Started;
}

void TChannelConnector::Run()
{
  CheckTunnels();
  CheckVPNClients();
}

void TChannelConnector::CheckTunnels()
{
  FSupervision.CheckTunnels(FTunnels);
}

// The acquire load pairs with the release store in SetClientSettings, so a run on another thread
// sees what was written to the settings object before it was published. A null pointer skips the
// accounts.
void TChannelConnector::CheckVPNClients()
{
  // The accounts, then every segmented group's, in index order; a busy list
  // is skipped until the next run.
  if (TVPNClientSettings* Clients = FClients.load(std::memory_order_acquire))
    Clients->ForEachList([this](TClientTunnelList& List) { FSupervision.CheckTunnels(List); });
}

} // namespace corvalin
