// The routing core's channel side: the connections in data mode, their
// non-blocking output, the reading and splitting of their streams, the
// control commands of the two ends, and the end of a channel and of a tunnel
// group that has lost its channels.
//
// Connection:  intake (AddChannel) -> live (flushed, read) -> DropChannel:
//              out of the epoll set, the group and the channel list, marked
//              dropped, onto the deferred close queue -> CloseDroppedChannels
//              (tasklet), no earlier than 10 ticks after the drop and in drop
//              order: socket reset, status csDisconnected, freed.
// Group:       has channels -> last channel dropped: waiting (last-drop time,
//              down notification for a tunnel) -> a channel of the tunnel
//              comes back: has channels; or ForgetGroupIfExpired while the
//              tunnel is disabled, forced out or all tunnels are going down,
//              or 180000 ms after the last drop: forgotten.
// Timers:      flush idle test 1 ms; close delay 10 ticks; reconnect wait
//              180000 ms.
//
// Everything but CloseDroppedChannels and AllTunnelsDisconnected runs on the
// routing core thread.
//
// Bodies: channelside.cpp (intake, drops, deferred close, groups),
// channelflush.cpp (output), channelreception.cpp (input),
// controlcommands.cpp (tunnel packets and control commands).
#pragma once

#include "foundation/monotonicclock.h"
#include "foundation/randomgenerator.h"
#include "foundation/ringqueues.h"
#include "foundation/threadqueues.h"
#include "routingcore/channelconnection.h"
#include "routingcore/channelduelist.h"
#include "routingcore/channelgroup.h"
#include "routingcore/controlcommand.h"
#include "routingcore/looplag.h"
#include "routingcore/ratelimitedlog.h"

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace corvalin
{

class TRoutingCoreLoop;
class TTargetTrafficTotals;

// Services of later subsystems the channel side reports to; each does
// nothing until one is installed.
class TChannelSideHooks
{
public:
  virtual ~TChannelSideHooks() = default;
  virtual void NotifyInterfaceDown(int32_t /*TargetID*/, uint8_t /*Flags*/) {}
  virtual void CountTraffic(int32_t /*Source*/, int32_t /*Destination*/, int64_t /*Bytes*/) {}
  // The device's own boot identifier.
  virtual std::string OwnBootID() { return std::string(); }
};

struct TChannelSideOptions
{
  const TClockSource* Clock = nullptr;              // the machine's clock when null
  const std::atomic<uint32_t>* Tick = nullptr;      // the process tick when null
  const TRandomSource* Random = nullptr;            // the process generator when null
  TChannelSideHooks* Hooks = nullptr;               // nothing reported when null
  TChannelGroupDirectory* Groups = nullptr;         // groups are never forgotten when null
  const std::atomic<bool>* DisconnectAll = nullptr; // never when null
  TRoutingCoreLoop* Loop = nullptr;                 // no epoll set when null
  const TLoopLag* Lag = nullptr;                    // the loop is never late when null
  int32_t ControlTargetID = 2;
  TTargetTrafficTotals* Traffic = nullptr; // control traffic not counted when null
  // The socket write (send(2) when empty); tests script the kernel's answers.
  std::function<ssize_t(int Descriptor, const void* Data, size_t Length, int Flags)> Send;
  // Off: a channel awaiting its probe's answer stays listed and is walked at
  // every millisecond step (what parking must be indistinguishable from).
  bool ParkAwaitedProbes = true;
};

class TChannelSide
{
public:
  static constexpr int32_t FastChannelKBit = 100000;
  // The kernel's "no pacing cap".
  static constexpr uint64_t Unpaced = ~0ull;
  // An autotuned channel's pacing cap, in percent of its estimated rate; a
  // new estimate within a sixteenth of the cap keeps it.
  static constexpr uint64_t AutotunedPacingPercent = 125;
  static constexpr uint64_t AutotunedPacingSlack = 16;
  static constexpr int64_t ReconnectWaitMs = 180000;
  static constexpr uint32_t CloseDelayTicks = 10;
  // Room needed for everything after the ping replies of one flush.
  static constexpr int32_t CommandRoom = 52;
  static constexpr uint32_t FillerThreshold = 2854;
  static constexpr int32_t FillerPacketsPerCall = 200;
  // Caller tags of the socket's refusal line.
  static constexpr int32_t TagFiller = 6;
  static constexpr int32_t TagPendingCommand = 12;
  static constexpr int32_t TagPingRequest = 13;
  static constexpr int32_t TagPingReply = 14;
  static constexpr int32_t TagCapacityReport = 15;

  explicit TChannelSide(const TChannelSideOptions& Options);
  ~TChannelSide();
  TChannelSide(const TChannelSide&) = delete;
  TChannelSide& operator=(const TChannelSide&) = delete;

  // Takes over a connection of a group's channel; it joins the epoll set.
  // The connection stays the side's until its deferred close frees it.
  TChannelConnection& AddChannel(std::unique_ptr<TChannelConnection> Connection);
  using TConnections = std::vector<std::unique_ptr<TChannelConnection>>;
  const TConnections& Channels() const { return FChannels; }
  // Moves on whenever a channel joins or leaves the list: what is derived
  // from the list is derived again only after it moved.
  uint64_t ListVersion() const { return FListVersion; }

  // The channels that may have work (channelduelist.h), for the loop's
  // per-pass and per-millisecond walks.
  const TChannelDueList& DueChannels() const { return FDue; }
  // Every channel listed: the tick's supervision visits them all.
  void MarkAllDue();
  // Lists the channel (a read or a command may have given it work).
  void MarkDue(TChannelConnection& Connection) { FDue.Mark(Connection); }
  // What a walk must still do for the channel: output waiting in the socket,
  // the pending buffer or the gathered records; input in the socket's own
  // buffers; commands or replies to send; a probe awaiting its answer (its
  // age raises the latency and tells a silence); a speed test; an error the
  // next step drops the channel for.
  static bool HasWork(const TChannelConnection& Connection);
  // The same without the probe awaiting its answer: work for the next
  // millisecond step whatever the time.
  static bool HasWorkNow(const TChannelConnection& Connection);
  // A sent or requested probe of a live connection awaits its answer.
  static bool AwaitsAnswer(const TChannelConnection& Connection);
  // The awaited probe's check (CheckProbeTimeout) changes nothing until its
  // age passes the channel's smoothed latency, or the silence limit (which
  // a silent channel no longer has): the clock millisecond from which it
  // acts, the current one once it does, NoProbeCheck when no sent probe
  // awaits its answer. The loop sleeps until then instead of polling.
  static constexpr int64_t NoProbeCheck = INT64_MAX;
  static_assert(NoProbeCheck == TChannelDueList::NoWork);
  // A probe check further ahead than this keeps its channel listed: the
  // probe's age is kept in 16 bits.
  static constexpr int64_t MaxParkedMs = 30000;
  int64_t ProbeCheckDueMs(const TChannelConnection& Connection) const;
  // After the millisecond step: the listed channels without work leave;
  // those that only await their probe's answer are parked until its check
  // falls due (channelduelist.h).
  void PruneDueChannels();
  // Before the millisecond step: the parked channels whose probe check has
  // fallen due are listed again.
  void ListDueProbeChecks() { FDue.ListDueParked(Milliseconds()); }
  // Whether the loop may sleep for the channels' sake: no listed channel has
  // work now or awaits a probe whose check cannot be timed. CheckDueMs: the
  // earliest probe check of the listed and parked channels, NoProbeCheck
  // when none awaits one.
  bool MayRest(int64_t& CheckDueMs) const;

  // Writes the channel's output without blocking; false only when the socket
  // failed for good (the caller drops the channel).
  bool FlushChannel(TChannelConnection& Connection);
  // After a write of the egress or retransmission: a full socket is written
  // out at once; when that fails the channel goes into csError (unless it is
  // disconnected, in error or disconnecting already) for the main loop to
  // drop, and the answer is false.
  bool FlushFullChannel(TChannelConnection& Connection);
  // The tick's send queue level: the kernel's unsent bytes, asked only when
  // something was written since it last held none.
  void UpdateSendQueueLevel(TChannelConnection& Connection);
  // Caps the socket's pacing at the channel's bandwidth to WAN while an
  // administrator's figure sets it (bandwidth autotuning off); lifts the
  // cap otherwise. One system call when the cap or the socket changes.
  void UpdatePacingLimit(TChannelConnection& Connection);
  // Pacing caps the kernel refused (the first one is logged).
  uint64_t PacingFailures() const { return FPacingFailures.load(std::memory_order_relaxed); }
  // The connection's current socket carries a pacing cap of ours at the
  // channel's fixed bandwidth (an autotuned channel's cap leaves headroom).
  static bool IsPaced(const TChannelConnection& Connection);
  // Bytes the channel has accepted that wait for its link: the output the
  // kernel refused and what it holds unsent.
  uint32_t UnsentBytes(TChannelConnection& Connection) const;
  // As UnsentBytes, with the kernel's sent but unacknowledged bytes too.
  uint32_t UnacknowledgedBytes(TChannelConnection& Connection) const;
  // What the channel's link holds now, from the kernel's TCP state: the
  // bytes in flight, the lowest round trip seen (microseconds) and the
  // latest delivery rate (KBit/s). False without a socket or an answer, and
  // without asking the kernel while the writes since its last answer cannot
  // have brought the bytes in flight to Below.
  // UnsentBytes is 0 and ReadLinkPipe(Below) would not ask (Below 0: not
  // asked), from what the connection holds: no system call.
  static bool QueueKnownEmpty(const TChannelConnection& Connection, uint32_t Below);
  bool ReadLinkPipe(TChannelConnection& Connection, uint32_t Below, uint32_t& InFlight,
                    uint32_t& MinimumRoundTripUs, uint32_t& DeliveryKBit) const;
  // Raises the connection's bound of its bytes in flight by a write.
  static void NoteWritten(TChannelConnection& Connection, int32_t Bytes);
  // Units one read of a channel takes at most: a read of the kernel may
  // bring several records, and every complete one is handed on without a
  // new ready event (none comes for bytes the socket holds already), but
  // one busy channel must not keep the loop from the others.
  static constexpr int32_t UnitsPerRead = 16;
  // Reads up to Rounds units of the channel's stream, stopping when no
  // complete unit is left; false when the channel is to be dropped. Ready:
  // called for a ready event of the socket (the loop's epoll is
  // level-triggered); without one, only what the kernel has not yet been
  // seen empty of is read.
  bool ReceiveChannelData(TChannelConnection& Connection, int32_t Rounds = UnitsPerRead, bool Ready = true);
  // Reads what the sockets of the listed channels hold already (units left
  // by the bound of the last read); drops a channel whose stream is corrupt. True while some
  // socket still holds bytes: the loop should not wait for the kernel.
  bool ReceiveBufferedInput();
  // One tunnel packet of Length bytes (header included, Length at least the
  // header): executes a control command or hands data to the group.
  // PayloadBytes: the payload length for the bandwidth count. False for a
  // control command too short for its code: the stream is corrupt.
  bool HandleTunnelPacket(TChannelConnection& Connection, const uint8_t* Packet, uint32_t Length,
                          uint32_t& PayloadBytes);
  void SendControlCommands(TChannelConnection& Connection);
  // False when a flush on the way failed (the caller drops the channel).
  bool SendSpeedTestFiller(TChannelConnection& Connection);
  void LogCapacityReport(TChannelConnection& Connection, const uint32_t Report[3]);
  // An unanswered probe older than the channel's smoothed latency raises it.
  void CheckProbeTimeout(TChannelConnection& Connection);
  std::string SilencePrefix(const TChannelConnection& Connection) const;
  // Milliseconds since the peer's stream last brought anything on one of the
  // other channels of Connection's group; -1 when it has no other.
  int64_t OthersQuietMs(const TChannelConnection& Connection, int64_t Now) const;

  void DropChannel(TChannelConnection& Connection);
  // Tasklet thread.
  void CloseDroppedChannels();
  void ForgetGroupIfExpired(TChannelGroup& Group);
  // Any thread: no channel is left.
  bool AllTunnelsDisconnected() const { return FChannelCount.load(std::memory_order_acquire) == 0; }

  const uint8_t* FillerPacket() const { return FFiller; }

private:
  // The kernel's unsent bytes of the connection's socket (-1 when it cannot
  // tell). Unsent bytes grow only by our writes: a queue seen empty that
  // nothing was written to since is still empty, and is not asked again.
  static int KernelUnsentNow(TChannelConnection& Connection);
  static uint32_t PendingBytes(const TChannelConnection& Connection);
  uint32_t Now() const { return FTick->load(std::memory_order_relaxed); }
  int64_t Milliseconds() const { return FClock.Milliseconds(); }
  uint16_t LagStamp() const { return FLag != nullptr ? FLag->Stamp() : 0; }
  uint32_t LagSince(uint16_t Stamp, uint32_t AgeMs) const
  {
    return FLag != nullptr ? FLag->SinceStamp(Stamp, AgeMs) : 0;
  }
  // A send of Length bytes at Data with MSG_DONTWAIT | MSG_NOSIGNAL: the
  // count written, 0 when the socket is full, -errno on failure.
  int32_t SendNow(int Descriptor, const uint8_t* Data, int32_t Length);
  // False when Error ends the channel; other errors are logged under Code.
  bool SendFailed(TChannelConnection& Connection, int32_t Error, const char* Code);
  void QueueCommand(TChannelConnection& Connection, uint32_t Code, const uint32_t* Arguments, uint32_t Count,
                    int32_t Tag);
  void ExecuteCommand(TChannelConnection& Connection, const TControlCommand& Command, const uint8_t* Packet,
                      uint32_t Length);
  void CorruptStream(TChannelConnection& Connection, const uint8_t* Packet, uint32_t Length);
  int32_t TunnelTarget(const TChannelConnection& Connection) const;
  // A control command of Bytes between the control target and a tunnel.
  void CountControl(int32_t Source, int32_t Destination, uint32_t Bytes);
  std::string TunnelName(const TChannelConnection& Connection) const;

  const TClockSource& FClock;
  const std::atomic<uint32_t>* FTick;
  TChannelSideHooks FNoHooks;
  TChannelSideHooks& FHooks;
  TChannelGroupDirectory* FGroups;
  const std::atomic<bool>* FDisconnectAll;
  TRoutingCoreLoop* FLoop;
  const TLoopLag* FLag;
  bool FParkAwaitedProbes;
  int32_t FControlTargetID;
  TTargetTrafficTotals* FTraffic;
  std::function<ssize_t(int, const void*, size_t, int)> FSend;
  TRateLimitedLog FSpuriousLog;
  // Adopts a connection that a close queue carried.
  static std::unique_ptr<TChannelConnection> Adopt(void* Connection);

  TConnections FChannels;
  uint64_t FListVersion = 0;
  TChannelDueList FDue;
  std::atomic<int32_t> FChannelCount{0};
  std::atomic<uint64_t> FPacingFailures{0};
  // Dropped connections on their way to the close: the queues hold the only
  // pointer to each (released from FChannels at the drop, adopted again at
  // the close), so nobody else may free them.
  TLockedThreadPointerQueue FDeferredClose{64};
  TPointerQueue FClosing{64};
  uint8_t FFiller[FillerCommandBytes];
};

} // namespace corvalin
