// One channel of a tunnel: the TCP connection over one WAN link. The
// configuration side (name, hub address, enabled, backup, cost, bandwidth and
// latency limits, autotuning switches, fine-tuning) is stored in the
// configuration file; the run-time side is the status state machine and the
// measurements the routing core, the handshakes and the autotuning feed.
//
// Status: csDisconnected -> csConnecting (connect or hub handshake) ->
// csConnectedPingTest -> csConnectedPingTestWait -> csConnected /
// csConnectedTooSlow / csConnectedStalled / csError -> csDisconnecting (drop)
// -> csDisconnected (socket closed); a failed handshake goes back from
// csConnecting to csDisconnected. SetStatus is the one place a change takes
// effect: it stamps the tick, folds a zero stability sample in on
// csConnecting, csError and csDisconnecting, logs and tells the statistics
// stream.
//
// Run-time fields are written without a lock by the routing core thread, the
// handshake threads and the supervision tasklets; each is an atomic. The
// measurements live in their own record (channelmeasurementrecord.h), which
// names the writers and readers of each; the settings moved at run time are
// listed beside their fields below.
//
// Bodies: tunnelchannel.cpp (settings and properties), channelmeasurements.cpp
// (SetStatus and the run-time measurements), datamodesetup.cpp (Connect and
// the hand-over to data mode), channelsnmprow.cpp (its SNMP row).
#pragma once

