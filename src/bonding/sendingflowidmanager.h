// All flow senders of one tunnel group: found by flow key for each packet
// and by flow identifier for each acknowledgement record, expired after
// 16 s idle, and scanned round-robin for retransmissions that are due. The
// due queue lists the senders with a piece to resend, oldest first; the
// routing core peeks a piece, writes it, and commits (or rotates, or
// discards when the flow is gone).
#pragma once

#include "bonding/bondingflowsender.h"
#include "bonding/droplog.h"
#include "foundation/caches.h"
#include "foundation/hashdictionaries.h"
#include "foundation/monotonicclock.h"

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
  // cannot be sent, the process goes on.
  bool GetOrCreateSender(TPacketBuffer* Packet, bool TrackRetransmissions, uint16_t Segment,
                         TBondingFlowSender*& Sender, bool& IsNew);
  bool FindSender(uint32_t FlowID, TBondingFlowSender*& Sender);
  void ExpireIdleSenders();
  // One acknowledgement message as received (head included).
  void ProcessAckRecords(const uint8_t* Message, uint32_t Length);
  void CollectDueRetransmissions();
  // Every sender's copies sent in the last AgeMs fall due now (a channel
  // went silent); returns how many, and the senders join the due queue.
  int32_t ExpediteRetransmissions(uint32_t AgeMs);
  // Expedited pieces not sent yet: a pass may send that many beyond its one
  // piece per due sender (none once the due queue ran empty).
  int32_t ExpeditedOwed() const { return FExpeditedOwed; }
  void ExpeditedSent() { FExpeditedOwed -= FExpeditedOwed > 0 ? 1 : 0; }
  void ForgetExpedited() { FExpeditedOwed = 0; }
  int32_t GetDueRetransmissionCount() const { return FDue.Count(); }
  bool PeekDueRetransmission(const uint8_t*& Data, uint32_t& Length, const TFlowKeyRecord*& KeyRecord);
  void CommitRetransmission();
  void RotateDueRetransmissions();
  void DiscardHeadRetransmissions();
  bool TouchSenderByKey(const TFlowKey& Key, uint32_t& FlowID);
  bool GetSenderRateByKey(const TFlowKey& Key, uint32_t& FlowID, uint32_t& RateKbps);

  int32_t SenderCount() const { return FIDs.Count(); }
  int32_t PendingCount() const { return FPending.Count(); }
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
  void Free(TBondingFlowSender* Sender);
  uint32_t Now() const { return FTick->load(std::memory_order_relaxed); }

  const TClockSource& FClock;
  const std::atomic<uint32_t>* FTick;
  TDictionaryMemoryCacheManagers* FDictionaryAllocator;
  TIntegerCache FIDs; // flow id -> sender, most recently used first
  T320BitDictionary FKeys;
  TPacketMemoryCacheManagers* FPacketPools;
  TIntegerCache FDue;
  TIntegerCache FPending;
  int32_t FExpeditedOwed = 0;
  uint32_t FNextFlowID = 0;
  uint32_t FSendersCreated = 0;
  uint32_t FFirstSequence = 0;
  TMemoryCacheManager FSenderPool;
  TMemoryCacheManager FRetransmissionPool;
  TFlowSenderContext FContext;
  TDropLog FOutOfIDs{"Ran out of flow IDs!", 50, lsEmergency};
};

} // namespace corvalin
