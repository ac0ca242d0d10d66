/*
 * Ends one TCP flow of a tunnel at a local socket and carries its bytes across, as the part that
 * both the receiver and the sender side share. Peer packets pass the order check in
 * ProcessTunnelPacket, wait in FFromTunnel and are written out by WriteQueuedData; bytes read by
 * ReadFromSocket leave as stream packets built from FHeaderTemplate. Packets between the local
 * socket's kernel side and the real endpoint are readdressed in place. The threads meet in atomic
 * event bits, the writer state and the socket lock, and an event is set before the signal or
 * shutdown that follows from it. UpdateCongestionState turns the fill of FFromTunnel into the rate
 * and delay by which the peer paces its reads.
 */
#include "bonding/bulkconnection.h"

#include "bonding/bulkbondingmanager.h"
#include "bonding/trafficclassrecord.h"
#include "foundation/internetchecksum.h"
#include "foundation/log.h"
#include "routingcore/ipchecks.h"
#include "routingcore/packetparsing.h"
#include "routingcore/packetpools.h"

#include <algorithm>
#include <cstring>

namespace corvalin
{

namespace
{

// In milliseconds. It does not fit the report's 16-bit delay, so UpdateCongestionState sends it as
// 65535 while comparing the full value.
constexpr uint32_t ReportDelayCeiling = 300000;
// A queue of fewer packets than the raise's count still raises the reported
// rate only while it holds no more than this.
constexpr int64_t BulkRaiseRateBelowBytes = 65536;
// How often a report that still holds the peer back goes again, and how long
// any new report is repeated after it changed.
constexpr int64_t ReportRepeatMs = 1000;
constexpr int64_t ReportRepeatAfterChangeMs = 3000;

// Doubles from 1 until Value is reached: 1000 gives 1024, 0 and 1 give 1. The result stops at
// 1048576, so a larger Value gets a power of two below itself.
uint32_t SmallestPowerOfTwo(uint32_t Value)
{
  uint32_t p = 1;
  while (p < Value && p < (1u << 20))
    p <<= 1;
  return p;
}

void WriteBE32(uint8_t* P, uint32_t Value)
{
  P[0] = uint8_t(Value >> 24);
  P[1] = uint8_t(Value >> 16);
  P[2] = uint8_t(Value >> 8);
  P[3] = uint8_t(Value);
}

// The IPv4 address of a key as the packet carries it (network order).
uint32_t KeyAddress(const uint8_t* Bytes)
{
  // Keys hold 16-byte addresses; an IPv4 address takes the last four bytes.
  uint32_t a;
  std::memcpy(&a, Bytes + 12, 4);
  return a;
}

// Indexed by the state's number, so a state added to the enumeration needs its name at the same
// place here. IsFinished also compares states by this order.
constexpr const char* StateNames[] = {
    "Unknown",
    "ReceiverNew",
    "ReceiverGotSYN",
    "ReceiverSentConnect",
    "ReceiverGotConnectSuccess",
    "ReceiverCreatedListener",
    "ReceiverListenerAccepted",
    "ReceiverSentSYNACK",
    "ReceiverGotConnectFailed",
    "ReceiverSentICMPReject",
    "ReceiverGotSYNACKACK",
    "ReceiverEstablished",
    "ReceiverEstablishedShutdown",
    "SenderNew",
    "SenderGotConnect",
    "SenderCreatedConnectingSocket",
    "SenderSentSYN",
    "SenderSentConnectSuccess",
    "SenderGotICMPReject",
    "SenderSentConnectFailed",
    "SenderSentSYNACK",
    "SenderSentSYNACKACK",
    "SenderEstablished",
    "SenderEstablishedShutdown",
    "Closed",
};

} // namespace

const char* BulkConnectionStateName(TBulkConnectionState State)
{
  // The bound keeps a value past the last state from reading beyond the table.
  return State <= bsClosed ? StateNames[State] : "?";
}

// Fills View only when the packet holds one IPv4 TCP header whole; on false View is untouched. The
// checks go from the outside in: 40 bytes must be there before the IP header is read, and the
// total length must leave 20 bytes for TCP before its header length and flags are read.
bool ReadBulkTCPView(TPacketBuffer& Packet, TBulkTCPView& View)
{
  uint8_t* l3 = Packet.L3;
  if (l3 == nullptr || Packet.Size < 40 || Packet.RoomFrom(l3) < Packet.Size)
    return false;
  // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes.
  const uint32_t ipHeader = uint32_t(l3[0] & 0x0F) * 4;
  const uint32_t total = ReadBE16(l3 + 2);
  if ((l3[0] >> 4) != 4 || ipHeader < 20 || l3[9] != 6 || total > Packet.Size || total < ipHeader + 20)
    return false;
  // A later fragment carries no TCP header of its own.
  if ((ReadBE16(l3 + 6) & 0x1FFF) != 0)
    return false;
  uint8_t* l4 = l3 + ipHeader;
  const uint32_t tcpHeader = uint32_t(l4[12] >> 4) * 4;
  if (tcpHeader < 20 || ipHeader + tcpHeader > total)
    return false;
  View.L3 = l3;
  View.L4 = l4;
  View.HeaderBytes = ipHeader + tcpHeader;
  // The length from the IP header, not the buffer's: bytes behind the datagram do not count as
  // payload.
  View.Size = total;
  View.Flags = l4[13];
  return true;
}

// Measures the peer's arrival rate over windows of at least BulkArrivalWindowMs and keeps a
// decaying peak. Taken is a running 32-bit stream position, not a count since the last call.
void UpdateBulkArrival(TBulkArrivalMeter& Meter, int64_t NowMs, uint32_t Taken)
{
  const int64_t elapsed = NowMs - Meter.WindowStart;
  if (elapsed < BulkArrivalWindowMs)
    return;
  // The 32-bit subtraction stays right when the position wraps: from 4294967196 to 100 is 200
  // bytes.
  const int64_t rate = int64_t(Taken - Meter.WindowTaken) * 1000 / elapsed;
  int64_t peak = Meter.PeakBytesPerSecond;
  // Twenty windows leave a third of 1 % of a peak.
  const int64_t windows = std::min<int64_t>(elapsed / BulkArrivalWindowMs, 20);
  // One quarter goes for each whole window that passed, the last of them in the line after the
  // loop. After three silent windows a peak of 1000 goes to 750, 563 and 423.
  for (int64_t i = 1; i < windows; ++i)
    peak -= peak / 4;
  Meter.PeakBytesPerSecond = std::max(rate, peak - peak / 4);
  Meter.WindowStart = NowMs;
  Meter.WindowTaken = Taken;
}

// How many bytes may wait for the socket before the connection is reset: the hold level plus what
// arrives at the peak rate during BulkHoldReactionMs, since the peer goes on sending until the
// hold reaches it. The clamp bounds the result for very slow and very fast flows.
int64_t BulkFromTunnelLimit(int64_t PeakBytesPerSecond)
{
  const int64_t margin = std::max<int64_t>(PeakBytesPerSecond, 0) * BulkHoldReactionMs / 1000;
  return std::clamp(BulkHoldBytes + margin, BulkMaxFromTunnelBytes, BulkFromTunnelCeilingBytes);
}

// Cuts the payload off and keeps addresses, ports, sequence and flags: a 1500-byte packet with 40
// header bytes becomes 40 bytes. A packet that is no whole TCP packet or has no payload stays as
// it is.
void TrimToHeaders(TPacketBuffer& Packet)
{
  TBulkTCPView view;
  if (!ReadBulkTCPView(Packet, view) || view.Size == view.HeaderBytes)
    return;
  WriteBE16(view.L3 + 2, uint16_t(view.HeaderBytes));
  Packet.Size -= view.Size - view.HeaderBytes;
  Packet.L3L4HeaderSize = view.HeaderBytes;
  Packet.Payload = view.L3 + view.HeaderBytes;
  // The IP length and the payload are both covered by checksums, so these are made anew after the
  // cut.
  UpdatePacketChecksums(view.L3, true, true);
}

// Cannot report failure itself: without a socket or a port pair FSocket stays null or both ports
// stay 0, and BindLocalSocket then returns false. The last reported rate starts at the ceiling in
// kbit/s, for 1000 Mbit/s 1000000, so reporting just that is no change.
TCustomBulkConnection::TCustomBulkConnection(TBulkBondingManager& Manager, const TFlowKeyRecord& MadeFrom,
                                             const TFlowKeyRecord& ToTunnel, const TFlowKeyRecord& FromTunnel)
    : TManagedObject(&Manager.ReleaseQueue(), buRoutingCore), FManager(Manager), FMadeFrom(MadeFrom),
      FToTunnel(ToTunnel), FFromTunnel_Key(FromTunnel),
      FFromTunnel(int32_t(std::min<uint64_t>(uint64_t(Manager.RateCeiling()) * 100, INT32_MAX)), 100,
                  int32_t(SmallestPowerOfTwo(Manager.RateCeiling()))),
      FLogTag(Manager.LogTag() + " " + FormatFlowKey(MadeFrom.Key) + " "),
      FLastReportedRate(Manager.RateCeiling() * 1000), FPacedRate(Manager.RateCeiling() * 1000)
{
  FFromTunnel.SetClock(&Manager.Clock());
  FLastActivity = Manager.NowTick();
  FLastReportTime = Manager.Clock().Milliseconds();
  FArrival.WindowStart = FLastReportTime;
  FSocket = Manager.Sockets().Open();
  // Port 0 means nothing is registered in the directory; the destructor and BindLocalSocket go by
  // it.
  if (FSocket != nullptr && !Manager.Directory().RegisterConnection(this, FPortA, FPortB, &Manager.Share()))
    FPortA = FPortB = 0;
  // The local socket's own flow: A:port A to B:port B.
  std::memset(&FKernelKey, 0, sizeof(FKernelKey));
  // The IPv4-mapped form of a 16-byte address: ten zero bytes, two of 0xFF, then the address.
  FKernelKey.Key.SourceAddress[10] = FKernelKey.Key.SourceAddress[11] = 0xFF;
  FKernelKey.Key.DestinationAddress[10] = FKernelKey.Key.DestinationAddress[11] = 0xFF;
  const uint32_t a = Manager.TunAddressA();
  const uint32_t b = Manager.TunAddressB();
  std::memcpy(FKernelKey.Key.SourceAddress + 12, &a, 4);
  std::memcpy(FKernelKey.Key.DestinationAddress + 12, &b, 4);
  FKernelKey.Key.Family = 4;
  FKernelKey.Key.Protocol = 6;
  FKernelKey.Key.SourcePort = FPortA;
  FKernelKey.Key.DestinationPort = FPortB;
  // One-shot: after an event the reader hears nothing more of this socket until it is armed again.
  // The writer's event stays armed and is edge-triggered. Both carry a bare pointer, which holds
  // no reference to the connection.
  ReaderEvent.events = EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLONESHOT | EPOLLET;
  ReaderEvent.data.ptr = this;
  WriterEvent.events = EPOLLOUT | EPOLLERR | EPOLLHUP | EPOLLET;
  WriterEvent.data.ptr = this;
  BuildHeaderTemplate();
}

// Gives back the ports and the packets still queued or kept. All of it goes through the manager,
// its pools and its directory, so the manager has to outlive its connections.
TCustomBulkConnection::~TCustomBulkConnection()
{
  // The peer's reader stops waiting for this side's drain.
  if (FReportedDelay != 0 || FLastReportedDelay != 0)
    FManager.Paths().QueueFlowCongestion(FToTunnel, FReportedRate, 0);
  if (FSocket != nullptr)
    FSocket->AbortOnClose();
  FSocket.reset();
  if (FPortA != 0)
    FManager.Directory().UnregisterListener(this, FPortA, &FManager.Share());
  while (TPacketBuffer* p = FFromTunnel.PopPacket())
    FManager.Pools().FreePacket(p, brFromTunnelQueueLeft);
  FreePacket(FStoredSYN, brStoredSYNLeft);
  FreePacket(FStoredACK, brStoredACKLeft);
  FreePacket(FStoredSYNACK, brStoredSYNACKLeft);
  FreePacket(FPartial, brPartialLeft);
}

std::string TCustomBulkConnection::Describe() const
{
  return FLogTag + "[" + BulkConnectionStateName(State()) + "] ";
}

// Takes the pointer by reference and clears it, so a second call on the same variable does
// nothing. Null is accepted.
void TCustomBulkConnection::FreePacket(TPacketBuffer*& Packet, int32_t Reason)
{
  if (Packet != nullptr)
    FManager.Pools().FreePacket(Packet, Reason);
  Packet = nullptr;
}

// Tries up to four port pairs: the one from the constructor and three redraws, as another socket
// may already use the local port. When the last bind fails the pair stays registered and the
// destructor gives it back.
bool TCustomBulkConnection::BindLocalSocket()
{
  constexpr int32_t Redraws = 3;
  if (FSocket == nullptr || FPortA == 0)
    return false;
  for (int32_t redraw = 0;; ++redraw)
  {
    if (FSocket->Bind(FManager.TunAddressA(), FPortA))
      return true;
    if (redraw == Redraws)
      return false;
    // The old pair is given back before a new one is drawn, so the connection holds one pair at a
    // time.
    FManager.Directory().UnregisterConnection(FPortA, FPortB, &FManager.Share());
    if (!FManager.Directory().RegisterConnection(this, FPortA, FPortB, &FManager.Share()))
    {
      FPortA = FPortB = 0;
      return false;
    }
    // The kernel key names the socket's own flow and has to follow the new ports.
    FKernelKey.Key.SourcePort = FPortA;
    FKernelKey.Key.DestinationPort = FPortB;
  }
}

void TCustomBulkConnection::InternalError(const char* Code, const std::string& Text) const
{
  LogFmt(lsCritical, "Internal error ", Code, " ", Describe(), Text);
}

// fetch_or tells who set the bit first, so EnterShutdown runs once per event even when two threads
// report the same one. A different event runs it again: a FIN followed by a reset makes two calls.
void TCustomBulkConnection::SetEvent(uint8_t Event)
{
  const uint8_t before = FEvents.fetch_or(Event, std::memory_order_acq_rel);
  if ((before & Event) == 0)
    EnterShutdown();
}

// From is a copy, so what a failed exchange writes into it does not reach the caller. False means
// the writer was in another state, which is left as it was.
bool TCustomBulkConnection::MoveWriterState(TBulkBondingWriterState From, TBulkBondingWriterState To)
{
  return FWriterState.compare_exchange_strong(From, To, std::memory_order_acq_rel);
}

// An abort also overtakes an orderly shutdown that was already asked for. A writer that is done
// matches neither step and stays done.
void TCustomBulkConnection::RequestWriterAbort()
{
  if (!MoveWriterState(wsOpen, wsAbortQuitRequested))
    MoveWriterState(wsShutdownQuitRequested, wsAbortQuitRequested);
}

bool TCustomBulkConnection::PassesInShutdown(uint8_t Flags) const
{
  // After the endpoint's FIN only its acknowledgements and resets still
  // concern the local socket.
  return !HasEvent(beResetFromKernel | beSocketError) &&
         (!HasEvent(beFinFromEndpoint) || (Flags & (tcpACK | tcpRST)) != 0);
}

void TCustomBulkConnection::SetPacing(uint32_t Rate, uint16_t Delay)
{
  const uint16_t before = FPeerDelay.load(std::memory_order_relaxed);
  // Logged only when the delay crosses the hold level in either direction, so it has to be
  // compared before the new value is stored.
  if ((Delay >= BulkPeerHoldDelay) != (before >= BulkPeerHoldDelay))
    LogFmt(lsDebug, Describe(), Delay >= BulkPeerHoldDelay ? "Held by the peer" : "Released by the peer",
           ", read ahead ", FManager.ReadAhead(ClassStatistics()), " bytes");
  FPacedRate.store(Rate, std::memory_order_relaxed);
  FPeerDelay.store(Delay, std::memory_order_relaxed);
}

void TCustomBulkConnection::SetToTunnelKey(const TFlowKeyRecord& Key)
{
  FToTunnel = Key;
  // Stream packets copy their addresses and ports from the template; without this they would carry
  // the old flow's while their key names the new one.
  BuildHeaderTemplate();
}

// The 40 bytes that start each stream packet: an IPv4 header of 20 bytes and a TCP header of 20
// with the largest unscaled window. Total length, identification, sequence and flags stay zero
// here and are filled in by PushStreamPacket.
void TCustomBulkConnection::BuildHeaderTemplate()
{
  uint8_t* h = FHeaderTemplate;
  std::memset(h, 0, sizeof(FHeaderTemplate));
  h[0] = 0x45;
  h[8] = 128;
  h[9] = 6;
  std::memcpy(h + 12, FToTunnel.Key.SourceAddress + 12, 4);
  std::memcpy(h + 16, FToTunnel.Key.DestinationAddress + 12, 4);
  std::memcpy(h + 20, &FToTunnel.Key.SourcePort, 2);
  std::memcpy(h + 22, &FToTunnel.Key.DestinationPort, 2);
  h[32] = 0x50;
  h[34] = 0xFF;
  h[35] = 0xFF;
}

// Any thread may call this; the exchange lets the first caller shut the socket down and makes
// later calls do nothing.
void TCustomBulkConnection::MarkClosing()
{
  bool expected = false;
  if (!FClosing.compare_exchange_strong(expected, true, std::memory_order_acq_rel))
    return;
  AbortSocket();
}

// Shuts the socket down but does not close it, since a socket thread may be inside a call on it.
// The lock keeps SocketThreadLeft from destroying the socket between the null check and the calls.
void TCustomBulkConnection::AbortSocket()
{
  std::lock_guard<std::mutex> lock(FSocketLock);
  if (FSocket != nullptr)
  {
    FSocket->AbortOnClose();
    FSocket->Shutdown(true, true);
  }
}

// The last thread to leave closes the socket. fetch_sub returns the count before it: with two
// threads the first sees 2 and returns, the second sees 1 and closes.
void TCustomBulkConnection::SocketThreadLeft()
{
  if (FSocketThreads.fetch_sub(1, std::memory_order_acq_rel) != 1)
    return;
  std::lock_guard<std::mutex> lock(FSocketLock);
  FSocket.reset();
}

// Over after a reset, after the end of both directions or once closing. A handshake that has
// stalled counts as over too; an established connection has no time limit here.
bool TCustomBulkConnection::IsFinished() const
{
  if (SawReset() || (HasEvent(beSocketEndOfFile) && HasEvent(beFinFromKernel)) || IsClosing())
    return true;
  const TBulkConnectionState s = State();
  // Ticks are 100 ms, so a handshake ends after more than 9 s without a packet. The range runs
  // from the received SYN to the sent SYN-ACK in the order of the state names.
  if ((s >= bsReceiverGotSYN && s <= bsReceiverSentSYNACK) || s == bsSenderNew)
    return FManager.NowTick() - LastActivityTick() > 90;
  return false;
}

// Whether a SYN with this sequence may take the place of the connection. One with the opening
// sequence is the old SYN repeated and must not start the flow anew.
bool TCustomBulkConnection::EndsFor(uint32_t Sequence) const
{
  const TBulkConnectionState s = State();
  const bool ending = Events() != 0 || IsClosing() || s == bsReceiverGotConnectFailed ||
                      s == bsSenderSentConnectFailed || s == bsClosed;
  return ending && Sequence != FOpeningSequence;
}

// On false the caller holds no reference and must not count on the connection staying alive.
bool TCustomBulkConnection::Acquire(uint32_t User)
{
  if (AcquireUser(User))
    return true;
  InternalError("92323A232323CFA9",
                std::string("Failed to acquire a Reference ") + BulkConnectionUserName(User));
  return false;
}

bool TCustomBulkConnection::Release(uint32_t User)
{
  if (ReleaseUser(User))
    return true;
  LogFmt(lsCritical, FormatFlowKey(FMadeFrom.Key), " Release failed ", BulkConnectionUserName(User));
  return false;
}

// Takes the packet over on every path: it ends in the writer's queue or is freed. A dropped packet
// still updates the congestion state, so reports keep going out.
void TCustomBulkConnection::ProcessTunnelPacket(TPacketBuffer* Packet)
{
  FLastActivity = FManager.NowTick();
  FManager.Pools().FillSpareQueue(Packet->Size, 2);
  TBulkTCPView view;
  if ((Packet->Flags & pfSpareReserve) == 0 || !ReadBulkTCPView(*Packet, view))
  {
    FreePacket(Packet, brTunnelNotTaken);
    return;
  }
  // Copied before the push: once queued, the packet belongs to the writer, which may free it while
  // the signals below are still handled.
  const uint8_t flags = view.Flags;
  if (IsBulkStreamPacket(flags) && !TakeStreamOrder(Packet, view))
  {
    UpdateCongestionState();
    return;
  }
  bool consumed = false;
  if (IsBulkStreamPacket(flags) && view.Size > view.HeaderBytes &&
      !HasEvent(beResetFromTunnel | beSocketError))
  {
    UpdateBulkArrival(FArrival, FManager.Clock().Milliseconds(), FReceivedSequence);
    int64_t limit = BulkFromTunnelLimit(FArrival.PeakBytesPerSecond);
    // While the peer is held its measured peak decays, and the limit with it. The limit fixed when
    // the hold was sent stays the lower bound, so bytes that were already on their way do not
    // reset the connection.
    if (FLastReportedDelay >= BulkPeerHoldDelay)
      limit = std::max(limit, FHoldLimit);
    if (FFromTunnel.QueuedBytes() + view.Size > limit)
    {
      LogFmt(lsWarning, Describe(),
             "Peer data beyond what the socket drains, connection reset: ", FFromTunnel.QueuedBytes(),
             " bytes wait, at most ", limit);
      ResetBothPeers();
    }
    else
    {
      // The writer reads only what was checked here.
      Packet->Size = view.Size;
      Packet->L3L4HeaderSize = view.HeaderBytes;
      Packet->Payload = view.L3 + view.HeaderBytes;
      FFromTunnel.PushPacket(Packet);
      // After the push, so that the woken writer finds the packet.
      FManager.Threads().WakeWriter();
      consumed = true;
    }
  }
  OnTunnelSignals(flags);
  // A packet with both flags counts as a reset.
  if ((flags & tcpRST) != 0)
  {
    SetEvent(beResetFromTunnel);
    RequestWriterAbort();
  }
  else if ((flags & tcpFIN) != 0)
  {
    SetEvent(beFinFromTunnel);
    // Moves only from open, so a late FIN does not turn a requested abort back into an orderly
    // shutdown.
    MoveWriterState(wsOpen, wsShutdownQuitRequested);
  }
  if (!consumed)
    FreePacket(Packet, brTunnelNotTaken);
  UpdateCongestionState();
}

// True when the packet continues the stream; otherwise it is freed and the caller's pointer
// cleared. A packet's sequence is the position after its payload: with 1000 received, 500 bytes
// marked 1500 come next, the same packet again is a duplicate, and 500 bytes marked 2500 leave
// 1500 to 2000 missing.
bool TCustomBulkConnection::TakeStreamOrder(TPacketBuffer*& Packet, const TBulkTCPView& View)
{
  // The tunnel delivers the stream whole and in order; anything else is a
  // fault of the peer or the path, never a reason to write bytes twice or to
  // let the end host see a stream with a hole.
  const uint32_t length = View.Size - View.HeaderBytes;
  const uint32_t sequence = BulkSequence(View);
  switch (BulkStreamOrder(FReceivedSequence, sequence, length))
  {
  case soNext:
    FReceivedSequence = sequence;
    return true;
  case soDuplicate:
    FManager.NoteStreamDuplicate(*this, sequence, length);
    FreePacket(Packet, brDuplicateStream);
    return false;
  case soGap:
    break;
  }
  FreePacket(Packet, brTunnelNotTaken);
  // What follows the hole goes the same way, once the reset is on its way.
  if (HasEvent(beResetFromTunnel | beSocketError))
    return false;
  FManager.NoteStreamGap(*this, sequence, length);
  ResetBothPeers();
  return false;
}

// The event comes first: from then on no more peer data is queued and the writer stops. The peer
// is told next, and then the local socket is shut down.
void TCustomBulkConnection::ResetBothPeers()
{
  SetEvent(beSocketError);
  SendResetToTunnel();
  MarkClosing();
}

// Takes the packet over. The handler of the derived class returns true when it kept the packet,
// which must not be touched after that, so the flags are copied beforehand.
void TCustomBulkConnection::ProcessEndpointPacket(TPacketBuffer* Packet, TTrafficClassStatistics* Statistics)
{
  // Null keeps the statistics given earlier.
  if (Statistics != nullptr)
    FStatistics.store(Statistics, std::memory_order_release);
  FManager.Pools().FillSpareQueue(Packet->Size, 2);
  FLastActivity = FManager.NowTick();
  TBulkTCPView view;
  bool consumed = false;
  if (ReadBulkTCPView(*Packet, view))
  {
    const uint8_t flags = view.Flags;
    if (!HasEvent(beResetFromEndpoint))
      consumed = OnEndpointPacket(Packet, view);
    // Set after the handler ran, so it sees the state before this packet and can still pass on the
    // FIN or reset itself.
    if ((flags & tcpRST) != 0)
      SetEvent(beResetFromEndpoint);
    else if ((flags & tcpFIN) != 0)
      SetEvent(beFinFromEndpoint);
  }
  if (!consumed)
    FreePacket(Packet, brEndpointNotTaken);
  UpdateCongestionState();
}

// Works like ProcessEndpointPacket for what the kernel sends from the local socket. A reset from
// the kernel does not end the handling here, only a socket error does.
void TCustomBulkConnection::ProcessKernelPacket(TPacketBuffer* Packet)
{
  FLastActivity = FManager.NowTick();
  TBulkTCPView view;
  bool consumed = false;
  if (ReadBulkTCPView(*Packet, view))
  {
    const uint8_t flags = view.Flags;
    if (!HasEvent(beSocketError))
      consumed = OnKernelPacket(Packet, view);
    if ((flags & tcpRST) != 0)
      SetEvent(beResetFromKernel);
    else if ((flags & tcpFIN) != 0)
      SetEvent(beFinFromKernel);
  }
  if (!consumed)
    FreePacket(Packet, brKernelNotTaken);
  UpdateCongestionState();
}

// Makes a packet of the local socket look like one from the far end of the real flow. On the
// receiver, a to-tunnel flow from C:40000 to S:443 makes it leave as S:443 to C:40000. The packet
// is changed in place and handed over.
void TCustomBulkConnection::RouteTowardEndpoint(TPacketBuffer* Packet, const TBulkTCPView& View)
{
  const bool receiver = IsReceiver();
  const TFlowKey& to = FToTunnel.Key;
  const TFlowKey& from = FFromTunnel_Key.Key;
  const uint32_t source = receiver ? KeyAddress(to.DestinationAddress) : KeyAddress(from.SourceAddress);
  const uint32_t destination = receiver ? KeyAddress(to.SourceAddress) : KeyAddress(from.DestinationAddress);
  std::memcpy(View.L3 + 12, &source, 4);
  std::memcpy(View.L3 + 16, &destination, 4);
  std::memcpy(View.L4, &to.DestinationPort, 2);
  std::memcpy(View.L4 + 2, &to.SourcePort, 2);
  Packet->Size = View.Size;
  Packet->L4 = View.L4;
  Packet->L3L4HeaderSize = View.HeaderBytes;
  Packet->Payload = View.L3 + View.HeaderBytes;
  Packet->Proto = 6;
  Packet->Hash = from;
  Packet->KeyRecordTail = FFromTunnel_Key.Tail;
  // Addresses and ports are part of the checksums, so this follows the rewriting. RoutePacket
  // comes last because it takes the packet.
  UpdatePacketChecksums(View.L3, true, true);
  FManager.Paths().RoutePacket(Packet);
}

// Readdresses a packet as coming from B:port B to A:port A, the flow the local socket knows. The
// headers are overwritten in place and the caller still owns the packet afterwards.
void TCustomBulkConnection::WriteTowardKernel(TPacketBuffer* Packet)
{
  TBulkTCPView view;
  if (!ReadBulkTCPView(*Packet, view))
    return;
  const uint32_t a = FManager.TunAddressA();
  const uint32_t b = FManager.TunAddressB();
  std::memcpy(view.L3 + 12, &b, 4);
  std::memcpy(view.L3 + 16, &a, 4);
  std::memcpy(view.L4, &FPortB, 2);
  std::memcpy(view.L4 + 2, &FPortA, 2);
  Packet->Size = view.Size;
  BuildFlowKey(view.L3, view.L4, Packet->Hash, 0, view.Size);
  UpdatePacketChecksums(view.L3, true, true);
  FManager.Paths().WriteToTun(view.L3, view.Size);
}

// The caller owns the copy. It does not wait for an empty packet, so null is a normal result when
// the pool has none.
TPacketBuffer* TCustomBulkConnection::KeepCopy(const TPacketBuffer* Packet)
{
  TPacketBuffer* copy = FManager.Pools().WaitForEmptyPacket(Packet->Size, 0);
  if (copy == nullptr)
    return nullptr;
  if (!CopyPacket(Packet, copy))
  {
    FManager.Pools().FreePacket(copy, brCopyFailed);
    return nullptr;
  }
  copy->Flags |= pfSpareReserve;
  return copy;
}

// The original stays with the caller, and without a free packet nothing is sent. The copy keeps
// its own headers; only its key is set to the flow toward the tunnel.
void TCustomBulkConnection::SendCopyToPeer(const TPacketBuffer* Packet)
{
  TPacketBuffer* copy = KeepCopy(Packet);
  if (copy == nullptr)
    return;
  copy->Flags |= pfSpareReserve | pfRetransmittable;
  copy->Hash = FToTunnel.Key;
  copy->KeyRecordTail = FToTunnel.Tail;
  FManager.PushToTunnel(copy);
}

void TCustomBulkConnection::SendStreamPacket(const uint8_t* Bytes, uint32_t Length, uint8_t TCPFlags,
                                             const char* Code)
{
  // The reader may wait a moment for a spare packet; the routing core never.
  TPacketBuffer* p = FManager.Pools().WaitForEmptyPacket(Length + BulkHeaderBytes, 5);
  if (p == nullptr)
  {
    InternalError(Code, "Unable to acquire empty packet");
    return;
  }
  // A FIN or reset comes with null Bytes, which memcpy may not be given even for a length of 0.
  if (Length != 0)
    std::memcpy(p->Data() + BulkHeaderBytes, Bytes, Length);
  PushStreamPacket(p, Length, TCPFlags);
}

// The payload must already lie behind the space for the headers. The packet is handed to the
// tunnel at the end and must not be used after that.
void TCustomBulkConnection::PushStreamPacket(TPacketBuffer* p, uint32_t Length, uint8_t TCPFlags)
{
  uint8_t* d = p->Data();
  std::memcpy(d, FHeaderTemplate, BulkHeaderBytes);
  WriteBE16(d + 2, BulkHeaderBytes + Length);
  WriteBE16(d + 4, FManager.Random().NextInRange(1, 65536));
  // fetch_add returns the old position, so Length is added once more to send the position after
  // the payload: 500 bytes at 3000 are marked 3500. A FIN or reset adds nothing and repeats 3500.
  WriteBE32(d + 24, FStreamSequence.fetch_add(Length, std::memory_order_relaxed) + Length);
  d[33] = TCPFlags;
  p->Hash = FToTunnel.Key;
  p->KeyRecordTail = FToTunnel.Tail;
  p->Ethernet = nullptr;
  p->VLANEthernetHeader = nullptr;
  p->L3 = d;
  p->L4 = d + 20;
  p->Payload = d + BulkHeaderBytes;
  p->Size = BulkHeaderBytes + Length;
  p->L3L4HeaderSize = BulkHeaderBytes;
  p->Proto = 6;
  p->Flags = pfSpareReserve | pfRetransmittable;
  p->IPChecksumPending = 0;
  p->L4ChecksumPending = 0;
  FManager.PushToTunnel(p);
}

void TCustomBulkConnection::SendFinToTunnel()
{
  SendStreamPacket(nullptr, 0, tcpFIN, "92323A2323223234");
}

void TCustomBulkConnection::SendResetToTunnel()
{
  SendStreamPacket(nullptr, 0, tcpRST, "92323A2323223234");
}

// False ends the reading for good. True with Received at 0 means nothing was read this time,
// either for want of a packet or because the socket has no data yet.
bool TCustomBulkConnection::ReadFromSocket(uint32_t Amount, uint32_t& Received)
{
  Received = 0;
  const uint32_t amount = std::min(Amount, BulkReadBytesPerPacket);
  // The packet comes first: bytes taken from the socket without a packet to
  // carry them would be lost from the stream. Without one the socket keeps
  // its bytes and the reader comes back.
  TPacketBuffer* p = FManager.Pools().WaitForEmptyPacket(amount + BulkHeaderBytes, 5);
  if (p == nullptr)
  {
    // Readable stays set, as the socket may still hold data.
    FNoPacketReads.fetch_add(1, std::memory_order_relaxed);
    FManager.ReadCounters().CountNoPacket();
    return true;
  }
  const int64_t n = FSocket->Receive(p->Data() + BulkHeaderBytes, amount);
  if (n > 0)
  {
    Received = uint32_t(n);
    PushStreamPacket(p, Received, 0);
    return true;
  }
  // Any thread may give a spare packet back.
  FManager.Pools().ReturnToSpareQueue(p, brWritten);
  if (n == -1)
  {
    // The socket is empty for now; the flag stays down until it is reported readable again.
    Readable.store(false, std::memory_order_release);
    return true;
  }
  Readable.store(false, std::memory_order_release);
  // The local side ended its stream: the peer gets a FIN, unless it has already reset the flow.
  // The other direction stays open, so the connection is not marked closing.
  if (n == 0)
  {
    SetEvent(beSocketEndOfFile);
    if (!HasEvent(beResetFromTunnel))
      SendFinToTunnel();
    return false;
  }
  SetEvent(beSocketError);
  if (!HasEvent(beResetFromTunnel))
    SendResetToTunnel();
  MarkClosing();
  return false;
}

// False only for a socket error. With 1400 bytes of payload and 1000 accepted, Offset becomes
// 1000, Writable is cleared, and the next call sends the remaining 400.
bool TCustomBulkConnection::SendFromOffset(TPacketBuffer* Packet, uint32_t& Offset)
{
  // Sizes come from the checked view the routing core stored on the packet.
  const uint32_t payload = Packet->Size > Packet->L3L4HeaderSize ? Packet->Size - Packet->L3L4HeaderSize : 0;
  // A packet without payload is finished at once.
  if (Offset >= payload)
    return true;
  const int64_t n = FSocket->Send(Packet->Payload + Offset, payload - Offset);
  if (n < 0)
    return false;
  Offset += uint32_t(n);
  if (Offset < payload)
    Writable.store(false, std::memory_order_release);
  return true;
}

// Writes until the queue is empty or the socket takes no more, both of which return true. False
// means the writer has nothing left to do for this connection.
bool TCustomBulkConnection::WriteQueuedData()
{
  if (HasEvent(beSocketError) || WriterState() == wsQuitDone)
    return false;
  auto fail = [&](TPacketBuffer* Packet)
  {
    SetEvent(beSocketError);
    if (!HasEvent(beResetFromTunnel))
      SendResetToTunnel();
    FManager.Pools().FreePacket(Packet, brPartialWriteFailed);
    return false;
  };
  while (true)
  {
    TPacketBuffer* p = FPartial;
    uint32_t offset = FPartialOffset;
    // A packet cut short goes before the queue to keep the stream in order. It is taken out of
    // FPartial first, so a failure that frees it leaves no pointer for the destructor to free
    // again.
    FPartial = nullptr;
    if (p == nullptr)
    {
      p = FFromTunnel.PopPacket();
      offset = 0;
      if (p == nullptr)
        return true;
    }
    if (!SendFromOffset(p, offset))
      return fail(p);
    const uint32_t payload = p->Size > p->L3L4HeaderSize ? p->Size - p->L3L4HeaderSize : 0;
    if (offset < payload)
    {
      FPartial = p;
      FPartialOffset = offset;
      return true;
    }
    FManager.Pools().FreePacket(p, brWritten);
  }
}

bool TCustomBulkConnection::WriteStep()
{
  return HasPendingData() ? WriteQueuedData() : true;
}

bool TCustomBulkConnection::Accept(bool* NotYet)
{
  if (NotYet != nullptr)
    *NotYet = false;
  // The cast holds only for a receiver, which is checked first; a sender returns false with NotYet
  // cleared.
  return IsReceiver() && static_cast<TReceiverBulkConnection*>(this)->AcceptConnection(NotYet);
}

// Works out anew what the peer may send and queues a report when it is due. While packets wait
// this happens at most every 100 ms, apart from a hold that is due; an empty queue is handled at
// once.
void TCustomBulkConnection::UpdateCongestionState()
{
  const int64_t now = FManager.Clock().Milliseconds();
  const int64_t queued = std::clamp<int64_t>(FFromTunnel.QueuedBytes(), 0, INT32_MAX);
  // The hold goes the moment the queue reaches its level: every millisecond
  // it waits the peer reads on at the rate it was last given.
  const bool holdDue = queued >= BulkHoldBytes && FLastReportedDelay < BulkPeerHoldDelay;
  if (now - FLastReportTime <= 100 && !FFromTunnel.IsEmpty() && !holdDue)
    return;
  FLastReportTime = now;
  const int32_t rate = FFromTunnel.SharedEstimatedRate();
  if (queued <= 32768)
    FReportedDelay = 0;
  else if (queued >= BulkHoldBytes)
    FReportedDelay = ReportDelayCeiling;
  else if (rate < 1)
    FReportedDelay = ReportDelayCeiling;
  else
    FReportedDelay = uint32_t(std::min<int64_t>(queued * 1000 / (int64_t(rate) * 128), ReportDelayCeiling));
  const uint64_t ceiling = FManager.RateCeiling();
  // A few large packets hold as many bytes as many small ones: a socket
  // that has not drained them is not yet shown to keep up.
  if (FFromTunnel.Count() < 11 && queued <= BulkRaiseRateBelowBytes)
  {
    // Doubles per pass from a floor of 1 % of the ceiling. At 1000 Mbit/s a rate of 0 becomes
    // 20000 kbit/s, then 40000, and reaches 1000000 on the seventh pass.
    const uint64_t raised = std::max<uint64_t>(FReportedRate, ceiling * 10);
    FReportedRate = uint32_t(std::min<uint64_t>(raised * 2, ceiling * 1000));
  }
  else
    FReportedRate = uint32_t(std::max(rate, 0));
  // The peer paces this flow by the last report it got, and a report can be
  // lost with a link or refused by a full queue: had the one that lets the
  // peer send again gone missing, both sides would wait for good (the peer
  // sends nothing, so nothing here changes). A report that holds the peer
  // back, and any report for a while after a change, goes again every
  // second; a refused one is tried again at the next call.
  const bool changed = FReportedDelay != FLastReportedDelay || FReportedRate != FLastReportedRate;
  // A delay of 0 at the full rate holds nobody back, so its repeats end 3 s after the last change.
  const bool holding = FLastReportedDelay != 0 || FLastReportedRate < ceiling * 1000 ||
                       now - FLastReportChange < ReportRepeatAfterChangeMs;
  if (!changed && !(holding && now - FLastReportSent >= ReportRepeatMs))
    return;
  // A refused report leaves the last reported values alone, so the difference is still seen on the
  // next pass.
  if (!FManager.Paths().QueueFlowCongestion(FToTunnel, FReportedRate,
                                            uint16_t(std::min<uint32_t>(FReportedDelay, 65535))))
    return;
  if (changed)
    FLastReportChange = now;
  if (FReportedDelay >= BulkPeerHoldDelay && FLastReportedDelay < BulkPeerHoldDelay)
  {
    // Fixed as the hold goes out, while the peak still shows the speed at which the peer was
    // sending.
    FHoldLimit = BulkFromTunnelLimit(FArrival.PeakBytesPerSecond);
    LogFmt(lsDebug, Describe(), "Hold sent, ", queued, " bytes wait for the socket, reset past ", FHoldLimit);
  }
  FLastReportSent = now;
  FLastReportedDelay = FReportedDelay;
  FLastReportedRate = FReportedRate;
}

} // namespace corvalin
