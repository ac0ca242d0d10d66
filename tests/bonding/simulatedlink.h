// A WAN link with a rate, a round trip and a router queue, carrying one
// channel's TCP connection, in 100 ms ticks of injected time. It stands in
// for the socket and the wire when a test drives an autotuning algorithm
// for many seconds: the routing core's supervision order is kept (the tick's
// traffic, every 10th tick the congestion-window figures and their
// congestion report, the algorithm, then the measured rate, the send queue
// and one probe's round trip).
//
// Model: the daemon offers MaxBandwidthToWAN (a greedy flow behind the
// tunnel); the socket takes what fits below the engine's send-queue limit
// and its send buffer; the link drains at its rate. What waits is split
// between the router queue and the socket's unsent bytes. The router queue
// holds at most one round trip's worth, as a BBR sender keeps it, and at
// most the router's limit; with TQueue::Router (a loss-based sender such as
// cubic, unpaced) it fills up to the router's limit. A probe waits behind
// all of it. The TCP window allows twice the best delivery rate of the last
// second over the base round trip (at least ten segments), plus what the
// router holds when the sender fills it, seen through the smoothed round
// trip. Once a second the socket's acknowledged bytes give the rate the
// link delivered. ForeignQueueMs is a queue of other traffic on the probes'
// way (the other direction's downloads, another user of the link): it adds
// to every round trip whatever the channel sends.
#pragma once

#include "tests/bonding/autotuningfixture.h"
#include "tunnels/channelautotuning.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

namespace corvalin::test
{

class TSimulatedLink
{
public:
  static constexpr double TickMs = 100;
  static constexpr double InitialWindowBytes = 10 * 1448;
  // The bonding engine's bound on a channel's unsent bytes, in ms of its rate.
  static constexpr double QueueMs = 4;

  // Who keeps the router's queue: a round trip's worth at most, or full.
  enum class TQueue
  {
    RoundTrip,
    Router,
  };

  TSimulatedLink(uint32_t RateKBit, uint32_t RoundTripMs, uint32_t SendBuffer = 1u << 20,
                 TQueue Queue = TQueue::RoundTrip)
      : FRate(RateKBit), FRoundTrip(RoundTripMs), FSendBuffer(SendBuffer), FQueue(Queue),
        // The router's limit: the rate for the round trip plus 20 ms.
        FRouterLimit(BytesPerMs() * (RoundTripMs + 20))
  {
  }

  uint32_t Rate() const { return FRate; }
  uint32_t SendBuffer() const { return FSendBuffer; }
  double BytesPerMs() const { return double(FRate) / 8; }
  // One tick of 1 ms steps: the engine writes Bytes evenly over the tick,
  // but only while the socket's unsent bytes stay below its send-queue limit
  // (QueueMs of the channel's rate, at least 8192 bytes) and the send buffer
  // has room; the link drains at its rate. The bytes written.
  uint32_t Offer(double Bytes, uint32_t MaxKBit)
  {
    const double limit = std::max(double(MaxKBit) * QueueMs / 8, 8192.0);
    const double perMs = Bytes / TickMs;
    double taken = 0;
    double delivered = 0;
    for (int ms = 0; ms < int(TickMs); ++ms)
    {
      const double room = std::max(0.0, std::min(limit, double(FSendBuffer)) - Unsent());
      const double written = std::min(perMs, room);
      taken += written;
      FBacklog += written;
      const double out = std::min(FBacklog, BytesPerMs());
      FBacklog -= out;
      delivered += out;
    }
    FDelivered[FTick++ % FDelivered.size()] = delivered;
    FLastDelivered = delivered;
    return uint32_t(taken);
  }
  double RouterQueue() const
  {
    const double kept = FQueue == TQueue::Router ? FRouterLimit : BytesPerMs() * FRoundTrip;
    return std::min({FBacklog, kept, FRouterLimit});
  }
  // The router's limit in ms of the link's rate.
  uint32_t RouterLimitMs() const { return FRoundTrip + 20; }
  double Unsent() const { return FBacklog - RouterQueue(); }
  // A probe's round trip: the base plus everything queued ahead of it.
  uint32_t RoundTrip() const
  {
    return uint32_t(std::lround(FRoundTrip + ForeignQueueMs + FBacklog / BytesPerMs()));
  }
  // KBit/s delivered in the last tick.
  uint32_t DeliveredKBit() const { return uint32_t(FLastDelivered * 8 / TickMs); }
  // The rate the congestion window allows (cwnd x mss / rtt), KBit/s.
  uint32_t WindowRate() const
  {
    const double best = *std::max_element(FDelivered.begin(), FDelivered.end()) / TickMs;
    const double held = FQueue == TQueue::Router ? RouterQueue() : 0;
    const double window = std::max(InitialWindowBytes, 2 * best * (FRoundTrip + ForeignQueueMs) + held);
    return uint32_t(std::lround(window * 8 / RoundTrip()));
  }
  // KBit/s delivered over the last second.
  uint32_t DeliveredLastSecond() const
  {
    double bytes = 0;
    for (const double d : FDelivered)
      bytes += d;
    return uint32_t(std::lround(bytes * 8 / (TickMs * double(FDelivered.size()))));
  }

