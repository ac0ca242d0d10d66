// One record per IP address that takes part in a live flow, as source or as
// destination, for three flood limits: at most 50000 concurrent flows per host
// (the host is then blocked until a new flow finds it below 49000), at most
// Capacity records (new hosts are refused when the table is full, with
// warnings from a quarter on, at most one a minute), and the per-host budget
// of flows that bulk bonding (the WAN optimiser) may carry. Records come from
// the pool "HostStatsMemoryCache" and are forgotten 60 s after their last
// flow ended.
//
//   record: live (flows > 0) -> idle (flows 0, in the idle list) -> freed by
//   ExpireIdleHosts 600 ticks later, or live again when a flow names it.
//
// Routing core thread only; no locks, no heap call per packet.
#pragma once

#include "foundation/caches.h"
#include "foundation/hashdictionaries.h"
#include "foundation/ipaddress.h"
#include "foundation/memorycachemanager.h"
#include "routingcore/hostrole.h"

#include <cstdint>

namespace corvalin
{

// 256 records per MiB of installed RAM.
uint32_t HostTableCapacityOfMemory();

struct THostStats
{
  TIPv4orV6Address Address; // IPv4 as ::a.b.c.d
  uint32_t Flows;
  uint32_t WANOptimizedFlows;
  uint32_t Credits; // WAN optimiser admissions left
  uint32_t LastRefillTick;
  uint32_t LastActivityTick;
  bool Blocked;
};

// The addresses of the router's own services, which are never blocked.
class IRouterOwnAddresses
{
public:
  virtual ~IRouterOwnAddresses() = default;
  virtual bool IsRouterOwnAddress(const TIPv4orV6Address& Address, bool IPv6) const = 0;
};

class THostStatistics
{
public:
  static constexpr uint32_t FlowLimit = 50000;
  static constexpr uint32_t UnblockBelow = 49000;
  static constexpr uint32_t WarningIntervalTicks = 600;
  static constexpr uint32_t IdleLifetimeTicks = 600;
  static constexpr uint32_t RefillCredits = 100;
  static constexpr int32_t InitialCreditLimit = 4096;

  // Capacity: 256 x the installed RAM in MiB. NowTick starts the warning
  // interval.
  THostStatistics(uint32_t Capacity, uint32_t NowTick, const IRouterOwnAddresses* OwnAddresses = nullptr);
  ~THostStatistics();
  THostStatistics(const THostStatistics&) = delete;
  THostStatistics& operator=(const THostStatistics&) = delete;

  // The record of a host for a new flow in which it takes Role, its flow
  // counted; none when the table is full or the host is blocked at the flow
  // limit. The caller refuses the flow when the result is none or blocked.
  THostStats* GetHostStats(const TIPv4orV6Address& Address, uint32_t Size, THostRole Role, bool IPv6,
                           uint32_t NowTick);
  // One flow of the host ended.
  void ReleaseHostFlow(THostStats* Host, uint32_t NowTick);
  // Frees records idle for more than 600 ticks, a bounded number per call;
  // returns how many.
  int32_t ExpireIdleHosts(uint32_t NowTick);

  // The WAN optimiser's admission of one more flow of the host.
  bool AdmitWANOptimizedFlow(THostStats& Host, uint32_t NowTick);
  // A flow that inherits bulk bonding from its reverse flow: counted without
  // a test.
  void ForceWANOptimizedFlow(THostStats& Host);
  void ReleaseWANOptimizedFlow(THostStats& Host);

  // The most WAN-optimised flows per host and the credits of a new host;
  // kept by the per-tick supervision.
  int32_t WANOptimizerCreditLimit() const { return FCreditLimit; }
  void SetWANOptimizerCreditLimit(int32_t Limit) { FCreditLimit = Limit; }

  uint32_t Count() const { return FHosts.Count(); }
  int32_t IdleCount() const { return FIdleHosts.Count(); }
  uint32_t Capacity() const { return FCapacity; }
  THostStats* Find(const TIPv4orV6Address& Address) const;

private:
  void WarnAboutTable(uint32_t Count, THostRole Role, uint32_t NowTick);
  void FreeRecord(THostStats* Host);

  TMemoryCacheManager FRecords;
  T128BitDictionary FHosts;
  TPointerCache FIdleHosts;
  const IRouterOwnAddresses* FOwnAddresses;
  uint32_t FCapacity;
  uint32_t FWarningTick;
  int32_t FCreditLimit = InitialCreditLimit;
};

} // namespace corvalin
