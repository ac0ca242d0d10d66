// Puts IPv4 fragments from the LAN back together before the routing core
// classifies them, so that flows, NAT and the tunnel see whole packets.
// Runs on the routing core thread only.
//
// Each packet being rebuilt is one record (pooled) with one 32 KiB packet
// buffer, kept in an LRU cache by source, destination, protocol and
// identification. Payload bytes are placed by their fragment offset, and the
// first fragment's header goes right in front of the payload: later
// fragments may carry a shorter header (options that are not copied), so a
// fragment's own header length never decides where its payload lands.
//
// A record lives until its packet is whole, until no fragment of it came for
// more than a second (checked on every fragment, oldest record only), or
// until MaxPending records are pending and a new packet needs one: then the
// oldest goes. Memory is therefore bounded by MaxPending x (record + buffer).
#pragma once

#include "foundation/caches.h"
#include "foundation/memorycachemanager.h"
#include "foundation/monotonicclock.h"
#include "routingcore/packetbuffer.h"
#include "routingcore/ratelimitedlog.h"

#include <cstdint>
#include <memory>

namespace corvalin
{

class TPacketMemoryCacheManagers;

inline constexpr uint32_t FragmentReassemblyMaxSize = 32768;
inline constexpr int64_t FragmentReassemblyTimeoutMs = 1000;
inline constexpr uint32_t FragmentShortWarningSize = 400;
inline constexpr int32_t FragmentDefaultMaxPending = 128;

struct TIPFragmentStats
{
  int64_t Reassembled = 0;
  int64_t Malformed = 0; // not a readable IPv4 fragment
  int64_t Oversized = 0; // would end beyond 32 KiB
  int64_t Expired = 0;   // incomplete packets dropped after the idle limit
  int64_t Evicted = 0;   // incomplete packets dropped for a newer one
  int64_t NoBuffer = 0;  // first fragments dropped, no packet to rebuild in
  int64_t ParseFailed = 0;
};

class TIPFragmentReassembler
{
public:
  explicit TIPFragmentReassembler(TPacketMemoryCacheManagers& PacketCache,
                                  const TClockSource& Clock = TClockSource::Real(),
                                  int32_t MaxPending = FragmentDefaultMaxPending);
  ~TIPFragmentReassembler();
  TIPFragmentReassembler(const TIPFragmentReassembler&) = delete;
  TIPFragmentReassembler& operator=(const TIPFragmentReassembler&) = delete;

  // Fragment holds one IPv4 fragment at L3 with Size valid bytes; the caller
  // keeps it. A whole packet comes back as a new buffer owned by the caller
  // (L3 at data offset 28 or later, Ethernet 14 and VLAN header 18 bytes in
  // front), else null.
  TPacketBuffer* AddFragment(const TPacketBuffer* Fragment);

  int32_t PendingCount() const { return FPending.Count(); }
  const TIPFragmentStats& Stats() const { return FStats; }

private:
  struct TRecord;

  TRecord* FindOrCreate(const T96BitKey& Key);
  TPacketBuffer* Complete(TRecord* Record);
  void Discard(TRecord* Record, int32_t Reason);
  void Expire(int64_t Now);
  int64_t Now() const;

  TPacketMemoryCacheManagers& FPacketCache;
  const TClockSource& FClock;
  int64_t FStart;
  int32_t FMaxPending;
  TMemoryCacheManager FRecordPool;
  T96BitCache FPending;
  TRateLimitedLog FLogLimit;
  TIPFragmentStats FStats;
};

} // namespace corvalin
