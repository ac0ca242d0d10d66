// One TCP connection of a bulk-bonded traffic class, split at both peers: the
// receiver side (where the client's SYN entered) terminates the client's
// connection in the kernel through a listening socket on tun1; the sender
// side connects a socket of its own through tun1 to the server. Only copies
// of the handshake packets and synthesized packets carrying the byte stream
// cross the tunnel. Addresses are rewritten so that client and server see
// each other's real addresses; the local socket always talks from
// A:port A to B:port B.
//
// States (receiver): New -> GotSYN -> SentConnect (client SYN copied to the
// peer) -> GotConnectSuccess -> CreatedListener (peer's SYN-ACK copy came,
// client SYN written into tun1) -> SentSYNACK (kernel SYN-ACK routed to the
// client) -> GotSYNACKACK (client ACK written, reader accepts) ->
// ListenerAccepted -> Established.
// States (sender): New -> GotConnect -> CreatedConnectingSocket (bound, the
// writer connects) -> SentSYN (kernel SYN routed to the server) ->
// SentConnectSuccess (server SYN-ACK kept, copied to the peer) -> SentSYNACK
// (peer's ACK copy came, SYN-ACK written into tun1) -> SentSYNACKACK ->
// Established; a server reset instead: SentConnectFailed.
// Either side enters its EstablishedShutdown state the first time one of
// the eight event flags (reset or FIN from tunnel, endpoint or kernel,
// socket error, socket end of file) is set. Timers: none of its own; the
// manager finishes a connection whose handshake stalls for 9 s and the
// socket threads time out idle ones.
//
// Threads: the three packet entries, rewriting and congestion updates run
// on the routing core thread; the socket reader and writer call the socket
// operations (ReadFromSocket, WriteQueuedData, Accept, CompleteConnect).
// Single-byte state words are atomics read across threads.
#pragma once

#include "bonding/bulksocket.h"
#include "bonding/flowcongestionhooks.h"
#include "bonding/flowkeyrecord.h"
#include "bonding/managedobject.h"
#include "bonding/threadpacketqueue.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <sys/epoll.h>

