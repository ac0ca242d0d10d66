// One channel in data mode as the routing core drives it: its socket, the
// output the kernel has not taken yet, the small records gathered for one
// write on a fast channel, the control-command state of the two ends, the
// per-tick counters, and the drop mark. It belongs to the routing core thread
// from its intake until it is dropped; from then on only the deferred close
// (a tasklet) touches it, and that frees it.
#pragma once

#include "foundation/priorityqueue.h"

#include "foundation/connectionlimiter.h"
#include "foundation/ringqueues.h"
#include "routingcore/movingaveragering.h"
#include "routingcore/routingcoreloop.h"
#include "tunnels/latencyestimate.h"
#include "tunnels/sbbsslvpnsocket.h"

#include <cstdint>
#include <memory>
#include <string>

namespace corvalin
{

class TChannelDueList;
class TChannelGroup;
class TTunnelChannel;

// The local WAN interface a node's channel runs over (a hub's channels have
// none): its name and the link capacities configured for it, KBit/s (0:
// not configured).
class TChannelWANLink
{
public:
  virtual ~TChannelWANLink() = default;
  virtual std::string Name() const = 0;
  virtual uint32_t CapacityToWAN() const = 0;
  virtual uint32_t CapacityFromWAN() const = 0;
};

class TChannelConnection
{
  // Read for every channel at every tick and walk: first, beside the fields
  // of the passes (a hub holds thousands of channels, and each line of one
  // is a miss on every pass).
  std::unique_ptr<TSBBSSLVPNSocket> FSocket;
  TTunnelChannel* FChannel;

public:
  static constexpr int32_t CoalescingLimit = 524288;
  // Ping requests the peer may have outstanding: one per probe id. More are
  // a misbehaving peer and are not answered.
  static constexpr int32_t MaxPingReplies = 256;

  // Takes the socket (in data mode, non-blocking); Channel is the tunnel
  // side's record of the channel and outlives the connection.
  TChannelConnection(std::unique_ptr<TSBBSSLVPNSocket> Socket, TTunnelChannel* Channel, uint32_t PeerAddress);
  virtual ~TChannelConnection();
  TChannelConnection(const TChannelConnection&) = delete;
  TChannelConnection& operator=(const TChannelConnection&) = delete;

  TSBBSSLVPNSocket* Socket() const { return FSocket.get(); }
  // Closes the socket with a reset and frees it.
  void CloseSocket();
  TTunnelChannel* Channel() const { return FChannel; }
  uint32_t PeerAddress() const { return FPeerAddress; }
  const std::string& Name() const { return FName; }

  // Free room in the socket's output buffer, never negative.
  int32_t GetSendBufferSpace() const;
  // Queues one encoded tunnel packet on the socket; Tag names the caller in
  // the socket's refusal line.
  bool WriteTunnelPacket(const uint8_t* Packet, uint32_t Length, int32_t Tag);
  // The next probe id, 255 wrapping to 0.
  uint32_t NextProbeID();
  // A measured round-trip time for the channel's latency figures; OwnLagMs
  // of it passed while the routing core itself was late (see looplag.h).
  void SetLatency(int32_t Ms, uint32_t OwnLagMs = 0);
  void SetDropped(bool Flag, uint32_t NowTick);

  uint8_t* PendingBuffer() { return FPending.get(); }
  int32_t PendingCapacity() const { return FPendingCapacity; }
  uint8_t* CoalescingBuffer() { return FCoalescing.get(); }
  int32_t CoalescingCapacity() const { return FCoalescingCapacity; }
  // The gathered output of Length bytes, of which the kernel took Sent,
  // becomes the pending output where it lies: the two buffers trade places
  // (with nothing pending), so the rest is not copied.
  void KeepGatheredAsPending(int32_t Sent, int32_t Length);

  TChannelGroup* Group = nullptr;
  TChannelWANLink* WANLink = nullptr;
  TEpollSource Epoll;
  // The side's list of channels with work (channelduelist.h): a write marks
  // the channel there. Due: it is listed. Parked (a node): it waits
  // there only for its probe's check at ParkedUntilMs, since the step at
  // ParkedAtMs.
  TChannelDueList* DueList = nullptr;
  bool Due = false;
  TPriorityQueueNode* ParkedNode = nullptr;
  int64_t ParkedUntilMs = 0;
  int64_t ParkedAtMs = 0;

