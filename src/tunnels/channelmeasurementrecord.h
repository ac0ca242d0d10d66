// What a channel measures while it runs, apart from what is configured: the
// channel (TTunnelChannel) owns one record and reaches it through its
// accessors, which keep the smoothers and the SNMP row in step. Nothing here
// is stored in the configuration file.
//
// Every field is an atomic written without a lock. The threads named below:
//   routing core  the routing core thread: channel side, join, supervision,
//                 ping test, control commands, flush; the bonding engine's
//                 group refresh and the autotuning algorithms
//   handshake     the channel's handshake thread (node: datamodesetup.cpp,
//                 channelauththread.cpp; hub: slavechannelauththread.cpp)
//   supervision   the tunnel supervision tasklet (tunnelsupervision.cpp)
//   readers       the statistics feed (tunnelstatisticsfeed.cpp), the SNMP
//                 row (channelsnmprow.cpp), the tunnel's sums and the
//                 property reads of the web and CLI (customtunnel.cpp,
//                 tunnel.cpp, tunnelchannel.cpp)
// A field without a list has one writer thread.
#pragma once

#include "tunnels/latencyestimate.h"

#include <atomic>
#include <cstdint>

namespace corvalin
{

struct TChannelMeasurements
{
  // Bandwidths in KBit/s, smoothed by their estimates.
  // Writers: routing core (supervision's per-second figures, ResetMeasurements
  // of a dropped channel), supervision (ResetMeasurements). Readers: routing
  // core (group refresh, supervision, autotuning, pacing), readers.
  std::atomic<uint32_t> CurrentBandwidthToWAN{0};
  std::atomic<int32_t> SmoothedBandwidthToWAN{0};
  std::atomic<TLatencyEstimate> BandwidthToEstimate{TLatencyEstimate{100, 50}};
  // Writers and readers as for the bandwidth to WAN.
  std::atomic<uint32_t> CurrentBandwidthFromWAN{0};
  std::atomic<int32_t> SmoothedBandwidthFromWAN{0};
  std::atomic<TLatencyEstimate> BandwidthFromEstimate{TLatencyEstimate{100, 50}};

  // Latency in ms. Writers: handshake (the hub's first samples, a restarted
  // average on both sides), routing core (probe answers, ping test), routing core
  // and supervision (ResetMeasurements). Readers: routing core (group
  // refresh, autotuning, ping test, control commands), supervision, readers.
  std::atomic<uint32_t> Latency{0};
  std::atomic<int32_t> SmoothedLatency{1};
  std::atomic<TLatencyEstimate> LatencyEstimate{TLatencyEstimate{100, 50}};

  // Send queue in bytes, smoothed; routing core (flush) only.
  std::atomic<int32_t> SmoothedSendQueue{0};
  std::atomic<TLatencyEstimate> SendQueueEstimate{TLatencyEstimate{100, 50}};

  // Loss in percent, stability sample 0..100 and its average. Writers:
  // handshake (the hub's first figures), routing core (join, supervision),
  // and every thread that sets csConnecting, csError or csDisconnecting
  // (SetStatus folds a zero sample in: handshake, routing core,
  // supervision). Readers: routing core (group refresh, supervision),
  // supervision, readers.
  std::atomic<int32_t> PacketLoss{0};
  std::atomic<int32_t> LinkStability{100};
  std::atomic<double> LinkStabilityAverage{100.0};

  // Probing, in ticks of 100 ms.
  // Writers: handshake (a channel's first activity), routing core (join,
  // every control command). Reader: supervision (silence).
  std::atomic<uint32_t> LastActivity{0};
  // Writers: handshake (set at the hand-off), routing core (cleared at the
  // join). Reader: supervision. Release/acquire: the supervision must see the
  // activity tick the join wrote before it cleared the flag.
  std::atomic<bool> AwaitingDataPlane{false};
  // Writers: handshake (the start of the first ping test), routing core (ping
  // test). Reader: routing core (ping test).
  std::atomic<uint32_t> PingTestStart{0};
  // Routing core (ping test) only.
  std::atomic<uint32_t> PingTestLatency{0};
  // Writers: handshake (data mode), routing core (ping test, classic
  // autotuning), any thread that changes an autotuning setting (RestartProbing
  // from a property write). Readers: routing core (classic autotuning).
  std::atomic<uint32_t> LastProbe{0};
  // Writers: handshake (data mode), routing core (ping test, classic
  // autotuning), a property write as for LastProbe. Readers: routing core.
  std::atomic<uint32_t> ProbeInterval{0};

  // Tests in progress. Writers: handshake (cleared at data mode), routing
  // core (control commands, autotuning). Readers: routing core, and the
  // property reads for SpeedTestRunning.
  std::atomic<bool> RemotePingTestRunning{false};
  std::atomic<bool> SpeedTestRunning{false};
  std::atomic<bool> RemoteSpeedTestRunning{false};
  // Routing core (autotuning) only; nothing reads it yet.
  std::atomic<bool> SpeedTestPending{false};

  // What the routing core's per-tick work learns of the channel's TCP
  // connection: the congestion window (segments) and in bytes, the rate it
  // allows (KBit/s) with its moving average, the send budget of a tick and
  // the socket's send buffer (bytes). Nothing writes or reads them yet.
  std::atomic<uint32_t> CongestionWindow{0};
  std::atomic<uint32_t> WindowBytes{0};
  std::atomic<uint32_t> WindowRate{0};
  std::atomic<uint32_t> WindowRateAverage{0};
  std::atomic<uint32_t> SendBudget{0};
  std::atomic<int32_t> SendBufferSize{8192};
};

} // namespace corvalin