  uint32_t ForeignQueueMs = 0;

private:
  uint32_t FRate;
  uint32_t FRoundTrip;
  uint32_t FSendBuffer;
  TQueue FQueue;
  double FRouterLimit;
  double FBacklog = 0;
  double FLastDelivered = 0;
  std::array<double, 10> FDelivered{};
  uint64_t FTick = 0;
};

// One channel over a TSimulatedLink, its algorithm driven tick by tick.
class TSimulatedChannel : public TAutotuningFixture
{
public:
  TSimulatedChannel(uint32_t RateKBit, uint32_t RoundTripMs,
                    TSimulatedLink::TQueue Queue = TSimulatedLink::TQueue::RoundTrip)
      : Link(RateKBit, RoundTripMs, 1u << 20, Queue)
  {
    Dsl.SocketFigures.SendBufferSize.store(Link.SendBuffer());
    Dsl.SocketFigures.WindowRate.store(0);
    Dsl.SocketFigures.WindowRateAverage.store(0);
    // The ping test before the channel is used: the idle round trip sets
    // the optimal latency.
    Dsl.ResetLatencyAverage(int32_t(RoundTripMs));
    for (int i = 0; i < 30; ++i)
      Dsl.SetLatency(RoundTripMs);
    Dsl.AutotuneOptimalLatency();
  }

  void Use(TCustomChannelAutotuning& Tuning)
  {
    FTuning = &Tuning;
    Tuning.Reset();
  }

  // One tick of 100 ms.
  void Tick()
  {
    const double offered = double(std::min(Dsl.GetMaxBandwidthToWAN(), Given)) * TSimulatedLink::TickMs / 8 +
                           double(Connection.FillerBytesOwed);
    Connection.BytesSentThisTick = int32_t(Link.Offer(offered, Dsl.GetMaxBandwidthToWAN()));
    Advance(1);
    if (Now() % 10 == 0)
      WindowFigures();
    if (FTuning != nullptr)
      FTuning->Process(Connection);
    Dsl.SetCurrentBandwidthToWAN(uint32_t(int64_t(Connection.BytesSentThisTick) * 8 / 100));
    Dsl.SetSendQueueBytes(uint32_t(Link.Unsent()));
    Dsl.SetLatency(Link.RoundTrip());
    Connection.BytesSentThisTick = 0;
  }

  TSimulatedLink Link;
  // The traffic the tunnel's class gives the channel, KBit/s (its share of
  // a flow that the other channels carry as well); unbounded by default.
  uint32_t Given = UINT32_MAX;

private:
  // As the supervision does every 10th tick: the instant and smoothed window
  // rates, the delivered rate, and a congestion report while the smoothed (or, with quick
  // congestion response, the instant) one is below the maximum.
  void WindowFigures()
  {
    const uint32_t rate = Link.WindowRate();
    const uint32_t average = uint32_t(
        std::lround((double(Dsl.SocketFigures.WindowRateAverage.load()) * 9.0 + double(rate)) / 10.0));
    Dsl.SocketFigures.WindowRate.store(rate);
    Dsl.SocketFigures.WindowRateAverage.store(average);
    Dsl.SocketFigures.DeliveredRate.store(Link.DeliveredLastSecond());
    if (FTuning == nullptr || !Dsl.GetBandwidthAutotuning() || Dsl.GetSpeedTestRunning())
      return;
    const uint32_t congestion = Dsl.GetFinetuning()->GetQuickCongestionResponse() ? rate : average;
    if (congestion < Dsl.GetMaxBandwidthToWAN())
      FTuning->ReportCongestion(int32_t(congestion));
  }

  TCustomChannelAutotuning* FTuning = nullptr;
};

} // namespace corvalin::test