namespace corvalin
{

class TBulkBondingManager;
struct TTrafficClassStatistics;

enum TBulkConnectionState : uint8_t
{
  bsUnknown,
  bsReceiverNew,
  bsReceiverGotSYN,
  bsReceiverSentConnect,
  bsReceiverGotConnectSuccess,
  bsReceiverCreatedListener,
  bsReceiverListenerAccepted,
  bsReceiverSentSYNACK,
  bsReceiverGotConnectFailed,
  bsReceiverSentICMPReject,
  bsReceiverGotSYNACKACK,
  bsReceiverEstablished,
  bsReceiverEstablishedShutdown,
  bsSenderNew,
  bsSenderGotConnect,
  bsSenderCreatedConnectingSocket,
  bsSenderSentSYN,
  bsSenderSentConnectSuccess,
  bsSenderGotICMPReject,
  bsSenderSentConnectFailed,
  bsSenderSentSYNACK,
  bsSenderSentSYNACKACK,
  bsSenderEstablished,
  bsSenderEstablishedShutdown,
  bsClosed,
};
const char* BulkConnectionStateName(TBulkConnectionState State);

enum TBulkBondingWriterState : uint8_t
{
  wsUnused,
  wsOpen,
  wsShutdownQuitRequested,
  wsAbortQuitRequested,
  wsQuitDone,
};

// The event flags, each set once.
enum TBulkConnectionEvent : uint8_t
{
  beResetFromTunnel = 0x01,
  beFinFromTunnel = 0x02,
  beResetFromEndpoint = 0x04,
  beFinFromEndpoint = 0x08,
  beResetFromKernel = 0x10,
  beFinFromKernel = 0x20,
  beSocketError = 0x40,
  beSocketEndOfFile = 0x80,
};

// TCP flag bits of the flag byte.
inline constexpr uint8_t tcpFIN = 0x01;
inline constexpr uint8_t tcpSYN = 0x02;
inline constexpr uint8_t tcpRST = 0x04;
inline constexpr uint8_t tcpACK = 0x10;

// The most a data packet carries, so that it fits the largest packet class
// with its 40-byte header.
inline constexpr uint32_t BulkMaxReadBytes = 32728;
inline constexpr uint32_t BulkHeaderBytes = 40;
// What one data packet takes from a socket (the peer accepts up to
// BulkMaxReadBytes). A packet goes whole onto one channel with room for it,
// and a channel's room is a few milliseconds of its rate but at least 8 KiB
// (with the egress's 46 bytes of overhead): a packet that fits that least
// room can use every channel, where 32 KB ones fitted only the fastest link
// of a bonded tunnel and left the others idle.
inline constexpr uint32_t BulkReadBytesPerPacket = 8192 - BulkHeaderBytes - 46;

// Once this many bytes wait for the socket, the connection reports the
// hold delay at once (not at its next report) and the peer's reader stops
// for it, whatever its class's latency bound, until a report lets it go on.
inline constexpr int64_t BulkHoldBytes = int64_t(1) << 20;
inline constexpr uint32_t BulkPeerHoldDelay = 65535;
// Past a level of bytes waiting for the socket the connection is reset on
// both peers: a peer that never reads cannot make this side queue without
// end. A peer that obeys the hold still sends what was on its way when the
// hold went out (its read-ahead, this side's channel queues and the routing
// core's) and what it reads until the hold reaches it; on a loaded machine
// that took a few hundred milliseconds of the stream, and a lost hold goes
// again only after a second. So the level is a second of the stream's
// recent arrival rate above the hold, never below BulkMaxFromTunnelBytes
// (a slow stream) and never above BulkFromTunnelCeilingBytes (memory).
inline constexpr int64_t BulkMaxFromTunnelBytes = int64_t(8) << 20;
inline constexpr int64_t BulkFromTunnelCeilingBytes = int64_t(64) << 20;
inline constexpr int64_t BulkHoldReactionMs = 1000;
inline constexpr int64_t BulkArrivalWindowMs = 100;

// The rate a peer's stream arrives at, bytes per second: the highest of the
// recent windows, the older ones fading by a quarter per window.
struct TBulkArrivalMeter
{
  int64_t WindowStart = 0;
  uint32_t WindowTaken = 0;
  int64_t PeakBytesPerSecond = 0;
};
// Taken: the stream bytes taken so far (wrapping).
void UpdateBulkArrival(TBulkArrivalMeter& Meter, int64_t NowMs, uint32_t Taken);
// The most that may wait for the socket at that arrival rate.
int64_t BulkFromTunnelLimit(int64_t PeakBytesPerSecond);

// Release reasons of the bulk connections.
enum TBulkReleaseReason : int32_t
{
  brDuplicateStream = 770,
  brFromTunnelQueueLeft = 771,
  brKernelNotTaken = 772,
  brStoredSYNACKWritten = 773,
  brTunnelNotTaken = 774,
  brEndpointNotTaken = 775,
  brStoredSYNWritten = 776,
  brPartialWriteFailed = 778,
  brCopyFailed = 779,
  brWritten = 782,
  brStoredSYNLeft = 784,
  brStoredACKLeft = 785,
  brStoredSYNACKLeft = 786,
  brPartialLeft = 788,
  brStoredSYNReplaced = 789,
};

// The TCP view of an IPv4 packet, checked to lie inside the packet.
struct TBulkTCPView
{
  uint8_t* L3 = nullptr;
  uint8_t* L4 = nullptr;
  uint32_t HeaderBytes = 0; // IPv4 and TCP headers
  uint32_t Size = 0;        // the IPv4 total length
  uint8_t Flags = 0;
};
// False for anything but a whole IPv4 TCP packet inside its block: every
// length field is checked against the packet before it is believed.
bool ReadBulkTCPView(TPacketBuffer& Packet, TBulkTCPView& View);
// Cuts a TCP packet's payload off, its headers and checksums kept whole.
void TrimToHeaders(TPacketBuffer& Packet);
// The sequence number of the packet the view shows.
inline uint32_t BulkSequence(const TBulkTCPView& View)
{
  const uint8_t* s = View.L4 + 4;
  return (uint32_t(s[0]) << 24) | (uint32_t(s[1]) << 16) | (uint32_t(s[2]) << 8) | s[3];
}
// A packet from the peer is part of the byte stream unless it is a copy of
// a handshake packet (SYN or ACK set) or a reset. A copy's payload is no
// stream data: the client's bytes on its handshake ACK also reach the local
// socket and come through the stream.
inline bool IsBulkStreamPacket(uint8_t Flags)
{
  return (Flags & (tcpSYN | tcpACK | tcpRST)) == 0;
}

// Where a stream packet of the peer stands against the bytes already taken.
// Its sequence number is the stream's length with its payload.
enum TBulkStreamOrder : uint8_t
{
  soNext,      // starts where the stream stands
  soDuplicate, // carries only bytes already taken
  soGap,       // leaves bytes out or overlaps partly: the stream is broken
};
inline TBulkStreamOrder BulkStreamOrder(uint32_t Taken, uint32_t Sequence, uint32_t Length)
{
  if (Sequence - Length == Taken)
    return soNext;
  if (Length != 0 && int32_t(Sequence - Taken) <= 0)
    return soDuplicate;
  return soGap;
}

class TCustomBulkConnection : public TManagedObject, public TBulkConnectionPacing
{
public:
  TCustomBulkConnection(TBulkBondingManager& Manager, const TFlowKeyRecord& MadeFrom,
                        const TFlowKeyRecord& ToTunnel, const TFlowKeyRecord& FromTunnel);
  ~TCustomBulkConnection() override;

