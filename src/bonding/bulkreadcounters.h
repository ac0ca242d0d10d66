// What the socket reader did for one tunnel's bulk connections: bytes and
// reads, reads that found no packet to carry the bytes (the socket kept
// them), and read steps held back, by the limit that held them. The reader
// threads count, the routing core's statistics line reads: one tunnel's
// connections may share a reader with other tunnels, so the counts live with
// the tunnel's manager, not with the thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

namespace corvalin
{

// The limit that held a read step back.
enum TBulkReadHold : uint8_t
{
  bhRate,           // the paced rate's budget was spent
  bhBondingLatency, // the class's delays passed its bonding latency
  bhPeerHold,       // the peer holds the connection back
  bhReadAhead,      // read but not yet taken by the far end: the read-ahead bound
};
inline constexpr size_t BulkReadHoldCount = 4;

// A copy of the counts at one moment.
struct TBulkReadTotals
{
  uint64_t Bytes = 0;
  uint64_t Reads = 0;         // reads that took bytes
  uint64_t NoPacketReads = 0; // reads that found no packet
  std::array<uint64_t, BulkReadHoldCount> Throttled{};
  bool operator==(const TBulkReadTotals&) const = default;
  // The counts since Before, for one log line: "read 1200000 bytes in 150
  // reads, 2 found no packet; throttled 40 times: rate 30, bonding latency
  // 0, peer's hold 8, read-ahead 2".
  std::string Describe(const TBulkReadTotals& Before) const;
};

class TBulkReadCounters
{
public:
  // Any thread.
  void CountRead(uint32_t Bytes)
  {
    FBytes.fetch_add(Bytes, std::memory_order_relaxed);
    FReads.fetch_add(1, std::memory_order_relaxed);
  }
  void CountNoPacket() { FNoPacketReads.fetch_add(1, std::memory_order_relaxed); }
  void CountThrottled(TBulkReadHold Hold)
  {
    FThrottled[size_t(Hold) < BulkReadHoldCount ? size_t(Hold) : 0].fetch_add(1, std::memory_order_relaxed);
  }
  TBulkReadTotals Load() const;

private:
  std::atomic<uint64_t> FBytes{0};
  std::atomic<uint64_t> FReads{0};
  std::atomic<uint64_t> FNoPacketReads{0};
  std::array<std::atomic<uint64_t>, BulkReadHoldCount> FThrottled{};
};

} // namespace corvalin