#include "config/configurablecollection.h"
#include "foundation/lockedvalue.h"
#include "tunnels/channelfinetuning.h"
#include "tunnels/channelmeasurementrecord.h"
#include "tunnels/channelsocketfigures.h"
#include "tunnels/channelstatus.h"
#include "tunnels/latencyestimate.h"
#include "tunnels/reconnectspread.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace corvalin
{

class TCustomChannelAutotuning;
class TCustomTunnel;
class TSBBSSLVPNSocket;
class TSNMPChannelRow;
struct TChannelHandOff;
struct THandshakeEnvironment;
struct TTunnelEnvironment;

class TTunnelChannel : public TConfigurableCollectionItem
{
public:
  static const TPropertyTable& ClassProperties();
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  explicit TTunnelChannel(TConfigurableCollection& Collection);
  ~TTunnelChannel() override;

  // Configuration.
  std::string GetChannelName() const { return FChannelName.Get(); }
  void SetChannelName(const std::string& Name);
  // URL-encoded name: the channel's key in the statistics stream.
  std::string GetEncodedName() const { return FEncodedName.Get(); }
  TCustomTunnel* GetOwningTunnel() const { return FOwningTunnel.load(std::memory_order_acquire); }
  // Announces the channel as "Disconnected" to the statistics stream.
  void SetOwningTunnel(TCustomTunnel* Tunnel);
  TCustomTunnel* GetCreatorTunnel() const { return FCreatorTunnel; }
  std::string GetHostname() const { return FHostname.Get(); }
  void SetHostname(const std::string& Text) { FHostname.Exchange(Text); }
  std::string GetLastConnectionError() const { return FLastConnectionError.Get(); }
  void SetLastConnectionError(const std::string& Text) { FLastConnectionError.Exchange(Text); }
  std::string GetSecurity() const { return FSecurity.Get(); }
  TChannelFineTuning* GetFinetuning() const { return FFinetuning.get(); }
  bool Getenabled() const { return FEnabled.load(std::memory_order_relaxed); }
  // No change notification: the supervision and deletion flip it too.
  void Setenabled(bool Value);
  bool Getbackup() const { return FBackup.load(std::memory_order_relaxed); }
  void Setbackup(bool Value);
  int32_t GetBackupScore() const { return FBackupScore.load(std::memory_order_relaxed); }
  void SetBackupScore(int32_t Value);
  // 0..100; anything else keeps the stored cost.
  int32_t GetCost() const { return FCost.load(std::memory_order_relaxed); }
  void SetCost(int32_t Value);
  bool GetDataEncryption() const { return FDataEncryption.load(std::memory_order_relaxed); }
  void SetDataEncryption(bool Value) { FDataEncryption.store(Value, std::memory_order_relaxed); }
  bool GetMinimizeAutotuningTraffic() const
  {
    return FMinimizeAutotuningTraffic.load(std::memory_order_relaxed);
  }
  void SetMinimizeAutotuningTraffic(bool Value)
  {
    FMinimizeAutotuningTraffic.store(Value, std::memory_order_relaxed);
  }
  bool GetAllowSessionResume() const { return FAllowSessionResume.load(std::memory_order_relaxed); }
  void SetAllowSessionResume(bool Value) { FAllowSessionResume.store(Value, std::memory_order_relaxed); }
  // These three restart probing unless a speed test runs.
  bool GetBandwidthAutotuning() const { return FBandwidthAutotuning.load(std::memory_order_relaxed); }
  void SetBandwidthAutotuning(bool Value);
  bool GetMaxLatencyAutotuning() const { return FMaxLatencyAutotuning.load(std::memory_order_relaxed); }
  void SetMaxLatencyAutotuning(bool Value);
  uint32_t GetMinBandwidthToWAN() const { return FMinBandwidthToWAN.load(std::memory_order_relaxed); }
  void SetMinBandwidthToWAN(uint32_t Value);
  // Disables the channel for a second, in which the supervision drops it.
  void SetReconnect(bool Value);
  // Disabled and disconnected.
  bool CanDelete() const;

  uint8_t GetRecordMode() const { return FRecordMode.load(std::memory_order_relaxed); }
  void SetRecordMode(uint8_t Mode) { FRecordMode.store(Mode, std::memory_order_relaxed); }
  uint32_t GetCachedHubAddress() const { return FCachedHubAddress.load(std::memory_order_relaxed); }
  void SetCachedHubAddress(uint32_t Address) { FCachedHubAddress.store(Address, std::memory_order_relaxed); }
  int32_t GetResumeCount() const { return FResumeCount.load(std::memory_order_relaxed); }
  void SetResumeCount(int32_t Count) { FResumeCount.store(Count, std::memory_order_relaxed); }
  // "Encrypted using <protocol and cipher>; TLS Blocksize of <size>" for the
  // record modes above 1, else "Unencrypted"; stored as Security.
  void BuildSecurityText(const TSBBSSLVPNSocket& Socket);
  static std::string SecurityText(uint8_t RecordMode, const std::string& ConnectionText);
  void SetSecurity(const std::string& Text) { FSecurity.Exchange(Text); }

  // The measurements (channelmeasurementrecord.h).
  const TChannelMeasurements& Measurements() const { return FMeasured; }

  // Status.
  TChannelStatus GetStatus() const { return FStatus.load(std::memory_order_relaxed); }
  void SetStatus(TChannelStatus Value);
  uint32_t GetStatusChangeTick() const { return FStatusChangeTick.load(std::memory_order_relaxed); }
  // A dropped channel: csDisconnecting (unless disconnected), bandwidths and
  // latency 0.
  void ResetMeasurements();

  // Bandwidths in KBit/s.
  uint32_t GetMaxBandwidthToWAN() const { return FMaxBandwidthToWAN.load(std::memory_order_relaxed); }
  // No change notification although stored: the autotuning moves it often.
  void SetMaxBandwidthToWAN(uint32_t Value);
  uint32_t GetMaxBandwidthFromWAN() const { return FMaxBandwidthFromWAN.load(std::memory_order_relaxed); }
  void SetMaxBandwidthFromWAN(uint32_t Value);
  uint32_t GetCurrentBandwidthToWAN() const
  {
    return FMeasured.CurrentBandwidthToWAN.load(std::memory_order_relaxed);
  }
  void SetCurrentBandwidthToWAN(uint32_t Value);
  uint32_t GetCurrentBandwidthFromWAN() const
  {
    return FMeasured.CurrentBandwidthFromWAN.load(std::memory_order_relaxed);
  }
  void SetCurrentBandwidthFromWAN(uint32_t Value);
  int32_t GetSmoothedBandwidthToWAN() const
  {
    return FMeasured.SmoothedBandwidthToWAN.load(std::memory_order_relaxed);
  }
  int32_t GetSmoothedBandwidthFromWAN() const
  {
    return FMeasured.SmoothedBandwidthFromWAN.load(std::memory_order_relaxed);
  }

  // Latency in ms.
  uint32_t GetLatency() const { return FMeasured.Latency.load(std::memory_order_relaxed); }
  // OwnLagMs of the sample passed while this side's routing core was late:
  // the latency shutdown does not count it against the channel.
  void SetLatency(uint32_t Sample, uint32_t OwnLagMs = 0);
  // The last sample less the routing core's own lag in it.
  uint32_t GetChannelLatency() const { return FMeasured.ChannelLatency.load(std::memory_order_relaxed); }
  int32_t GetSmoothedLatency() const { return FMeasured.SmoothedLatency.load(std::memory_order_relaxed); }
  TLatencyEstimate GetLatencyEstimate() const
  {
    return FMeasured.LatencyEstimate.load(std::memory_order_relaxed);
  }
  void ResetLatencyAverage(int32_t Value);
  uint32_t GetMaxLatency() const { return FMaxLatency.load(std::memory_order_relaxed); }
  // 500..5000; below 500 only replaces a stored 0.
  void SetMaxLatency(uint32_t Value);
  uint32_t GetOptimalLatencyBelow() const { return FOptimalLatencyBelow.load(std::memory_order_relaxed); }
  // Clamped to 5..2500.
  void SetOptimalLatencyBelow(uint32_t Value);
  // From the latency estimate's time-out and the fine-tuning multiplier,
  // at most 1000 and three quarters of MaxLatency.
  void AutotuneOptimalLatency();
  int32_t GetSmoothedSendQueue() const { return FMeasured.SmoothedSendQueue.load(std::memory_order_relaxed); }
  void SetSendQueueBytes(uint32_t Value);

  // Loss in percent, stability sample 0..100.
  int32_t GetPacketLoss() const { return FMeasured.PacketLoss.load(std::memory_order_relaxed); }
  int32_t GetLinkStability() const { return FMeasured.LinkStability.load(std::memory_order_relaxed); }
  double GetLinkStabilityAverage() const
  {
    return FMeasured.LinkStabilityAverage.load(std::memory_order_relaxed);
  }
  void SetPacketLossAndLinkStability(int32_t Loss, int32_t Sample);

  // When the channel may connect again after its connection ended; the
  // supervision's thread only.
  TReconnectSpread& ReconnectSpread() { return FReconnectSpread; }

  // Probing (ticks of 100 ms).
  uint32_t GetLastActivity() const { return FMeasured.LastActivity.load(std::memory_order_relaxed); }
  void SetLastActivity(uint32_t Tick) { FMeasured.LastActivity.store(Tick, std::memory_order_relaxed); }
  // From the hand-off to the data plane until it takes the channel in: the
  // channel's stream is nobody's yet, so its silence says nothing (a hub
  // that many channels reach at once joins them over several ticks).
  bool AwaitingDataPlane() const { return FMeasured.AwaitingDataPlane.load(std::memory_order_acquire); }
  void SetAwaitingDataPlane(bool Value)
  {
    FMeasured.AwaitingDataPlane.store(Value, std::memory_order_release);
  }
  uint32_t GetPingTestStart() const { return FMeasured.PingTestStart.load(std::memory_order_relaxed); }
  void SetPingTestStart(uint32_t Tick) { FMeasured.PingTestStart.store(Tick, std::memory_order_relaxed); }
  uint32_t GetPingTestLatency() const { return FMeasured.PingTestLatency.load(std::memory_order_relaxed); }
  void SetPingTestLatency(uint32_t Ms) { FMeasured.PingTestLatency.store(Ms, std::memory_order_relaxed); }
  uint32_t GetLastProbeTime() const { return FMeasured.LastProbe.load(std::memory_order_relaxed); }
  void SetLastProbeTime(uint32_t Tick) { FMeasured.LastProbe.store(Tick, std::memory_order_relaxed); }
  uint32_t GetProbeInterval() const { return FMeasured.ProbeInterval.load(std::memory_order_relaxed); }
  // 10..3000 while csConnectedTooSlow, else 10..36000.
  void SetProbeInterval(uint32_t Ticks);
  bool GetRemotePingTestRunning() const
  {
    return FMeasured.RemotePingTestRunning.load(std::memory_order_relaxed);
  }
  void SetRemotePingTestRunning(bool Value)
  {
    FMeasured.RemotePingTestRunning.store(Value, std::memory_order_relaxed);
  }
  bool GetSpeedTestRunning() const { return FMeasured.SpeedTestRunning.load(std::memory_order_relaxed); }
  void SetSpeedTestRunning(bool Value) { FMeasured.SpeedTestRunning.store(Value, std::memory_order_relaxed); }
  bool GetSpeedTestPending() const { return FMeasured.SpeedTestPending.load(std::memory_order_relaxed); }
  void SetSpeedTestPending(bool Value) { FMeasured.SpeedTestPending.store(Value, std::memory_order_relaxed); }
  bool GetRemoteSpeedTestRunning() const
  {
    return FMeasured.RemoteSpeedTestRunning.load(std::memory_order_relaxed);
  }
  void SetRemoteSpeedTestRunning(bool Value)
  {
    FMeasured.RemoteSpeedTestRunning.store(Value, std::memory_order_relaxed);
  }

  // What the routing core's per-tick work learns of the channel's TCP
  // connection: the congestion window (segments) and in bytes, the rate it
  // allows (KBit/s) with its moving average, the send budget of a tick and
  // the socket's send buffer (bytes).
  uint32_t GetCongestionWindow() const { return FMeasured.CongestionWindow.load(std::memory_order_relaxed); }
  void SetCongestionWindow(uint32_t Segments)
  {
    FMeasured.CongestionWindow.store(Segments, std::memory_order_relaxed);
  }
  uint32_t GetWindowBytes() const { return FMeasured.WindowBytes.load(std::memory_order_relaxed); }
  void SetWindowBytes(uint32_t Bytes) { FMeasured.WindowBytes.store(Bytes, std::memory_order_relaxed); }
  uint32_t GetWindowRate() const { return FMeasured.WindowRate.load(std::memory_order_relaxed); }
  void SetWindowRate(uint32_t KBits) { FMeasured.WindowRate.store(KBits, std::memory_order_relaxed); }
  uint32_t GetWindowRateAverage() const
  {
    return FMeasured.WindowRateAverage.load(std::memory_order_relaxed);
  }
  void SetWindowRateAverage(uint32_t KBits)
  {
    FMeasured.WindowRateAverage.store(KBits, std::memory_order_relaxed);
  }
  uint32_t GetSendBudget() const { return FMeasured.SendBudget.load(std::memory_order_relaxed); }
  void SetSendBudget(uint32_t Bytes) { FMeasured.SendBudget.store(Bytes, std::memory_order_relaxed); }
  int32_t GetSendBufferSize() const { return FMeasured.SendBufferSize.load(std::memory_order_relaxed); }
  void SetSendBufferSize(int32_t Bytes) { FMeasured.SendBufferSize.store(Bytes, std::memory_order_relaxed); }

  // The channel's row in the SNMP channel table: made when the channel joins
  // a loaded list and for every channel when its tunnel's rows are made; only
  // channels of a hub/node tunnel get one.
  void CreateSNMPRow();
  void RemoveSNMPRow();
  const TSNMPChannelRow* GetSNMPRow() const { return FSNMPRow.load(std::memory_order_acquire); }

  // "[VPN] [<tunnel>] [<channel>] ".
  std::string LogPrefix() const;

  // The TCP window figures of the channel socket while it is connected.
  TChannelSocketFigures SocketFigures;

  // Node side, for a disconnected channel: starts a handshake thread that
  // connects to the hub (csConnecting until it ends).
  void Connect();
  void Connect(const THandshakeEnvironment& Environment);
  // The end of a successful handshake, on its thread: the socket goes into
  // the agreed record mode with the configured congestion control, the
  // autotuning object is made ready, and the connection goes to the data
  // plane. Each step is guarded on its own: a failing one is logged and the
  // rest still run.
  void SetupDataMode(std::unique_ptr<TChannelHandOff> Connection, const THandshakeEnvironment& Environment);
  TCustomChannelAutotuning* GetAutotuning() const { return FAutotuning.get(); }

private:
  const TTunnelEnvironment& Environment() const;
  // Posts Value under Key for this channel when it belongs to a tunnel.
  void PostStatistic(const std::string& Key, const std::string& Value) const;
  void RestartProbing();
  void SetSNMPColumn(int32_t Column, int64_t Value) const;

  TLockedValue<std::string> FChannelName{std::string()};
  TLockedValue<std::string> FEncodedName{std::string()};
  std::atomic<TCustomTunnel*> FOwningTunnel{nullptr};
  TCustomTunnel* FCreatorTunnel = nullptr;
  TLockedValue<std::string> FHostname{std::string()};
  TLockedValue<std::string> FLastConnectionError{std::string()};
  TLockedValue<std::string> FSecurity{std::string()};
  std::unique_ptr<TChannelFineTuning> FFinetuning;
  // Kept across reconnects while the configured algorithm stays; only the
  // handshake thread of the channel touches it before data mode.
  std::unique_ptr<TCustomChannelAutotuning> FAutotuning;
  std::atomic<int32_t> FBackupScore{0};
  // Writers: configuration, routing core (the ping test's latency
  // autotuning). Readers: routing core (ping test), supervision, property
  // reads.
  std::atomic<uint32_t> FMaxLatency{1000};
  std::atomic<uint32_t> FMinBandwidthToWAN{0};
  std::atomic<int32_t> FCost{0};
  std::atomic<uint32_t> FCachedHubAddress{0};
  std::atomic<int32_t> FResumeCount{0};
  std::atomic<bool> FEnabled{false};
  std::atomic<bool> FBackup{false};
  std::atomic<uint8_t> FRecordMode{3};
  std::atomic<bool> FDataEncryption{true};
  std::atomic<bool> FMaxLatencyAutotuning{true};
  std::atomic<bool> FBandwidthAutotuning{true};
  std::atomic<bool> FMinimizeAutotuningTraffic{false};
  std::atomic<bool> FAllowSessionResume{true};

  // Settings that the run time moves as well (stored, but written from more
  // than one thread).
  // Writers: configuration (property load and writes, tunnelchannel.cpp),
  // handshake (the hub takes the node's figure, slavechannelauththread.cpp),
  // routing core (every autotuning algorithm, autotuningsupport.cpp, the
  // ping test's floor and halving). Readers: routing core (the group
  // refresh's credited figure, pacing in channelflush.cpp, supervision, ping
  // test, control commands, autotuning), the statistics feed, the SNMP row,
  // the tunnel's sums, property reads.
  std::atomic<uint32_t> FMaxBandwidthToWAN{0};
  // Writers: configuration, routing core (the peer's figure from a control
  // command). Readers: the statistics feed, the SNMP row, the tunnel's sums,
  // property reads.
  std::atomic<uint32_t> FMaxBandwidthFromWAN{0};
  // Writers: configuration, routing core (AutotuneOptimalLatency from the
  // ping test). Readers: routing core (autotuning, silence, ping test),
  // property reads.
  std::atomic<uint32_t> FOptimalLatencyBelow{250};
  // Writers: every thread that drives the channel (handshake, routing core,
  // supervision, the autotuning on the routing core); SetStatus is the one
  // place. Readers: all of them and the readers of the measurements.
  std::atomic<TChannelStatus> FStatus{csDisconnected};
  std::atomic<uint32_t> FStatusChangeTick{0};
  TChannelMeasurements FMeasured;
  TReconnectSpread FReconnectSpread;
  std::atomic<TSNMPChannelRow*> FSNMPRow{nullptr};
};

} // namespace corvalin