  // False when no socket or no port pair could be had: the manager then
  // frees the connection before anything else sees it.
  bool IsUsable() const { return FSocket != nullptr && FPortA != 0; }
  virtual bool IsReceiver() const = 0;

  std::string Describe() const override;

  // Routing core thread: the three sides. Each takes the packet over.
  void ProcessTunnelPacket(TPacketBuffer* Packet);
  void ProcessEndpointPacket(TPacketBuffer* Packet, TTrafficClassStatistics* Statistics);
  void ProcessKernelPacket(TPacketBuffer* Packet);

  void MarkClosing();
  // Linger 0 and shut down both ways; safe against the reader's accept.
  void AbortSocket();
  // The socket threads count themselves in when they take the connection
  // and out when they let it go; the last one out closes the socket, so
  // that the end host sees the close at once, not when the routing core
  // frees the connection.
  void SocketThreadJoined() { FSocketThreads.fetch_add(1, std::memory_order_acq_rel); }
  void SocketThreadLeft();
  bool IsClosing() const { return FClosing.load(std::memory_order_acquire); }
  bool IsFinished() const;
  bool Acquire(uint32_t User);
  bool Release(uint32_t User);

  // Socket threads. Received counts the bytes taken from the socket.
  bool ReadFromSocket(uint32_t Amount, uint32_t& Received);
  bool ReadFromSocket(uint32_t Amount)
  {
    uint32_t received = 0;
    return ReadFromSocket(Amount, received);
  }
  bool WriteQueuedData();
  // Receiver, on the reader: takes the client's connection from the
  // listener. NotYet (when given) tells a backlog that is still empty.
  bool Accept(bool* NotYet = nullptr);
  bool HasPendingData() { return FPartial != nullptr || !FFromTunnel.IsEmpty(); }
  void SendFinToTunnel();
  void SendResetToTunnel();
  // Writer: the connection was handed over; the sender starts its connect.
  virtual bool StartWriting() { return true; }
  // Writer: one write step on a writable socket (the sender first completes
  // its connect).
  virtual bool WriteStep();
  // The sender's connect has not completed yet.
  virtual bool ConnectPending() const { return false; }
  // A socket thread saw the socket fail.
  void NoteSocketError() { SetEvent(beSocketError); }

  // Routing core, once per tick: a report the peer may have missed goes
  // again (see UpdateCongestionState).
  void RepeatCongestionReport() { UpdateCongestionState(); }

  // The pacing the flow congestion reports set and the reader reads.
  uint32_t PacedRate() const override { return FPacedRate.load(std::memory_order_relaxed); }
  uint16_t PeerDelay() const override { return FPeerDelay.load(std::memory_order_relaxed); }
  void SetPacing(uint32_t Rate, uint16_t Delay) override;
  // The peer's stream bytes this side has taken.
  uint32_t ReceivedStreamBytes() const { return FReceivedSequence; }

