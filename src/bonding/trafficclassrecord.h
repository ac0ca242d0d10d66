// A tunnel's QoS class inside its bonding group: the class's queues, its
// channel heap, its credit and a copy of its settings. Two built-in meta
// classes exist in every group ("MetaPriority" 0 and "MetaNormal" 1).
#pragma once

#include "bonding/channelpriorityqueue.h"
#include "bonding/latencyestimate.h"
#include "bonding/packetqueues.h"
#include "tunnels/qosenums.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace corvalin
{

class TTunnelChannelState;

inline constexpr int32_t MetaPriorityClass = 0;
inline constexpr int32_t MetaNormalClass = 1;
inline constexpr int32_t MaxExcludedChannels = 64;
inline constexpr size_t MaxTrafficClassNameLength = 40;

// One configured class as the tunnel's configuration holds it. A bandwidth is
// either absolute (KBit/s) or a percentage; the other of the pair is 0.
struct TTrafficClassSettings
{
  int32_t ClassID = 0;
  std::string Name;
  TOptimizationPriority FirstPriority = opCost;
  TOptimizationPriority SecondPriority = opBandwidth;
  TOptimizationPriority ThirdPriority = opNone;
  int32_t PreferredNumberOfChannels = 3;
  TParityMode FECLevel = pmSingleParity;
  TWANOptimizer WANOptimization = woNone;
  uint32_t MaxBandwidthKBit = 0;
  uint32_t MinBandwidthKBit = 0;
  uint32_t MaxBandwidthPercent = 0;
  uint32_t MinBandwidthPercent = 0;
  int32_t QueueSize = 1000;
  bool ModerateQueue = false;
  int32_t MaxBondingLatency = 5000;
  int32_t MinDiversity = 0;
  int32_t MaxDiversity = 100;
  int32_t RequiredLinkStability = 0;
  bool GuaranteedDelivery = true;
  bool DataCompression = true;
  bool LogNewConnections = false;
  int32_t MaxCost = 100;
  TWhenNoCompliantChannelsAvailable WhenNoCompliantChannelsAvailable = ncSendOnAnyChannel;
  // The channels selected in ExcludedChannels, resolved by the configuration.
  std::vector<TTunnelChannelState*> ExcludedChannels;
};

// The sweep publishes the figures every millisecond while the bulk socket
// readers read them on their own threads: every access after creation goes
// through Load and Publish (relaxed, each figure stands on its own).
struct TTrafficClassStatistics
{
  template <typename T>
  static T Load(const T& Field)
  {
    return std::atomic_ref<const T>(Field).load(std::memory_order_relaxed);
  }
  template <typename T>
  static void Publish(T& Field, T Value)
  {
    std::atomic_ref<T>(Field).store(Value, std::memory_order_relaxed);
  }

  int32_t ClassID = 0;
  int32_t Backlog = 0; // bytes waiting in the class's packet queue
  // Bytes the tunnel's channels took but the far end has not acknowledged
  // (their kernels' queues, the links' queues and the wire); published only
  // for a class that carried bulk-bonded packets.
  int32_t LinkBacklog = 0;
  int32_t QueueingDelay = 0; // ms, smoothed
  uint32_t Credit = 0;
  int32_t MaxBondingLatency = 0;
  int32_t Flags[2] = {0, 0};
  TLatencyEstimate Latency{1, 0};
};

struct TTrafficClassRecord
{
  TTrafficClassRecord(int32_t ID, int32_t InitialRate, int32_t MinThreshold, uint32_t MaxBytes,
                      int32_t PacketQueueCapacity, const TChannelTotals& Totals);
  bool IsMeta() const { return ClassID == MetaPriorityClass || ClassID == MetaNormalClass; }
  bool Excludes(const TTunnelChannelState* Channel) const;
  // Copies what the configuration decides; the WRED threshold follows
  // ModerateQueue (40 % or 100 %).
  void Apply(const TTrafficClassSettings& Settings);

  int32_t ClassID;
  TFlowDynamicWREDPacketQueue Lan;
  TDynamicPacketQueue Bulk;
  TTrafficClassStatistics* Statistics = nullptr;
  TChannelPriorityQueue Heap;
  uint32_t Credit = 0;
  uint32_t CreditCap = 50000;
  uint32_t MaxRate = 0; // bytes per ms, set by the sweep
  uint32_t MinRate = 0;
  // The sweep's counters.
  uint32_t UsableChannels = 0;
  uint32_t UsableActiveChannels = 0;
  uint32_t UsableActiveRecentChannels = 0;
  uint32_t UsableActiveBandwidth = 0;
  uint32_t UsableActiveRecentBandwidth = 0;
  bool Stale = false;
  int32_t IdleCount = 0;
  uint32_t CreditGranted = 0;
  // Set by the sweep when no compliant channel exists and the class sends on
  // any channel.
  bool Fallback = false;
  // The copy of the class's settings (name cut to 40 characters, at most 64
  // excluded channels).
  TTrafficClassSettings Settings;
};

} // namespace corvalin
