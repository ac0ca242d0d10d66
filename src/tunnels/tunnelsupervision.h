// The periodic supervisor of every tunnel's channels, on the tasklet
// scheduler every 500 ms. One run over a tunnel:
//
//   channel state        condition (first that applies)          action
//   connected, ping      disabled                                 disconnect
//   test, too slow,      latency >= 2 x MaxLatency, less the      shut down
//                        routing core's own lag in the sample
//   stalled              no activity for 30 ticks (RapidReconnects)
//                        or 50 ticks                              shut down
//                        tunnel disabled                          disconnect
//   connecting           -                                        counted
//   error                -                                        disconnect
//   disconnected         eligible, not a backup, past the pause   connect
//                        after its last connection ended
//                        (reconnectspread.h)
//   disconnecting        -                                        (routing core closes it)
//
//   then: too few connected + connecting channels or too little backup score
//   -> backup channels connected until enough; still short of connected
//   channels 600 ticks after the minimum was last met -> every eligible
//   backup connected; more connected channels than needed -> backups beyond
//   the score disconnected; the tunnel is connected while one channel is.
//
// "Disconnect" and "shut down" both end in ResetMeasurements (csDisconnecting);
// the routing core drops the connection at its next tick and closes the
// socket with a reset later. Eligible to connect: tunnel enabled, the WAN
// interface there and active, not the hub side, channel enabled, a host name
// on the channel or the tunnel. A busy channel list skips the run.
#pragma once

#include "foundation/randomgenerator.h"

#include <cstdint>
#include <functional>

namespace corvalin
{

class TCustomTunnel;
class TCustomTunnelList;
class TTunnelChannel;

struct TTunnelSupervisionOptions
{
  // 100-ms ticks; the process's tick count when empty.
  std::function<uint32_t()> Tick;
  // The WAN interface the node's channels leave through exists and is
  // active; never when empty.
  std::function<bool()> WANInterfaceActive;
  // Starts a connection attempt; TTunnelChannel::Connect when empty.
  std::function<void(TTunnelChannel&)> Connect;
  // The pauses before a reconnect; the process generator when null.
  const TRandomSource* Random = nullptr;
};

class TTunnelSupervision
{
public:
  static constexpr uint32_t RapidInactivityTicks = 30;
  static constexpr uint32_t InactivityTicks = 50;
  static constexpr uint32_t BackupShortageTicks = 600;

  explicit TTunnelSupervision(TTunnelSupervisionOptions Options);

  // One run over one tunnel.
  void CheckChannels(TCustomTunnel& Tunnel);
  // The walk of the tasklet: every tunnel's run, then its bandwidth totals;
  // skipped while the list is busy.
  void CheckTunnels(TCustomTunnelList& Tunnels);

private:
  struct TCounts
  {
    int32_t Connected = 0;
    int32_t Connecting = 0;
    // Channels past their handshake: ping test and connected states.
    int32_t InDataMode = 0;
    int32_t ConnectingBackups = 0;
    int64_t ConnectedScore = 0;
    int64_t ConnectingScore = 0;
  };

  uint32_t Now() const;
  bool Eligible(const TCustomTunnel& Tunnel, const TTunnelChannel& Channel) const;
  void Connect(TTunnelChannel& Channel);
  void CheckChannel(TCustomTunnel& Tunnel, TTunnelChannel& Channel, TCounts& Counts);
  void ConnectBackups(TCustomTunnel& Tunnel, TCounts& Counts);
  void ConnectExtraBackups(TCustomTunnel& Tunnel, TCounts& Counts);
  void DisconnectSurplusBackups(TCustomTunnel& Tunnel, TCounts& Counts);

  TTunnelSupervisionOptions FOptions;
};

// BackupScore x LinkStability / 100.
int64_t EffectiveBackupScore(const TTunnelChannel& Channel);

} // namespace corvalin