  TBulkConnectionState State() const { return FState.load(std::memory_order_acquire); }
  uint8_t Events() const { return FEvents.load(std::memory_order_acquire); }
  bool HasEvent(uint8_t Event) const { return (Events() & Event) != 0; }
  bool SawReset() const { return HasEvent(beResetFromTunnel | beResetFromEndpoint); }
  TBulkBondingWriterState WriterState() const { return FWriterState.load(std::memory_order_acquire); }
  void SetWriterState(TBulkBondingWriterState State) { FWriterState.store(State, std::memory_order_release); }
  bool MoveWriterState(TBulkBondingWriterState From, TBulkBondingWriterState To);
  const TFlowKeyRecord& MadeFromKey() const { return FMadeFrom; }
  const TFlowKeyRecord& ToTunnelKey() const { return FToTunnel; }
  const TFlowKeyRecord& FromTunnelKey() const { return FFromTunnel_Key; }
  void SetFromTunnelKey(const TFlowKeyRecord& Key) { FFromTunnel_Key = Key; }
  // The sequence number of the SYN that opened the connection.
  void SetOpeningSequence(uint32_t Sequence) { FOpeningSequence = Sequence; }
  // A SYN with Sequence opens a new connection in the place of this one: it
  // is over or ending (a reset, a FIN or a failed socket was seen), and the
  // SYN is not a late copy of the one that opened it.
  bool EndsFor(uint32_t Sequence) const;
  void SetToTunnelKey(const TFlowKeyRecord& Key);
  uint16_t PortA() const { return FPortA; }
  uint16_t PortB() const { return FPortB; }
  TBulkSocket* Socket() { return FSocket.get(); }
  int64_t LastActivityTick() const { return FLastActivity.load(std::memory_order_relaxed); }
  // Reads put off because no spare packet came.
  uint64_t NoPacketReads() const { return FNoPacketReads.load(std::memory_order_relaxed); }
  uint32_t SentStreamBytes() const { return FStreamSequence.load(std::memory_order_relaxed); }
  TThreadPacketQueue& FromTunnelQueue() { return FFromTunnel; }
  TTrafficClassStatistics* ClassStatistics() const { return FStatistics.load(std::memory_order_acquire); }
  TBulkBondingManager& Manager() { return FManager; }

  // Socket-thread fields: only the reader or the writer touches each.
  std::atomic<bool> Writable{true};
  std::atomic<bool> Readable{true};
  int64_t BudgetTime = 0;
  int64_t LastRead = 0;
  int32_t ReadBudget = 0;
  epoll_event ReaderEvent{};
  epoll_event WriterEvent{};
  // Where the reader and the writer keep the connection in their lists.
  int32_t ReaderSlot = -1;
  int32_t WriterSlot = -1;
  uint8_t ReaderList = 0;
  // The manager's list of its connections, most recently active first.
  TCustomBulkConnection* ListNewer = nullptr;
  TCustomBulkConnection* ListOlder = nullptr;

protected:
  // Slots: true when the packet was taken over.
  virtual bool OnKernelPacket(TPacketBuffer* Packet, const TBulkTCPView& View) = 0;
  virtual bool OnEndpointPacket(TPacketBuffer* Packet, const TBulkTCPView& View) = 0;
  virtual void OnTunnelSignals(uint8_t Flags) = 0;
  virtual void EnterShutdown() = 0;

  void SetState(TBulkConnectionState State) { FState.store(State, std::memory_order_release); }
  void RequestWriterAbort();
  // An endpoint packet in the shutdown state still goes to the local socket.
  bool PassesInShutdown(uint8_t Flags) const;
  void SetEvent(uint8_t Event);
  // Rewrites a kernel packet toward the real client or server and routes it
  // (taken over).
  void RouteTowardEndpoint(TPacketBuffer* Packet, const TBulkTCPView& View);
  // Rewrites an endpoint or stored packet toward the local socket and
  // writes it into tun1 (not taken over).
  void WriteTowardKernel(TPacketBuffer* Packet);
  // A copy of Packet into the to-tunnel queue; Packet stays the caller's.
  void SendCopyToPeer(const TPacketBuffer* Packet);
  // A copy kept for later; null when the pools give none.
  TPacketBuffer* KeepCopy(const TPacketBuffer* Packet);
  void FreePacket(TPacketBuffer*& Packet, int32_t Reason);
  // Binds the local socket to A:port A; where another socket of the system
  // holds the port (a listener on every address), draws a new pair a few
  // times. False leaves the connection without ports.
  bool BindLocalSocket();
  void InternalError(const char* Code, const std::string& Text) const;

