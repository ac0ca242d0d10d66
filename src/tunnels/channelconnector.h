// The node side's start of channel connections: every 500 ms each enabled
// channel of an enabled tunnel whose hub is the other side ("master" off)
// that is disconnected gets a connection attempt. A walk is skipped while
// the tunnel list or a channel list is busy; the next one comes soon.
#pragma once

#include "foundation/vthreadtracker.h"

#include <cstdint>

namespace corvalin
{

class TCustomTunnelList;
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

  // Registers the periodic walk with the process's tasklet manager.
  void Start();
  // The daemon's stop: no walk starts another attempt, and the attempts
  // under way are told to end (a name lookup or a handshake gives up at its
  // next check) without waiting for them; the destructor still waits.
  void Stop();
  // One walk; the number of attempts started.
  int32_t ConnectDisconnectedChannels();
  void Run() { ConnectDisconnectedChannels(); }

private:
  void LeaveTaskletManager();

  TCustomTunnelList& FTunnels;
  THandshakeEnvironment& FEnvironment;
  TVThreadTracker FThreads;
  bool FStarted = false;
};

} // namespace corvalin
