// The node side's start of channel connections: every 500 ms each enabled
// channel of an enabled tunnel whose hub is the other side ("master" off)
// that is disconnected gets a connection attempt. A walk is skipped while
// the tunnel list or a channel list is busy; the next one comes soon.
#pragma once

#include <cstdint>

namespace corvalin
{

class TCustomTunnelList;
struct THandshakeEnvironment;

class TChannelConnector
{
public:
  static constexpr int32_t IntervalMs = 500;

  TChannelConnector(TCustomTunnelList& Tunnels, const THandshakeEnvironment& Environment);
  // Leaves the tasklet manager first.
  ~TChannelConnector();
  TChannelConnector(const TChannelConnector&) = delete;
  TChannelConnector& operator=(const TChannelConnector&) = delete;

  // Registers the periodic walk with the process's tasklet manager.
  void Start();
  // One walk; the number of attempts started.
  int32_t ConnectDisconnectedChannels();
  void Run() { ConnectDisconnectedChannels(); }

private:
  TCustomTunnelList& FTunnels;
  const THandshakeEnvironment& FEnvironment;
  bool FStarted = false;
};

} // namespace corvalin
