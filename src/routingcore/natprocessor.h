// The one manipulation core of source NAT and port forwarding: the per-flow
// translation records, the three tables that find them (by the key a packet
// has before translation, after it, and the key of its replies), and the
// rewrites of packets, their replies and the ICMP errors about either. A
// kind of processor says only which end of a flow it rewrites (the source
// for masquerading, the destination for forwarding), how its tables keep a
// key's segment, and how a new flow is translated (its rule, address, port).
//
//   forward:  a packet as it came; its record by the untranslated key, made
//             by the kind on the flow's first packet; its end rewritten to
//             the translated key's
//   reverse:  a reply; its record by the reply key; its other end rewritten
//             back to the untranslated key's
//   ICMP:     an error about a packet of either direction gets the embedded
//             packet and the outer address rewritten the same way
//
// A record lives from the first translated packet of a flow until the flow
// table frees the flow (RemoveFlow with its untranslated or translated key)
// or the processor ends; there is no time-out of its own. Records come from
// a block pool and are bounded: at the limit a new flow stays untranslated
// and a rate-limited error says so. Only the routing core thread calls a
// processor; nothing here throws, blocks or allocates per packet beyond the
// pools' and tables' growth.
#pragma once

#include "foundation/hashdictionaries.h"
#include "foundation/memorycachemanager.h"
#include "foundation/monotonicclock.h"
#include "routingcore/flowkey.h"
#include "routingcore/natrules.h"
#include "routingcore/ratelimitedlog.h"

#include <cstdint>

namespace corvalin
{

class TIPPortManager;
struct TNATPacket;

struct TNATFlowRecord
{
  TFlowKey Untranslated; // as the first packet arrived
  TFlowKey Translated;   // after the translation
  TFlowKey Reply;        // the key of the replies, before their translation back
  bool HasPort;          // a port (or ICMP identifier) was taken from the port manager
};

// A negative segment of a table keeps a key's own (see AddEntry).
inline constexpr int32_t NATKeepSegment = -1;

// What a kind of processor rewrites and how its tables key a record: each
// segment is NATKeepSegment (the key's own) or the one every key of that
// table is stored with.
struct TNATManipulation
{
  bool Source;                 // the source end (masquerading), else the destination (forwarding)
  int32_t UntranslatedSegment; // the untranslated keys'
  int32_t TranslatedSegment;   // the translated keys'
  int32_t ReplySegment;        // the reply keys', as stored
  int32_t ReplyLookupSegment;  // the reply keys', as a reply looks them up
};

class TNATProcessor
{
public:
  static constexpr uint32_t DefaultMaxFlows = 262144;

  TNATProcessor(TIPPortManager& Ports, const TClockSource& Clock, uint32_t MaxFlows,
                const TNATManipulation& Manipulation);
  virtual ~TNATProcessor();
  TNATProcessor(const TNATProcessor&) = delete;
  TNATProcessor& operator=(const TNATProcessor&) = delete;

  // Rebuilds the rules when the settings changed since the last call.
  virtual void ReloadRules() = 0;
  virtual void ClearRules() = 0;
  // Forgets the record whose untranslated or translated key is Key, and the
  // public port it took.
  void RemoveFlow(const TFlowKey& Key);
  // IPHeader holds Length bytes of an IPv4 packet, Key is its flow key. True
  // when the packet was translated; with UpdateKey, Key then follows.
  bool TranslateForward(uint8_t* IPHeader, TFlowKey& Key, bool UpdateKey, uint32_t Length);
  bool TranslateReverse(uint8_t* IPHeader, TFlowKey& Key, bool UpdateKey, uint32_t Length);