  // Flush.
  int64_t LastFlush = 0;
  int32_t PendingOffset = 0;
  int32_t PendingLength = 0;
  int32_t CoalescedLength = 0;
  int32_t BytesSentThisTick = 0;
  int32_t FlushesThisTick = 0;
  // What the kernel held unsent at the last look, and whether anything was
  // written since: a send queue found empty that nothing was written to is
  // still empty, so an idle channel costs no system call at every sweep.
  int32_t KernelUnsentSeen = -1;
  bool WrittenSinceUnsentSeen = true;
  // The same for the tick's send queue level, which an idle channel keeps
  // without asking the kernel again; and the socket's send buffer size as
  // last read (-1: never), read again when the channel sent or once a second.
  // Both belong to the socket of FiguresDescriptor (a resumed channel's new
  // socket is asked afresh).
  int32_t SendQueueLevelSeen = -1;
  int32_t SendBufferSizeSeen = -1;
  int FiguresDescriptor = -1;
  // Most the socket of PipeDescriptor can hold in flight: what its TCP state
  // said at the last look, raised by every write since (by the bytes and one
  // segment, as a write may start a segment of its own). The sweep needs
  // that state only once the bytes in flight may pass its queue bound, so an
  // idle or slow channel costs no system call at every sweep.
  uint64_t PipeInFlightBound = UINT64_MAX;
  uint32_t PipeSegmentBytes = 0;
  int PipeDescriptor = -1;
  // The peer's acknowledged bytes at the last TCP statistics of the socket
  // of AckedDescriptor, and that tick: the next reading's difference is the
  // rate the link delivered.
  uint64_t AckedBytesSeen = 0;
  uint32_t AckedTickSeen = 0;
  int AckedDescriptor = -1;
  // The pacing cap last given to the socket of PacedDescriptor, bytes per
  // second (a new socket after a resume starts without one).
  uint64_t PacingLimit = 0;
  int PacedDescriptor = -1;
  // The cap the kernel last refused for the socket of RefusedDescriptor:
  // asked again only when the cap or the socket changes.
  uint64_t RefusedPacingLimit = 0;
  int RefusedDescriptor = -1;
  int32_t BytesReceivedThisTick = 0;
  // Moving averages of the reception (9 parts old, 1 part new).
  int32_t ReadBytesAverage = 0;
  int32_t RecordLengthAverage = 0;

  // Control commands.
  TIntegerQueue PingReplyQueue{MaxPingReplies, MaxPingReplies};
  uint16_t PendingCommand = 0;
  bool ProbePending = false;
  uint32_t ProbeID = 0;
  uint32_t AnsweredProbeID = 0;
  bool CapacityReportPending = false;
  uint32_t ReportedCapacityToWAN = 0;
  uint32_t ReportedCapacityFromWAN = 0;
  uint32_t ReportedMaxBandwidth = 0;
  uint32_t LastReportTick = 0;
  uint32_t RemoteCapacityToWAN = 0;
  uint32_t RemoteCapacityFromWAN = 0;
  uint32_t EffectiveCapacityToWAN = 0;
  uint32_t EffectiveCapacityFromWAN = 0;
  uint32_t FillerBytesOwed = 0;
  int32_t LastLatency = 0;
  // Silence (channelsilence.h): no probe answered for longer than the
  // channel's silence limit. SilenceCount counts the onsets, so a reader
  // that looks once per pass sees every one; UnconfirmedMs is, at the onset,
  // how long ago the last answered probe went out: what the channel carried
  // since then may never have arrived.
  bool Silent = false;
  uint32_t SilenceCount = 0;
  int32_t UnconfirmedMs = 0;
  // When the last unit of the peer's stream arrived (the side's clock).
  int64_t LastReceiveMs = 0;
  // The round trips of answered probes only (late ones do not feed it while
  // they wait), smoothed as TCP smooths its own; ProbeRoundTrips counts the
  // samples, 0 while nothing is known.
  TLatencyEstimate ProbeRoundTrip;
  uint32_t ProbeRoundTrips = 0;

  bool Dropped = false;
  uint32_t DropTick = 0;
  // The listener's slot of the peer's address, given back at the drop.
  TConnectionSlot Slot;

  // Supervision: connected and usable for traffic at the last tick, the
  // channel's cost as of then, and an hour of TCP statistics (round-trip
  // time, its variance and the loss, one entry per second).
  bool ChannelUsable = false;
  int32_t Cost = 0;
  TSocketPerformanceHistory History{TSocketPerformanceHistory::ChannelHistoryLength};
  // Each probe's send time (low 16 bits of the clock millisecond), by its
  // id: a kilobyte with the next array, read only when a probe goes out or
  // its answer or age is looked at, so it lies behind the fields every pass
  // reads.
  uint16_t ProbeSendTimes[256] = {};
  // The loop's lag clock at each probe's send (low 16 bits).
  uint16_t ProbeSendLags[256] = {};

private:
  uint32_t FPeerAddress;
  std::string FName;
  uint32_t FProbeCounter = 0;
  int32_t FPendingCapacity;
  int32_t FCoalescingCapacity = CoalescingLimit;
  std::unique_ptr<uint8_t[]> FPending;
  std::unique_ptr<uint8_t[]> FCoalescing;
};

} // namespace corvalin
