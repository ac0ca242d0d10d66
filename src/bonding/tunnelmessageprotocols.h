// The registry of the control protocols that travel inside a tunnel besides
// user traffic (flow congestion reports, route exchange). Each registered
// protocol id owns two thread-safe packet queues: users push prepared message
// packets into its outgoing queue from any thread, and the routing core
// drains them into the tunnels; the routing core hands each received message
// to the incoming queue of the protocol that owns its id.
//
// States: open (registration allowed, dispatch refused) -> closed by the
// routing core thread's first step (registration refused, dispatch working).
// The dictionaries change only while open, on the thread that builds the
// system; once closed they are only read, on the routing core thread.
#pragma once

#include "foundation/hashdictionaries.h"
#include "foundation/threadqueues.h"
#include "routingcore/loopwake.h"
#include "routingcore/ratelimitedlog.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace corvalin
{

struct TPacketBuffer;
class TPacketMemoryCacheManagers;

class TTunnelMessageProtocol
{
public:
  TTunnelMessageProtocol(TThreadQueueOwner* Doorbell, int32_t ID, bool ClassFlag);

  TManagedWaitableThreadPointerQueue& Outgoing() { return FOutgoing; }
  TWaitableThreadPointerQueue& Incoming() { return FIncoming; }
  int32_t ID() const { return FID; }
  // Set: the protocol's messages travel in traffic class 0, else in class 1.
  bool ClassFlag() const { return FClassFlag; }
  int32_t TrafficClass() const { return FClassFlag ? 0 : 1; }

private:
  TManagedWaitableThreadPointerQueue FOutgoing;
  TWaitableThreadPointerQueue FIncoming;
  int32_t FID;
  bool FClassFlag;
};

// The routing core's road for one outgoing message: find or make the flow,
// queue the packet with the tunnel's group. It owns the packet whatever it
// answers (it frees a packet it could not send).
class TTunnelMessageSender
{
public:
  virtual ~TTunnelMessageSender() = default;
  virtual bool SendTunnelMessage(TTunnelMessageProtocol& Protocol, TPacketBuffer* Packet) = 0;
};

class TTunnelMessageProtocolManager
{
public:
  // Received messages waiting for one protocol's consumer; a peer cannot
  // queue more than this.
  static constexpr int32_t MaxIncomingMessages = 4096;
  // The tunnel header carries the protocol id in one byte.
  static constexpr int32_t MaxProtocolID = 255;

  // Clock: the windows of the refusal log.
  explicit TTunnelMessageProtocolManager(TPacketMemoryCacheManagers* Pools,
                                         const TClockSource& Clock = TClockSource::Real());
  ~TTunnelMessageProtocolManager();
  TTunnelMessageProtocolManager(const TTunnelMessageProtocolManager&) = delete;
  TTunnelMessageProtocolManager& operator=(const TTunnelMessageProtocolManager&) = delete;

  // False, outputs untouched, when closed, when the id is taken, when it is
  // outside 1..255 or when it is an address family (4, 6), which shares the
  // flow key's byte with the protocol id.
  bool RegisterProtocol(int32_t ID, bool ClassFlag, TManagedWaitableThreadPointerQueue*& Outgoing,
                        TWaitableThreadPointerQueue*& Incoming);
  void CloseRegistration() { FClosed.store(true, std::memory_order_release); }
  bool RegistrationClosed() const { return FClosed.load(std::memory_order_acquire); }

  // A spare packet for Size body bytes; waits for one without limit (user
  // threads only, never the routing core). Null after a logged failure.
  TPacketBuffer* AllocMessagePacket(uint32_t Size);
  // Fills the fields of a message; false when Size does not fit the block.
  bool PrepareMessagePacket(TPacketBuffer* Packet, uint32_t Size, uint8_t ProtocolID, uint8_t Subtype,
                            int32_t TargetID) const;
  void ReleaseMessagePacket(TPacketBuffer* Packet);

  // Routing core: a received message to its protocol. False (the caller frees
  // the packet) while open, for an unknown id and for a full incoming queue.
  bool DispatchMessage(uint8_t ProtocolID, TPacketBuffer* Packet);
  TTunnelMessageProtocol* FindProtocolByQueue(const void* Queue) const;
  TTunnelMessageProtocol* FindProtocol(int32_t ID) const;

  // Routing core, once per loop pass: every packet pushed since the last pass
  // goes to Sender; failures are logged and the drain goes on.
  void DrainOutgoing(TTunnelMessageSender& Sender);

  TWaitableThreadPointerQueue& Doorbell() { return FDoorbell; }
  // The routing core loop that drains the queues: rung after every push.
  void SetWaker(TLoopWake* Waker) { FDoorbell.SetWaker(Waker); }
  int32_t ProtocolCount() const { return static_cast<int32_t>(FProtocols.size()); }

private:
  TIntegerDictionary FByID;
  TPointerDictionary FByQueue;
  std::vector<std::unique_ptr<TTunnelMessageProtocol>> FProtocols;
  // Collects the queues pushed to, then rings the loop's waker.
  class TWakingDoorbell : public TWaitableThreadPointerQueue
  {
  public:
    using TWaitableThreadPointerQueue::TWaitableThreadPointerQueue;
    void QueuePushed(TManagedWaitableThreadPointerQueue* Queue) override
    {
      Push(Queue);
      if (TLoopWake* waker = FWaker.load(std::memory_order_acquire))
        waker->Wake();
    }
    void SetWaker(TLoopWake* Waker) { FWaker.store(Waker, std::memory_order_release); }

  private:
    std::atomic<TLoopWake*> FWaker{nullptr};
  };

  TWakingDoorbell FDoorbell;
  TPacketMemoryCacheManagers* FPools;
  std::atomic<bool> FClosed{false};
  TRateLimitedLog FIncomingFull;
};

} // namespace corvalin