  uint32_t FlowCount() const { return FFlowCount; }
  // New flows left untranslated because the record limit was reached.
  uint64_t RefusedFlows() const { return FRefusedFlows; }
  // New flows left untranslated because no public port was free.
  uint64_t PortExhaustions() const { return FPortExhaustions; }

protected:
  // The kind's part of a flow's first packet: chooses its rule, makes the
  // record (StartRecord) and sets its translated key, taking a public port
  // where the kind does; null leaves the flow untranslated.
  virtual TNATFlowRecord* NewTranslation(const TFlowKey& Key) = 0;
  // A new record with Key as its untranslated and translated key, or null at
  // the limit (counted and logged).
  TNATFlowRecord* StartRecord(const TFlowKey& Key);
  void FreeRecord(TNATFlowRecord* Record);
  // Counts and logs (rate-limited) a flow whose public port could not be
  // taken: Translated names the public address and the remote endpoint.
  void ReportPortExhaustion(const TFlowKey& Translated);

  TIPPortManager& FPorts;

private:
  bool TranslateErrorForward(TNATPacket& Packet, TFlowKey& Key, bool UpdateKey);
  bool TranslateErrorReverse(TNATPacket& Packet, TFlowKey& Key, bool UpdateKey);
  // A new record: into the three tables.
  void AddRecord(TNATFlowRecord* Record);
  // Takes the record out of all three tables and frees it.
  void DropRecord(TNATFlowRecord* Record);

  // Add-when-absent under Key with its segment replaced by Segment (a
  // negative Segment keeps the key's own).
  static void AddEntry(T320BitDictionary& Table, const TFlowKey& Key, int32_t Segment,
                       TNATFlowRecord* Record);
  static TNATFlowRecord* FindEntry(const T320BitDictionary& Table, const TFlowKey& Key, int32_t Segment);
  // Removes the entry only when it belongs to Record: a key that another
  // record owns stays with it.
  static void RemoveEntry(T320BitDictionary& Table, const TFlowKey& Key, int32_t Segment,
                          TNATFlowRecord* Record);
  static T320BitKey TableKey(const TFlowKey& Key, int32_t Segment);
  // The segment an embedded packet's key is built in for a lookup in a table
  // that keys with TableSegment.
  static uint16_t LookupSegment(int32_t TableSegment, uint16_t KeySegment);
  // Copies Key over the packet's key, lookup hints cleared.
  static void StoreKey(TFlowKey& PacketKey, const TFlowKey& Key);

  const TNATManipulation FManipulation;
  T320BitDictionary FUntranslated;
  T320BitDictionary FTranslated;
  T320BitDictionary FReply;

  TMemoryCacheManager FRecords;
  TRateLimitedLog FLimitLog;
  TRateLimitedLog FPortLog;
  uint32_t FMaxFlows;
  uint32_t FFlowCount = 0;
  uint64_t FRefusedFlows = 0;
  uint64_t FPortExhaustions = 0;
};

// A processor with a rule list of its own: keeping the rules is the same for
// every kind of processor; only what a rule means differs.
template <typename TRule, size_t KeyBytes>
class TRuledNATProcessor : public TNATProcessor
{
public:
  void ReloadRules() override { FRules.Reload(FWhat); }
  void ClearRules() override { FRules.Clear(); }
  // False when an identical rule is already there.
  bool AddRule(const TRule& Rule) { return FRules.Add(Rule); }
  // An unknown rule is ignored.
  void RemoveRule(const TRule& Rule) { FRules.Remove(Rule); }
  const std::vector<TRule>& Rules() const { return FRules.Items(); }

protected:
  // Source: the settings the rules are rebuilt from, or null for rules the
  // routing core adds and removes itself; What names them in the log.
  TRuledNATProcessor(TIPPortManager& Ports, const TNATRuleSource<TRule>* Source, const char* What,
                     const TClockSource& Clock, uint32_t MaxFlows, const TNATManipulation& Manipulation)
      : TNATProcessor(Ports, Clock, MaxFlows, Manipulation), FRules(Source), FWhat(What)
  {
  }

  TNATRuleList<TRule, KeyBytes> FRules;

private:
  const char* FWhat;
};

} // namespace corvalin
