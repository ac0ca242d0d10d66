/*
 * Steers the packets of TCP flows to the bulk connections that carry them, and creates, files and
 * removes those connections. A packet from the tunnel, from an end host or from the kernel is
 * matched by flow key or port pair; an opening SYN of an unknown flow may create a connection, and
 * a flow that has ended is remembered for a while so that its stragglers are dropped. Each
 * admitted connection stands in an age list and in two key tables, one for each direction, and
 * these change together. Maintain retires idle connections from the old end of the list.
 */
#include "bonding/bulkbondingmanager.h"

#include "bonding/meteredpacketsource.h"
#include "bonding/trafficclassrecord.h"
#include "foundation/log.h"
#include "routingcore/packetpools.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

namespace corvalin
{

namespace
{

// The table compares raw bytes, so a key with a segment and the same key without one are two
// entries; File relies on this.
T320BitKey KeyOf(const TFlowKey& Key)
{
  T320BitKey k;
  std::memcpy(k.Bytes, &Key, FlowKeyBytes);
  return k;
}

TFlowKey WithoutSegment(const TFlowKey& Key)
{
  TFlowKey k = Key;
  k.Segment = 0;
  return k;
}

TFlowKeyRecord Reversed(const TFlowKeyRecord& Record)
{
  TFlowKeyRecord r{};
  ReverseFlowKey(r.Key, Record.Key);
  return r;
}

// The sequence number of an opening SYN (no ACK, RST or FIN); false for any
// other packet.
bool ReadOpeningSyn(TPacketBuffer& Packet, uint32_t& Sequence)
{
  TBulkTCPView view;
  if (!ReadBulkTCPView(Packet, view) || (view.Flags & (tcpSYN | tcpACK | tcpRST | tcpFIN)) != tcpSYN)
    return false;
  Sequence = BulkSequence(view);
  return true;
}

// Free bulk-bonding releases of the manager.
constexpr int32_t brRecentlyClosedFromTunnel = 780;
constexpr int32_t brRecentlyClosedToTunnel = 783;
constexpr int32_t brUnknownToTunnel = 790;
constexpr int32_t brRecentlyClosedAck = 791;
constexpr int32_t brUnknownFromTunnel = 792;

} // namespace

TBulkBondingManager::TBulkBondingManager(const TSetup& Setup)
    : FSetup(Setup), FLogTag("[" + Setup.TunnelName + "] [WAN Optimizer] "),
      FUnexpectedSignals("Unexpected bulk connection signals",
                         Setup.Clock != nullptr ? *Setup.Clock : TClockSource::Real(), 5, 1000, lsCritical),
      FStalledHandshakes("Bulk connections closed in their handshake",
                         Setup.Clock != nullptr ? *Setup.Clock : TClockSource::Real(), 5, 10000, lsNotice),
      FStreamFaults("Bulk stream packets out of order",
                    Setup.Clock != nullptr ? *Setup.Clock : TClockSource::Real(), 5, 10000, lsWarning)
{
  // The log limiters are built before this body runs, so each picks its own fallback clock. From
  // here on the sockets, clock and random source in FSetup are not null; the directory has no
  // fallback and must be given.
  if (FSetup.Sockets == nullptr)
    FSetup.Sockets = &TBulkSocketFactory::System();
  if (FSetup.Clock == nullptr)
    FSetup.Clock = &TClockSource::Real();
  if (FSetup.Random == nullptr)
    FSetup.Random = &TRandomSource::Real();
  FSetup.Directory->JoinTunnel();
}

TBulkBondingManager::~TBulkBondingManager()
{
  // Retire only gives up the routing core's hold, so the wait covers connections that others still
  // use. It is left out when TryFinish has already locked the manager. The tunnel leaves the
  // directory last, when its keys are gone and the other tunnels' shares may grow.
  Retire();
  if (!IsLocked())
    WaitUntilEmptyAndLock();
  FSetup.Directory->LeaveTunnel();
}

void TBulkBondingManager::Retire()
{
  // RemoveConnection unlinks the oldest connection, so FOldest moves on with each round and the
  // loop ends with an empty list.
  while (FOldest != nullptr)
  {
    TCustomBulkConnection* c = FOldest;
    c->MarkClosing();
    RemoveConnection(c);
  }
}

// The step by step counterpart of the destructor's wait: a caller may repeat it until it returns
// true, and once locked it stays true without further work.
bool TBulkBondingManager::TryFinish()
{
  if (IsLocked())
    return true;
  ProcessReleasedObjects();
  return TryLockIfEmpty();
}

void TBulkBondingManager::FreePacket(TPacketBuffer* Packet, int32_t Reason)
{
  FSetup.Pools->FreePacket(Packet, Reason);
}

void TBulkBondingManager::PushToTunnel(TPacketBuffer* Packet)
{
  FSetup.ToTunnel->PushPacket(Packet);
}

uint32_t TBulkBondingManager::ToTunnelDelay() const
{
  const int64_t queued = FSetup.ToTunnel->QueuedBytes();
  if (queued <= 0)
    return 0;
  const int32_t rate = FSetup.ToTunnel->SharedEstimatedRate();
  if (rate < 1)
    return 300000;
  // One unit of rate counts as 128 bytes a second, and the result is in milliseconds: 64000 queued
  // bytes at rate 1000 give 64000000 / 128000 = 500. The cap of 300000 is also the answer when no
  // rate is known, and the 64-bit product keeps a long queue from overflowing.
  return uint32_t(std::min<int64_t>(queued * 1000 / (int64_t(rate) * 128), 300000));
}

int64_t TBulkBondingManager::ReadAhead(const TTrafficClassStatistics* Statistics) const
{
  // Each part is held at zero or above, so a negative reading of one cannot hide bytes counted in
  // another. Without statistics the queue alone counts.
  int64_t bytes = std::max<int64_t>(FSetup.ToTunnel->QueuedBytes(), 0);
  if (Statistics != nullptr)
  {
    // The sweep writes these on the routing core thread.
    bytes += std::max(TTrafficClassStatistics::Load(Statistics->Backlog), 0);
    bytes += std::max(TTrafficClassStatistics::Load(Statistics->LinkBacklog), 0);
  }
  return bytes;
}

void TBulkBondingManager::LogUnexpectedSignals(const TCustomBulkConnection& Connection)
{
  // The description is built only for a line that goes out.
  if (FUnexpectedSignals.Allow())
    FUnexpectedSignals.Write(Connection.Describe() + "ProcessFromTunnelPacket unexpected meta packet");
}

void TBulkBondingManager::NoteStreamDuplicate(const TCustomBulkConnection& Connection, uint32_t Sequence,
                                              uint32_t Length)
{
  // The counter moves for each duplicate, while the limiter may hold back the log line; the totals
  // in LogStatistics are thus complete even when the lines are not.
  ++FCounters.StreamDuplicate;
  if (FStreamFaults.Allow())
    FStreamFaults.Write(FormatLogPieces(Connection.Describe(), "Duplicate stream packet dropped: ", Length,
                                        " bytes ending at ", Sequence, ", ", Connection.ReceivedStreamBytes(),
                                        " taken"));
}

void TBulkBondingManager::NoteStreamGap(const TCustomBulkConnection& Connection, uint32_t Sequence,
                                        uint32_t Length)
{
  ++FCounters.StreamGap;
  if (FStreamFaults.Allow())
    FStreamFaults.Write(
        FormatLogPieces(Connection.Describe(), "Stream packet past a gap, connection reset: ", Length,
                        " bytes ending at ", Sequence, ", ", Connection.ReceivedStreamBytes(), " taken"));
}

bool TBulkBondingManager::IsRecentlyClosed(const TFlowKey& Key)
{
  return FRecentlyClosed.Contains(KeyOf(Key), true);
}

void TBulkBondingManager::EnterRecentlyClosed(const TFlowKey& Key)
{
  const T320BitKey k = KeyOf(Key);
  const auto tick = reinterpret_cast<void*>(uintptr_t(NowTick()));
  // Removing first renews the entry instead of keeping its old tick, and puts it at the young end.
  // Maintain relies on that order when it stops at the first entry that is too young. The tick
  // itself is stored in the pointer value, so nothing has to be freed with the entry.
  FRecentlyClosed.Remove(k);
  FRecentlyClosed.Add(k, tick);
  // A flood of unknown flows must not grow the table without end.
  while (FRecentlyClosed.Count() > BulkRecentlyClosedLimit)
    FRecentlyClosed.RemoveOldest();
}

TCustomBulkConnection* TBulkBondingManager::FindFromTunnel(const TFlowKey& Key) const
{
  void* v = nullptr;
  return FByFromTunnel.TryGetValue(KeyOf(Key), v) ? static_cast<TCustomBulkConnection*>(v) : nullptr;
}

TCustomBulkConnection* TBulkBondingManager::FindToTunnel(const TFlowKey& Key) const
{
  void* v = nullptr;
  return FByToTunnel.TryGetValue(KeyOf(Key), v) ? static_cast<TCustomBulkConnection*>(v) : nullptr;
}

TBulkConnectionPacing* TBulkBondingManager::FindByToTunnelKey(const TFlowKey& Key)
{
  return FindToTunnel(Key);
}

void TBulkBondingManager::ListAddFront(TCustomBulkConnection* C)
{
  // The newest connection is the head and FOldest the tail; in an empty list the new connection
  // becomes both.
  C->ListOlder = FNewest;
  C->ListNewer = nullptr;
  if (FNewest != nullptr)
    FNewest->ListNewer = C;
  else
    FOldest = C;
  FNewest = C;
}

// Each line picks the neighbour's link or, where there is no neighbour, the end of the list. The
// connection must be in the list: one outside it has two null links, and removing it would set
// both ends to null and lose the rest.
void TBulkBondingManager::ListRemove(TCustomBulkConnection* C)
{
  (C->ListNewer != nullptr ? C->ListNewer->ListOlder : FNewest) = C->ListOlder;
  (C->ListOlder != nullptr ? C->ListOlder->ListNewer : FOldest) = C->ListNewer;
  C->ListNewer = C->ListOlder = nullptr;
}

void TBulkBondingManager::Refresh(TCustomBulkConnection* C)
{
  const TBulkConnectionState s = C->State();
  // A connection that is shutting down or closed keeps its place, so late packets do not carry it
  // away from the old end where Maintain looks. One that has seen a reset is still moved.
  if ((s == bsReceiverEstablishedShutdown || s == bsSenderEstablishedShutdown || s == bsClosed) &&
      !C->HasEvent(beResetFromTunnel | beResetFromEndpoint))
    return;
  ListRemove(C);
  ListAddFront(C);
}

void TBulkBondingManager::File(TCustomBulkConnection* C)
{
  FByToTunnel.Add(KeyOf(C->ToTunnelKey().Key), C);
  FByFromTunnel.Add(KeyOf(C->FromTunnelKey().Key), C);
  // A flow with a segment is filed a second time without it, so that a lookup by a key whose
  // segment is 0 finds it too.
  if (C->ToTunnelKey().Key.Segment != 0)
    FByToTunnel.Add(KeyOf(WithoutSegment(C->ToTunnelKey().Key)), C);
  if (C->FromTunnelKey().Key.Segment != 0)
    FByFromTunnel.Add(KeyOf(WithoutSegment(C->FromTunnelKey().Key)), C);
}

void TBulkBondingManager::Unfile(TCustomBulkConnection* C)
{
  auto drop = [C](T320BitDictionary& D, const TFlowKey& Key)
  {
    void* v = nullptr;
    // The entry goes only if it still maps to this connection, since another flow that differs
    // only in its segment may hold the key without segment. When the segment is 0 both keys are
    // equal, and the second round finds nothing.
    for (const TFlowKey& k : {Key, WithoutSegment(Key)})
      if (D.TryGetValue(KeyOf(k), v) && v == C)
        D.Remove(KeyOf(k));
  };
  drop(FByToTunnel, C->ToTunnelKey().Key);
  drop(FByFromTunnel, C->FromTunnelKey().Key);
}

TCustomBulkConnection* TBulkBondingManager::Admit(TCustomBulkConnection* C)
{
  // A connection enters the list, the count and the tables only past this test, so
  // RemoveConnection can undo all of them without asking which were done.
  if (!C->IsUsable())
  {
    ++FCounters.CreateFailed;
    // Nothing else holds it: the routing core's release queues it, and the
    // next pass frees it.
    C->Release(buRoutingCore);
    ProcessReleasedObjects();
    return nullptr;
  }
  ListAddFront(C);
  ++FConnectionCount;
  File(C);
  return C;
}

TCustomBulkConnection* TBulkBondingManager::CreateConnection(TPacketBuffer& Packet, bool Receiver)
{
  uint32_t sequence = 0;
  // The result is not needed: for a SYN that also carries ACK, which the tunnel side lets through,
  // the sequence stays 0.
  ReadOpeningSyn(Packet, sequence);
  // Room is tested before anything is allocated, so a SYN over the limit costs only a counter and
  // the caller keeps the packet.
  if (!Directory().HasRoomForConnection(&FShare))
  {
    ++FCounters.OverLimit;
    return nullptr;
  }
  if (!AddObject())
    return nullptr;
  // The packet's own key names the direction it travels. A receiver's SYN comes from the end host,
  // so that key leads to the tunnel and the reversed one back; for a sender, whose SYN came out of
  // the tunnel, the two change places.
  const TFlowKeyRecord record = ReadFlowKeyRecord(Packet);
  TCustomBulkConnection* made = nullptr;
  if (Receiver)
    made = new TReceiverBulkConnection(*this, record, record, Reversed(record));
  else
    made = new TSenderBulkConnection(*this, record, Reversed(record), record);
  made->SetOpeningSequence(sequence);
  made = Admit(made);
  if (made == nullptr)
    LogFlowInternalError(Receiver ? "FEB2323CDA2323B3" : "FEB2323CDA2323B4", Packet.Hash,
                         Receiver ? "Unable to create bulk connection A"
                                  : "Unable to create bulk connection");
  return made;
}

bool TBulkBondingManager::ReopensRecentlyClosed(TPacketBuffer& Packet)
{
  // A client that reuses its port once its own side of the old connection
  // is gone (a connection ended by a reset leaves no TIME-WAIT) opens the
  // same flow again: its SYN starts a new connection, whereas everything
  // else of the flow is a straggler of the old one.
  uint32_t sequence = 0;
  if (!ReadOpeningSyn(Packet, sequence))
    return false;
  ForgetClosed(Packet.Hash);
  ++FCounters.Reopened;
  return true;
}

void TBulkBondingManager::ForgetClosed(const TFlowKey& Key)
{
  // Both directions: the reply of the new connection would otherwise be
  // taken for a straggler of the old one.
  TFlowKey reverse;
  ReverseFlowKey(reverse, Key);
  FRecentlyClosed.Remove(KeyOf(Key));
  FRecentlyClosed.Remove(KeyOf(reverse));
}

bool TBulkBondingManager::ReplacedByNewSyn(TCustomBulkConnection* Connection, TPacketBuffer& Packet)
{
  // The same reuse while the old connection still lives here (it goes only
  // 10 s after its last packet): its state would swallow the SYN, and the
  // client would wait out its retries. The old one goes at once; its ports
  // leave the directory first, so nothing its aborted socket still sends
  // reaches the end hosts.
  uint32_t sequence = 0;
  if (!ReadOpeningSyn(Packet, sequence) || !Connection->EndsFor(sequence))
    return false;
  Connection->MarkClosing();
  RemoveConnection(Connection);
  // This must follow RemoveConnection, which enters both keys as recently closed; otherwise the
  // replies of the new connection would be dropped as stragglers.
  ForgetClosed(Packet.Hash);
  ++FCounters.Reopened;
  return true;
}

// True means the packet was consumed, by a connection or by being freed. False leaves it with the
// caller, either because the flow is unknown or because its SYN starts the flow anew.
bool TBulkBondingManager::TakeKnownEndpointPacket(TPacketBuffer* Packet, TTrafficClassStatistics* Statistics,
                                                  int32_t ClosedReason)
{
  if (IsRecentlyClosed(Packet->Hash) && !ReopensRecentlyClosed(*Packet))
  {
    ++FCounters.RecentlyClosed;
    FreePacket(Packet, ClosedReason);
    return true;
  }
  TCustomBulkConnection* c = FindToTunnel(Packet->Hash);
  // Once the SYN has replaced the connection, c must not be used any more; the caller sees an
  // unknown flow and may create a new connection.
  if (c == nullptr || ReplacedByNewSyn(c, *Packet))
    return false;
  Refresh(c);
  c->ProcessEndpointPacket(Packet, Statistics);
  return true;
}

bool TBulkBondingManager::ProcessPacketFromTunnel(TPacketBuffer* Packet)
{
  // What a connection keeps may be freed by its socket threads.
  TPacketMemoryCacheManagers::BindToReserve(*Packet);
  const TFlowKey& key = Packet->Hash;
  if (IsRecentlyClosed(key) && !ReopensRecentlyClosed(*Packet))
  {
    ++FCounters.RecentlyClosed;
    FreePacket(Packet, brRecentlyClosedFromTunnel);
    return true;
  }
  TCustomBulkConnection* c = FindFromTunnel(key);
  if (c == nullptr && key.Segment != 0)
  {
    // The flow may be filed without the segment this packet carries. The connection then takes
    // over the packet's full key, so the next packet is found by the first lookup. The pointer
    // stays good, as only the table entries change.
    c = FindFromTunnel(WithoutSegment(key));
    if (c != nullptr)
      UpdateReceiverFlowKey(c->ToTunnelKey().Key, ReadFlowKeyRecord(*Packet));
  }
  if (c != nullptr && !ReplacedByNewSyn(c, *Packet))
  {
    Refresh(c);
    c->ProcessTunnelPacket(Packet);
    return true;
  }
  TBulkTCPView view;
  // Any SYN passes here, even one with ACK, whereas the end host's side creates a connection only
  // for a SYN without ACK or RST.
  if (!ReadBulkTCPView(*Packet, view) || (view.Flags & tcpSYN) == 0)
  {
    if (view.L3 == nullptr)
      ++FCounters.NotTCP;
    else
      ++FCounters.UnknownFlow;
    // Later packets of the flow then end at the first test of this method, until the entry ages
    // out or an opening SYN removes it.
    EnterRecentlyClosed(key);
    FreePacket(Packet, brUnknownFromTunnel);
    return true;
  }
  uint8_t origin = 0;
  // False, here and when no connection can be made, hands the SYN back to the caller unfreed.
  if (!FSetup.Paths->LookupFlow(key, origin) || origin != 3)
    return false;
  TCustomBulkConnection* created = CreateConnection(*Packet, false);
  if (created == nullptr)
    return false;
  created->ProcessTunnelPacket(Packet);
  return true;
}

bool TBulkBondingManager::ProcessEndpointPacket(TPacketBuffer* Packet, TTrafficClassStatistics* Statistics)
{
  TPacketMemoryCacheManagers::BindToReserve(*Packet);
  const TFlowKey& key = Packet->Hash;
  // Only TCP over IPv4 is taken; other packets stay with the caller.
  if (key.Family != 4 || key.Protocol != 6)
    return false;
  if (TakeKnownEndpointPacket(Packet, Statistics, brRecentlyClosedToTunnel))
    return true;
  TBulkTCPView view;
  if (ReadBulkTCPView(*Packet, view) && (view.Flags & (tcpSYN | tcpACK | tcpRST)) == tcpSYN)
  {
    TCustomBulkConnection* created = CreateConnection(*Packet, true);
    if (created == nullptr)
      return false;
    created->ProcessEndpointPacket(Packet, Statistics);
    return true;
  }
  // Unlike the tunnel side, this drop does not enter the flow as recently closed.
  ++FCounters.UnknownFlow;
  FreePacket(Packet, brUnknownToTunnel);
  return true;
}

bool TBulkBondingManager::ProcessPacketToTunnel(TAbstractMeteredPacketSource& Queue,
                                                TTrafficClassStatistics* Statistics)
{
  TPacketBuffer* head = Queue.Peek();
  if (head == nullptr || head->Hash.Family != 4 || head->Hash.Protocol != 6)
    return false;
  TBulkTCPView view;
  // The head is judged before it is popped, because only a packet still in the queue can take its
  // ordinary road. Flows already known are exempt from the room test, so a full directory turns
  // away new connections and not the packets of existing ones.
  const bool known = IsRecentlyClosed(head->Hash) || FindToTunnel(head->Hash) != nullptr;
  if (!known && ReadBulkTCPView(*head, view) && (view.Flags & (tcpSYN | tcpACK | tcpRST)) == tcpSYN &&
      !Directory().HasRoomForConnection(&FShare))
  {
    ++FCounters.OverLimit;
    return false;
  }
  TPacketBuffer* popped = Queue.Pop();
  if (popped == nullptr)
    return false;
  if (!ProcessEndpointPacket(popped, Statistics))
  {
    // Creation failed after the pop: the packet goes its ordinary road no
    // more, so it is counted and freed rather than lost silently.
    FreePacket(popped, brUnknownToTunnel);
  }
  return true;
}

bool TBulkBondingManager::OfferEnqueuedPacket(TPacketBuffer* Packet, TTrafficClassStatistics* Statistics)
{
  TBulkTCPView view;
  // Only a bare ACK qualifies: no other flag of the view, and a size equal to its headers, so 40
  // bytes with 40 of headers pass and 41 do not. Such a packet is never an opening SYN, so it can
  // neither reopen a flow nor replace a connection. It reaches its connection here without waiting
  // its turn in the queue.
  if (Packet->Hash.Protocol != 6 || !ReadBulkTCPView(*Packet, view) || view.Flags != tcpACK ||
      view.Size != view.HeaderBytes)
    return false;
  TPacketMemoryCacheManagers::BindToReserve(*Packet);
  return TakeKnownEndpointPacket(Packet, Statistics, brRecentlyClosedAck);
}

bool TBulkBondingManager::ProcessKernelPacket(TPacketBuffer* Packet, uint16_t SourcePort,
                                              uint16_t DestinationPort)
{
  TCustomBulkConnection* c = Directory().FindSocket(SourcePort, DestinationPort);
  // The directory is shared by the tunnels, so the pair may belong to another manager's
  // connection; that packet is left to the caller.
  if (c == nullptr || &c->Manager() != this)
    return false;
  TPacketMemoryCacheManagers::BindToReserve(*Packet);
  Refresh(c);
  c->ProcessKernelPacket(Packet);
  return true;
}

void TBulkBondingManager::UpdateReceiverFlowKey(const TFlowKey& ToTunnelKey, const TFlowKeyRecord& NewKey)
{
  TCustomBulkConnection* c = FindToTunnel(ToTunnelKey);
  if (c == nullptr)
    return;
  // Unfile works from the keys the connection holds now, so it has to run before the key changes;
  // the other way round, the old entries would stay and go on pointing at the connection.
  Unfile(c);
  c->SetFromTunnelKey(NewKey);
  File(c);
}

void TBulkBondingManager::UpdateSenderFlowKey(const TFlowKey& FromTunnelKey, const TFlowKeyRecord& NewKey)
{
  TCustomBulkConnection* c = FindFromTunnel(FromTunnelKey);
  if (c == nullptr)
    return;
  // The same order as in UpdateReceiverFlowKey, for the key of the other direction.
  Unfile(c);
  c->SetToTunnelKey(NewKey);
  File(c);
}

bool TBulkBondingManager::OwnsFlow(const TFlowKey& Key)
{
  return FindToTunnel(Key) != nullptr || FindFromTunnel(Key) != nullptr ||
         FRecentlyClosed.Contains(KeyOf(Key), false);
}

bool TBulkBondingManager::ReleaseFlow(const TFlowKey& Key)
{
  TCustomBulkConnection* c = FindFromTunnel(Key);
  if (c == nullptr)
    c = FindToTunnel(Key);
  if (c == nullptr)
    return false;
  // The connection is only marked: it keeps its place in the list and the tables, and its removal
  // is left to a later call.
  c->MarkClosing();
  return true;
}

void TBulkBondingManager::RemoveConnection(TCustomBulkConnection* C)
{
  // A client that never got through its handshake waits out its own
  // time-out: say in which state it stopped.
  const TBulkConnectionState s = C->State();
  // The ranges depend on the order in which the states are declared. The failed connect lies
  // within the sender's range and is taken out by name, so it is not reported as a stalled
  // handshake.
  const bool handshake = (s >= bsReceiverGotSYN && s <= bsReceiverSentSYNACK) ||
                         s == bsReceiverGotSYNACKACK ||
                         (s >= bsSenderNew && s <= bsSenderSentSYNACK && s != bsSenderSentConnectFailed);
  if (handshake && !C->SawReset() && FStalledHandshakes.Allow())
    FStalledHandshakes.Write(C->Describe() + "Closed before its handshake completed (events " +
                             std::to_string(C->Events()) + ")");
  ListRemove(C);
  --FConnectionCount;
  Unfile(C);
  // A port A of 0 means that no pair was filed, so there is no key to give back.
  if (C->PortA() != 0)
    Directory().UnregisterConnection(C->PortA(), C->PortB(), &FShare);
  C->AbortSocket();
  // Both directions are entered, so packets still under way from either side are dropped as
  // stragglers instead of being treated as a new flow.
  EnterRecentlyClosed(C->ToTunnelKey().Key);
  EnterRecentlyClosed(C->FromTunnelKey().Key);
  // The last step, since the connection may be freed once the routing core has let go of it;
  // nothing may touch C after this.
  if (!C->Release(buRoutingCore))
    LogFmt(lsCritical, "Internal error AFEC32323AB97890 ", FLogTag,
           "Routingcore failed to release connection");
}

void TBulkBondingManager::Maintain()
{
  if (Idle())
    return;
  const int64_t now = NowTick();
  // Each connection is looked at once per pass at most.
  const int32_t total = FConnectionCount;
  for (int32_t looked = 0; FOldest != nullptr && looked < total; ++looked)
  {
    TCustomBulkConnection* c = FOldest;
    // The list runs from old to young, so the pass ends at the first connection with recent
    // activity instead of walking them all.
    if (now - c->LastActivityTick() < BulkIdleRemovalTicks)
      break;
    // One that is still in use or not finished goes to the young end, so it does not block those
    // behind it at the next pass. This pass ends there.
    if (c->HasOtherUsers(buRoutingCore) || !c->IsFinished())
    {
      ListRemove(c);
      ListAddFront(c);
      break;
    }
    RemoveConnection(c);
  }
  for (TCustomBulkConnection* c = FNewest; c != nullptr; c = c->ListOlder)
    c->RepeatCongestionReport();
  // The connections released above are freed here, as far as nobody else still holds them.
  ProcessReleasedObjects();
  while (FRecentlyClosed.Count() > 0)
  {
    const auto closed = int64_t(uintptr_t(FRecentlyClosed.GetOldestValue()));
    // The entries stand in the order they were entered, so the first one that is too young ends
    // the clean-up.
    if (now - closed < BulkRecentlyClosedTicks)
      break;
    FRecentlyClosed.RemoveOldest();
  }
}

std::string TBulkBondingCounters::Describe(const TBulkBondingCounters& Before) const
{
  const std::pair<uint64_t TBulkBondingCounters::*, const char*> Drops[] = {
      {&TBulkBondingCounters::RecentlyClosed, " of recently closed flows"},
      {&TBulkBondingCounters::UnknownFlow, " of unknown flows"},
      {&TBulkBondingCounters::NotTCP, " not TCP"},
      {&TBulkBondingCounters::OverLimit, " SYNs over the limit"},
      {&TBulkBondingCounters::CreateFailed, " SYNs without a socket"},
  };
  const std::pair<uint64_t TBulkBondingCounters::*, const char*> Others[] = {
      {&TBulkBondingCounters::Reopened, " flows reopened"},
      {&TBulkBondingCounters::StreamDuplicate, " stream duplicates"},
      {&TBulkBondingCounters::StreamGap, " resets for a stream gap"},
  };
  std::string Text;
  auto Add = [&](const auto& List, const char* Lead)
  {
    std::string Part;
    // Only counters that moved since Before are named, with their difference. If recently closed
    // flows went from 5 to 8 and stream gaps from 0 to 1, the text is "dropped 3 of recently
    // closed flows; 1 resets for a stream gap"; with no change it is empty.
    for (const auto& [Field, Name] : List)
      if (this->*Field != Before.*Field)
        Part += (Part.empty() ? "" : ", ") + std::to_string(this->*Field - Before.*Field) + Name;
    if (!Part.empty())
      Text += (Text.empty() ? "" : "; ") + std::string(Lead) + Part;
  };
  Add(Drops, "dropped ");
  Add(Others, "");
  return Text;
}

void TBulkBondingManager::LogStatistics()
{
  const TBulkReadTotals reads = FReadCounters.Load();
  // An idle manager writes no line. The counters themselves are never reset: the copies kept at
  // the last line serve as the base for the next differences.
  if (reads == FLoggedReads && FCounters == FLoggedCounters)
    return;
  std::string line =
      FLogTag + "In " + std::to_string(BulkStatisticsTicks / 10) + " s: " + reads.Describe(FLoggedReads);
  if (const std::string drops = FCounters.Describe(FLoggedCounters); !drops.empty())
    line += "; " + drops;
  Log(lsDebug, line);
  FLoggedReads = reads;
  FLoggedCounters = FCounters;
}

} // namespace corvalin