  TBulkBondingManager& FManager;
  TFlowKeyRecord FMadeFrom;
  TFlowKeyRecord FToTunnel;
  TFlowKeyRecord FFromTunnel_Key;
  TFlowKeyRecord FKernelKey{};
  std::unique_ptr<TBulkSocket> FSocket;
  // The reader replaces the listening socket on accept while the routing
  // core may abort it.
  std::mutex FSocketLock;
  std::atomic<uint8_t> FSocketThreads{0};
  TPacketBuffer* FStoredSYN = nullptr;
  TPacketBuffer* FStoredACK = nullptr;
  TPacketBuffer* FStoredSYNACK = nullptr;
  bool FListenerKey = false;
  uint16_t FPortA = 0;
  uint16_t FPortB = 0;
  uint32_t FOpeningSequence = 0;

private:
  void SendStreamPacket(const uint8_t* Bytes, uint32_t Length, uint8_t TCPFlags, const char* Code);
  // Builds the header of a stream packet whose payload is in place and
  // sends it to the peer.
  void PushStreamPacket(TPacketBuffer* Packet, uint32_t Length, uint8_t TCPFlags);
  void BuildHeaderTemplate();
  void UpdateCongestionState();
  bool SendFromOffset(TPacketBuffer* Packet, uint32_t& Offset);
  // False (the packet freed, a broken stream reset on both peers) when the
  // peer's packet is no next piece of its stream.
  bool TakeStreamOrder(TPacketBuffer*& Packet, const TBulkTCPView& View);
  // Resets the connection on both peers.
  void ResetBothPeers();

  TThreadPacketQueue FFromTunnel;
  std::string FLogTag;
  TPacketBuffer* FPartial = nullptr;
  uint32_t FPartialOffset = 0;
  std::atomic<TTrafficClassStatistics*> FStatistics{nullptr};
  std::atomic<int64_t> FLastActivity{0};
  uint8_t FHeaderTemplate[BulkHeaderBytes]{};
  std::atomic<uint32_t> FStreamSequence{0};
  // Routing core only.
  uint32_t FReceivedSequence = 0;
  TBulkArrivalMeter FArrival;
  // The reset level when the last hold went out: while the peer is held,
  // what was on its way then still arrives, however the rate fades.
  int64_t FHoldLimit = 0;
  uint32_t FReportedDelay = 0;
  uint32_t FReportedRate = 0;
  uint32_t FLastReportedDelay = 300000;
  uint32_t FLastReportedRate;
  int64_t FLastReportTime;
  int64_t FLastReportSent = 0;
  int64_t FLastReportChange = 0;
  std::atomic<uint32_t> FPacedRate;
  std::atomic<uint16_t> FPeerDelay{0};
  std::atomic<TBulkConnectionState> FState{bsUnknown};
  std::atomic<TBulkBondingWriterState> FWriterState{wsUnused};
  std::atomic<bool> FClosing{false};
  std::atomic<uint64_t> FNoPacketReads{0};
  std::atomic<uint8_t> FEvents{0};
};

class TReceiverBulkConnection final : public TCustomBulkConnection
{
public:
  TReceiverBulkConnection(TBulkBondingManager& Manager, const TFlowKeyRecord& MadeFrom,
                          const TFlowKeyRecord& ToTunnel, const TFlowKeyRecord& FromTunnel);
  bool IsReceiver() const override { return true; }
  bool AcceptConnection(bool* NotYet = nullptr);

protected:
  bool OnKernelPacket(TPacketBuffer* Packet, const TBulkTCPView& View) override;
  bool OnEndpointPacket(TPacketBuffer* Packet, const TBulkTCPView& View) override;
  void OnTunnelSignals(uint8_t Flags) override;
  void EnterShutdown() override;

private:
  friend class TCustomBulkConnection;
  bool CreateLocalServerSocket();
  void SendClientReset();
  void BecomeEstablished();
};

class TSenderBulkConnection final : public TCustomBulkConnection
{
public:
  TSenderBulkConnection(TBulkBondingManager& Manager, const TFlowKeyRecord& MadeFrom,
                        const TFlowKeyRecord& ToTunnel, const TFlowKeyRecord& FromTunnel);
  bool IsReceiver() const override { return false; }
  bool StartWriting() override;
  bool WriteStep() override;
  bool ConnectPending() const override { return FConnectPending.load(std::memory_order_acquire); }

protected:
  bool OnKernelPacket(TPacketBuffer* Packet, const TBulkTCPView& View) override;
  bool OnEndpointPacket(TPacketBuffer* Packet, const TBulkTCPView& View) override;
  void OnTunnelSignals(uint8_t Flags) override;
  void EnterShutdown() override;

private:
  void ConnectCompleted();
  std::atomic<bool> FConnectPending{false};
};

} // namespace corvalin
