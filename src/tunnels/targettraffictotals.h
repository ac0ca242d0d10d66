// Traffic totals per routing target: what came in from a target and what was
// sent to it (bytes and packets) and the packets to it that were dropped.
// The bonding groups and the routing core count into it on the data plane
// (atomic adds into slots allocated once, no lock, no allocation); the
// tunnels' traffic counters and the SNMP rows read it. Targets with an
// identifier outside the slots are counted only as "uncounted".
// Beside the totals it keeps the one-minute samples of every (source,
// destination) pair (trafficpairsamples.h), counted by the same call.
#pragma once

#include "tunnels/trafficpairsamples.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace corvalin
{

struct TTrafficTotals
{
  uint64_t InBytes = 0;
  uint64_t OutBytes = 0;
  uint64_t InPackets = 0;
  uint64_t OutPackets = 0;
  uint64_t OutDropped = 0;

  bool operator==(const TTrafficTotals&) const = default;
};

class TTargetTrafficTotals
{
public:
  // Routing target identifiers are handed out from 1 and re-used.
  static constexpr int32_t TargetSlots = 8192;

  TTargetTrafficTotals();
  ~TTargetTrafficTotals();
  TTargetTrafficTotals(const TTargetTrafficTotals&) = delete;
  TTargetTrafficTotals& operator=(const TTargetTrafficTotals&) = delete;

  // Traffic from Source to Destination: Source's incoming and Destination's
  // outgoing totals grow by Bytes and Packets, and the pair's current minute
  // by both byte counts. Negative amounts count as 0. The routing core
  // thread only (the pair index has a single writer).
  void CountTraffic(int32_t Source, int32_t Destination, int64_t BytesWithOverhead, int64_t Bytes,
                    int64_t Packets);
  // Packets to Destination that were dropped.
  void CountDropped(int32_t Destination, int64_t Packets);
  TTrafficTotals Totals(int32_t Target) const;
  // Zeroes a target's totals, for an identifier given to a new target and
  // for a user's reset of the counters.
  void ForgetTarget(int32_t Target);
  // The pair samples; other threads read them under the pair lock.
  TTrafficPairTable& Pairs() { return FPairs; }
  const TTrafficPairTable& Pairs() const { return FPairs; }
  // Counts for targets without a slot (unknown or out of range).
  uint64_t Uncounted() const { return FUncounted.load(std::memory_order_relaxed); }

private:
  struct TSlot
  {
    std::atomic<uint64_t> InBytes{0};
    std::atomic<uint64_t> OutBytes{0};
    std::atomic<uint64_t> InPackets{0};
    std::atomic<uint64_t> OutPackets{0};
    std::atomic<uint64_t> OutDropped{0};
  };

  TSlot* SlotOf(int32_t Target) const;

  std::unique_ptr<TSlot[]> FSlots;
  TTrafficPairTable FPairs;
  mutable std::atomic<uint64_t> FUncounted{0};
};

} // namespace corvalin
