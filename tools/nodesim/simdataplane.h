// The simulator's data plane: it takes every channel a simulated node's
// handshake finishes and keeps it alive as a node does, on one thread over
// one epoll set. Per channel it answers the hub's probes, tells the hub that
// its ping test started and, a second later, that it ended, sends a probe of
// its own every second, and on the channels of active nodes sends filler
// commands at the configured packet rate. A channel whose stream ends or
// breaks is counted as lost and handed back to the supervisor (status
// disconnected), which connects it again.
//
// Memory per channel is bounded: the socket's own record areas and one
// pending buffer of at most one record.
#pragma once

#include "tunnels/channelhandoff.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace corvalin::nodesim
{

struct TSimChannel;

struct TDataPlaneFigures
{
  int64_t Joined = 0;
  int64_t Lost = 0;
  int64_t ProbesAnswered = 0;
  int64_t FillerSent = 0;
  int64_t BytesSent = 0;
  int64_t BytesReceived = 0;
  // The longest time between two passes of the loop while it held channels,
  // and how many passes came over 300 ms after the one before: a simulator
  // that falls behind answers the hub's probes late itself, and the hub then
  // rightly reads a slow link.
  int64_t LongestGapMs = 0;
  int64_t GapsOver300Ms = 0;
};

class TSimDataPlane : public IChannelDataPlane
{
public:
  // PacketsPerSecond: filler commands per second on each channel of the
  // tunnels in ActiveTunnels.
  TSimDataPlane(uint32_t PacketsPerSecond, std::vector<const TCustomTunnel*> ActiveTunnels);
  ~TSimDataPlane() override;

  void QueueNewChannel(std::unique_ptr<TChannelHandOff> Connection) override;
  bool DataPlaneReady() const override { return true; }
  void PrepareDataPlane(TCustomTunnel&) override {}

  void Start();
  void Stop();

  // Channels in data mode now.
  int32_t LiveChannels() const { return FLive.load(std::memory_order_relaxed); }
  // Whether the data plane thread runs at real-time priority (see Run).
  bool RealTime() const { return FRealTime.load(std::memory_order_relaxed); }
  TDataPlaneFigures Figures() const;
  // Called on the handshake's thread as a channel arrives (for timing).
  void SetArrivalHook(std::function<void(TTunnelChannel&)> Hook) { FArrival = std::move(Hook); }

private:
  void Run();
  void Adopt();
  bool Receive(TSimChannel& Channel);
  bool Send(TSimChannel& Channel, int64_t NowMs);
  void Queue(TSimChannel& Channel, uint32_t Code, const uint32_t* Arguments, uint32_t Count);
  void Drop(TSimChannel& Channel);
  void CountGap(int64_t GapMs);

  static constexpr int64_t SlowPassMs = 300;

  const uint32_t FPacketsPerSecond;
  std::vector<const TCustomTunnel*> FActive;
  std::function<void(TTunnelChannel&)> FArrival;
  int FEpoll = -1;
  std::thread FThread;
  std::atomic<bool> FStop{false};
  std::atomic<int32_t> FLive{0};
  std::atomic<bool> FRealTime{false};
  // The loop thread's own copy of the longest gap, read without the lock.
  int64_t FLongestGapSeen = 0;

  std::mutex FQueueLock;
  std::vector<std::unique_ptr<TChannelHandOff>> FQueued;

  std::vector<std::unique_ptr<TSimChannel>> FChannels;
  mutable std::mutex FFiguresLock;
  TDataPlaneFigures FFigures;
};

} // namespace corvalin::nodesim
