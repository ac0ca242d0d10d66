// Packet capture for the web tools. The routing core thread owns every packet
// buffer, so a capture is a hand-off between two threads: the routing core
// copies each packet of a watched routing target into a fresh pooled buffer
// and queues it for the capture's own thread, which reads and formats the
// copies and hands them back; the routing core frees them at its next tick.
//
//   capture thread                          routing core thread
//   TCaptureListener(...) --add queue-->    Maintain: registered from the next
//                                           tick on (earlier packets are not seen)
//   PopCaptured <--captured queue--         CapturePacket: one copy per listener
//   ReturnPacket --returned queue-->        Maintain: frees what came back
//   ~TCaptureListener --remove queue-->     Maintain: unregistered, Finish (every
//     waits for the finished event          copy freed), finished event set
//                                           ~TPacketCapturer: every listener left
//                                           is finished, so no capture thread
//                                           waits for a routing core that stopped
//
// Bounds: at most MaxListeners captures run at once (one more is finished at
// once, unregistered); a listener holds at most its MaxPending copies that its
// thread has not taken (further packets are counted as lost, never queued)
// and makes at most MaxPackets copies in all. So a slow or stuck capture
// thread costs the packet pools a fixed number of buffers.
//
// While no capture runs the routing core pays one test of Active() per
// packet. Copies are independent buffers: the packet goes on at once.
#pragma once

#include "foundation/eventobject.h"
#include "foundation/fixedcriticalsection.h"
#include "foundation/monotonicclock.h"
#include "foundation/threadqueues.h"
#include "routingcore/packetbuffer.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace corvalin
{

class TPacketMemoryCacheManagers;
class TCaptureListener;

// What the capture tool asks for; the routing core reads only the bounds,
// the tool its filter and record limits (see capturefilter.h).
struct TCaptureSettings
{
  uint8_t FilterAddress[16]; // ::a.b.c.d for IPv4; all zero: any address
  uint8_t FilterFamily;      // 0 any, 4, 6
  uint8_t FilterProtocol;    // 0 any
  uint16_t FilterPort;       // host order, either end; 0 any
  uint32_t SnapLength;       // bytes kept of each packet; 0: 65535
  uint32_t MaxPackets;       // copies in all; 0: DefaultMaxPackets
  uint32_t MaxPending;       // copies waiting for the capture thread; 0: DefaultMaxPending
  uint64_t MaxFileBytes;     // size limit of a capture file; 0: DefaultMaxFileBytes
  uint8_t Reserved[32];

  static constexpr uint32_t DefaultMaxPackets = 100000;
  static constexpr uint32_t DefaultMaxPending = 256;
  static constexpr uint32_t MaxPendingLimit = 4096;
  static constexpr uint64_t DefaultMaxFileBytes = 16ull << 20;
};
static_assert(sizeof(TCaptureSettings) == 72);

// Shared by the capturer and its listeners, so that a listener that ends
// after the routing core stopped finds its queues and the closed mark.
struct TCaptureExchange
{
  TFixedCriticalSection Lock{this};
  bool Closed = false; // the capturer is gone: nobody finishes listeners any more
  TLockedThreadPointerQueue Add{64};
  TLockedThreadPointerQueue Remove{64};
};

class TPacketCapturer
{
public:
  static constexpr int32_t MaxListeners = 16;

  explicit TPacketCapturer(TPacketMemoryCacheManagers& Packets);
  // Routing core thread (its end): every listener is finished.
  ~TPacketCapturer();
  TPacketCapturer(const TPacketCapturer&) = delete;
  TPacketCapturer& operator=(const TPacketCapturer&) = delete;

  // Routing core thread. The one test per packet while nothing is captured.
  bool Active() const { return FListenerCount > 0; }
  // Every listener of the target gets its own copy, in registration order;
  // false when none watches it. The caller keeps its packet.
  bool CapturePacket(int32_t TargetID, const TPacketBuffer& Packet);
  // Once per tick: registers and removes listeners, frees returned copies.
  void Maintain();
  int32_t ListenerCount() const { return FListenerCount; }

  TPacketMemoryCacheManagers& Packets() { return FPackets; }
  const std::shared_ptr<TCaptureExchange>& Exchange() const { return FExchange; }

private:
  void Register(TCaptureListener& Listener);
  void Unregister(TCaptureListener& Listener);

  TPacketMemoryCacheManagers& FPackets;
  std::shared_ptr<TCaptureExchange> FExchange;
  // Allocates only in Maintain, never per packet.
  std::map<int32_t, std::vector<TCaptureListener*>> FByTarget;
  std::vector<TCaptureListener*> FAll;
  int32_t FListenerCount = 0;
};

class TCaptureListener
{
public:
  // Capture thread. Capture begins at the routing core's next Maintain.
  TCaptureListener(TPacketCapturer& Capturer, int32_t TargetID, const TCaptureSettings& Settings,
                   const TClockSource& Clock = TClockSource::Real());
  // Capture thread: waits until the routing core has let the listener go
  // (its next tick), unless the capturer is gone already.
  ~TCaptureListener();
  TCaptureListener(const TCaptureListener&) = delete;
  TCaptureListener& operator=(const TCaptureListener&) = delete;

  // Capture thread: the next copy (ArrivalTime: ms since the listener was
  // made), waiting up to TimeoutMs; null when none came. Every copy taken
  // goes back through ReturnPacket, never to a pool.
  TPacketBuffer* PopCaptured(uint32_t TimeoutMs);
  void ReturnPacket(TPacketBuffer* Packet);

  const TCaptureSettings& Settings() const { return FSettings; }
  int32_t TargetID() const { return FTargetID; }
  // Packets seen while MaxPending copies were waiting, or without a buffer.
  uint64_t Lost() const { return FLost.load(std::memory_order_relaxed); }
  uint64_t CapturedCount() const { return FCapturedCount.load(std::memory_order_relaxed); }
  // Copies waiting for the capture thread.
  uint32_t Pending() { return uint32_t(std::max(FCaptured.GetCount(), 0)); }
  // The routing core let the listener go (refused as one too many, or the
  // capturer ended): nothing more will come.
  bool Finished() const { return FFinishedFlag.load(std::memory_order_acquire); }

  // Routing core thread.
  void Capture(const TPacketBuffer& Packet);
  void FreeReturned();
  void Finish();

private:
  std::shared_ptr<TCaptureExchange> FExchange;
  TPacketMemoryCacheManagers& FPackets;
  TCaptureSettings FSettings;
  const TClockSource& FClock;
  int64_t FTimeBase;
  int32_t FTargetID;
  uint32_t FMaxPending;
  uint32_t FMaxPackets;
  TLockedThreadPointerQueue FReturned{64};
  // One capture thread takes the copies: only a push into an empty queue
  // wakes it.
  TSingleConsumerWaitableQueue FCaptured{64};
  TEventObject FFinished{true, false};
  std::atomic<bool> FFinishedFlag{false};
  std::atomic<uint64_t> FLost{0};
  std::atomic<uint64_t> FCapturedCount{0};
};

// Release reasons of capture copies.
enum TCaptureRelease : int32_t
{
  crCopyBuffer = 9,
  crReturned = 500,
  crCopyFailed = 501,
};

} // namespace corvalin
