// All flow senders of one tunnel group: found by flow key for each packet
// and by flow identifier for each acknowledgement record, expired after
// 16 s idle. Senders that keep copies wait in a timer keyed by their
// earliest due copy, and the millisecond step moves those whose time came
// and who have a piece due into the due queue: its cost follows the due
// work, not the number of reliable flows. The due queue lists the senders
// with a piece to resend, oldest first; the routing core peeks a piece,
// writes it, and commits (or rotates, or discards when the flow is gone).
// A sender leaving the due queue with copies left goes back to the timer.
#pragma once

#include "bonding/bondingflowsender.h"
#include "foundation/caches.h"
#include "foundation/hashdictionaries.h"
#include "foundation/monotonicclock.h"
#include "routingcore/flowrouter.h"
#include "routingcore/ratelimitedlog.h"

#include <atomic>
#include <cstdint>

namespace corvalin
{

class TSendingFlowIDManager
{
public:
  static constexpr int32_t IdleSeconds = 15;
  static constexpr uint32_t MaxSendersCreated = 0xFFFFFFFFu;

  TSendingFlowIDManager(TPacketMemoryCacheManagers* PacketPools,
                        TDictionaryMemoryCacheManagers* DictionaryAllocator, TPayloadCodecs* Codecs,
                        const TClockSource& Clock = TClockSource::Real(),
                        const std::atomic<uint32_t>* Tick = nullptr);
  ~TSendingFlowIDManager();
  TSendingFlowIDManager(const TSendingFlowIDManager&) = delete;
  TSendingFlowIDManager& operator=(const TSendingFlowIDManager&) = delete;

  // The sender of the packet's flow key, made when new. False (logged,
  // rate-limited) once every flow identifier was handed out: the packet
  // cannot be sent, the process goes on. A new sender names the segment
  // the tunnel's group puts on its wire for Segment (set below), else
  // Segment itself.
  bool GetOrCreateSender(TPacketBuffer* Packet, bool TrackRetransmissions, uint16_t Segment,
                         TBondingFlowSender*& Sender, bool& IsNew);
  bool FindSender(uint32_t FlowID, TBondingFlowSender*& Sender);
  void ExpireIdleSenders();
  // One acknowledgement message as received (head included).
  void ProcessAckRecords(const uint8_t* Message, uint32_t Length);
  // Moves the senders whose earliest copy is due by now into the due queue.
  void CollectDueRetransmissions();
  // Every sender's copies sent in the last AgeMs that may be missing while
  // the channels of Doubt are silent (carriers.h) fall due now (a channel
  // went silent); returns how many, and the senders join the due queue.
  int32_t ExpediteRetransmissions(uint32_t AgeMs, uint32_t Doubt = AllCarriers);
  // Expedited pieces not sent yet: a pass may send that many beyond its one
  // piece per due sender (none once the due queue ran empty).
  int32_t ExpeditedOwed() const { return FExpeditedOwed; }
  void ExpeditedSent() { FExpeditedOwed -= FExpeditedOwed > 0 ? 1 : 0; }
  void ForgetExpedited() { FExpeditedOwed = 0; }
  int32_t GetDueRetransmissionCount() const { return FDue.Count(); }
  bool PeekDueRetransmission(const uint8_t*& Data, uint32_t& Length, const TFlowKeyRecord*& KeyRecord);
  // The peeked piece went out again on the channel Carrier.
  void CommitRetransmission(uint32_t Carrier = UntrackedCarrier);
  void RotateDueRetransmissions();
  void DiscardHeadRetransmissions();
  bool TouchSenderByKey(const TFlowKey& Key, uint32_t& FlowID);
  bool GetSenderRateByKey(const TFlowKey& Key, uint32_t& FlowID, uint32_t& RateKbps);

  int32_t SenderCount() const { return FIDs.Count(); }
  // Senders waiting in the timer for a copy to fall due.
  int32_t PendingCount() const { return FTimer.Count(); }
  // The group whose tunnel these senders cross: it decides which segments
  // travel tagged. Kept for the manager's life.
  void SetSegmentCarrier(const TRoutingTargetGroup* Group) { FSegmentCarrier = Group; }
  // Where senders made from now on report what the peer sends wrong.
  void SetFaultLogs(TPeerFaultLogs* Faults) { FContext.Faults = Faults; }
  // Where senders made from now on count the copies their limit pushed out.
  void SetPushedOutCounter(uint64_t* Counter) { FContext.PushedOutCopies = Counter; }
  uint32_t SendersCreated() const { return FSendersCreated; }
  uint32_t NextFlowID() const { return FNextFlowID; }
  // Where the counters stand, for a start after a restart or a test that
  // crosses their wrap.
  void SetCounters(uint32_t NextFlowID, uint32_t SendersCreated);
  // The sequence number new senders start from: 0 is what every receiver
  // waits for; another value lets a test cross the counter's wrap.
  void SetFirstSequence(uint32_t Value) { FFirstSequence = Value; }

private:
  TBondingFlowSender* FindByKey(const TFlowKey& Key);
  // True when the carrier's VLAN list moved since Sender's segment was
  // chosen and the segment on the wire is now another: Sender is retired.
  bool SegmentMoved(TBondingFlowSender& Sender, uint16_t Segment);
  void Free(TBondingFlowSender* Sender);
  // Into the due queue (once) when a copy is due, else back to the timer
  // when it keeps copies.
  void Reschedule(TBondingFlowSender* Sender);
  uint32_t Now() const { return FTick->load(std::memory_order_relaxed); }

  const TClockSource& FClock;
  const std::atomic<uint32_t>* FTick;
  TDictionaryMemoryCacheManagers* FDictionaryAllocator;
  TIntegerCache FIDs; // flow id -> sender, most recently used first
  T320BitDictionary FKeys;
  TPacketMemoryCacheManagers* FPacketPools;
  TIntegerCache FDue;
  TRetransmissionTimer FTimer;
  int32_t FExpeditedOwed = 0;
  uint32_t FNextFlowID = 0;
  uint32_t FSendersCreated = 0;
  uint32_t FFirstSequence = 0;
  TMemoryCacheManager FSenderPool;
  TMemoryCacheManager FRetransmissionPool;
  TFlowSenderContext FContext;
  const TRoutingTargetGroup* FSegmentCarrier = nullptr;
  TRateLimitedLog FOutOfIDs{"Ran out of flow IDs!", TClockSource::Real(), 1, 5000, lsEmergency};
};

} // namespace corvalin
