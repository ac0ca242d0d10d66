// The channel supervision of every tunnel on the tasklet scheduler, every
// 500 ms (TTunnelSupervision: channels that must not stay up are shut down,
// disconnected ones connected on the node side, backups kept at the
// configured minimum), with the connection attempts' threads it starts
// tracked until they end. ConnectDisconnectedChannels is the plain connect
// walk: each enabled channel of an enabled node tunnel ("master" off) that is
// disconnected gets an attempt. A walk is skipped while the tunnel list or a
// channel list is busy; the next one comes soon.
#pragma once

#include "foundation/vthreadtracker.h"
#include "tunnels/tunnelsupervision.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace corvalin
{

class TCustomTunnelList;
class TRouterJobAssignment;
class TRouterScheduledTasks;
class TVPNClientSettings;
struct THandshakeEnvironment;

class TChannelConnector
{
public:
  static constexpr int32_t IntervalMs = 500;

  // Tracks the attempts' threads through Environment from now on.
  TChannelConnector(TCustomTunnelList& Tunnels, THandshakeEnvironment& Environment);
  // Leaves the tasklet manager first, then stops the attempts still running
  // and waits for them: they work on the tunnels, which go after this.
  ~TChannelConnector();
  TChannelConnector(const TChannelConnector&) = delete;
  TChannelConnector& operator=(const TChannelConnector&) = delete;

  // Starts the periodic supervision: as the router's scheduled jobs
  // (tunnels every 500 ms, VPN client accounts every 1000 ms) when given,
  // else as one walk of both on the process's tasklet manager.
  void Start(TRouterScheduledTasks* Tasks = nullptr);
  // The daemon's stop: no walk starts another attempt, and the attempts
  // under way are told to end (a name lookup or a handshake gives up at its
  // next check) without waiting for them; the destructor still waits.
  void Stop();
  // One walk; the number of attempts started.
  int32_t ConnectDisconnectedChannels();
  // The periodic supervision run: CheckTunnels, then CheckVPNClients.
  void Run();
  void CheckTunnels();
  void CheckVPNClients();
  // The VPN client accounts are supervised with the tunnels (none: only
  // the tunnels).
  void SetClientSettings(TVPNClientSettings* Settings)
  {
    FClients.store(Settings, std::memory_order_release);
  }
  TTunnelSupervision& Supervision() { return FSupervision; }

private:
  void LeaveTaskletManager();

  TCustomTunnelList& FTunnels;
  std::atomic<TVPNClientSettings*> FClients{nullptr};
  THandshakeEnvironment& FEnvironment;
  TVThreadTracker FThreads;
  TTunnelSupervision FSupervision;
  bool FStarted = false;
  std::unique_ptr<TRouterJobAssignment> FTunnelJob;
  std::unique_ptr<TRouterJobAssignment> FClientJob;
};

} // namespace corvalin
