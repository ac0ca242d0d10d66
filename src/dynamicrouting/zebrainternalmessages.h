// The route exchange with the peers: the adds and deletes the control thread
// queues for a tunnel are batched per tunnel, family and direction and leave
// as route data blocks on tunnel message protocol 3; received blocks are
// checked against their payload and handed to the control thread's handlers.
// Everything runs on the control thread; the registry's two queues are the
// only seam to the routing core thread.
//
// A tunnel's buffers live from its first queued route until it has been idle
// for 30 s. The adds and deletes of one family keep their queued order: an
// add sends the pending deletes first, and the other way round.
#pragma once

#include "dynamicrouting/dynamicbuffer.h"
#include "dynamicrouting/routedatablock.h"
#include "dynamicrouting/zebraroute.h"
#include "foundation/monotonicclock.h"
#include "routingcore/ratelimitedlog.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

namespace corvalin
{

class TTunnelMessageProtocolManager;
class TManagedWaitableThreadPointerQueue;
class TWaitableThreadPointerQueue;
struct TPacketBuffer;

// The four buffers of one tunnel.
class TRouteTargetPacketBuffer
{
public:
  TRouteTargetPacketBuffer(const TClockSource& Clock, int32_t TargetID,
                           TDynamicBuffer::TFlushHandler OnFlush);

  // An entry for the adds (Add) or the deletes of its family.
  void Queue(const uint8_t* Entry, uint32_t Size, bool IPv6, bool Add);
  void FlushIfDueAll();

  int32_t TargetID() const { return FTargetID; }
  int64_t LastActivityMs() const { return FLastActivityMs; }

private:
  const TClockSource& FClock;
  TRouteMessagesBuffer FIPv4Add;
  TRouteMessagesBuffer FIPv6Add;
  TRouteMessagesBuffer FIPv4Delete;
  TRouteMessagesBuffer FIPv6Delete;
  int64_t FLastActivityMs;
  int32_t FTargetID;
};

class TZebraInternalMessages
{
public:
  // Subtype, the tunnel the block came from, the block's version and the
  // checked block (read its entries with ReadRouteBlockEntry).
  using TRoutesReceived = std::function<void(uint8_t Subtype, int32_t SourceTargetID, uint16_t Version,
                                             const TRouteBlockView& Block)>;

  static constexpr int64_t IdleTargetMs = 30000;
  // Blocks handled in one receive step; the rest wait for the next pass so
  // that a burst from a peer cannot hold the control thread.
  static constexpr int32_t MaxBlocksPerPass = 256;

  // Registers protocol 3 (before the routing core closes the registry); a
  // refused registration is logged and leaves the exchange dead. A null
  // registry gives a dead exchange without a log line.
  TZebraInternalMessages(TTunnelMessageProtocolManager* Registry, const TClockSource& Clock);
  ~TZebraInternalMessages();
  TZebraInternalMessages(const TZebraInternalMessages&) = delete;
  TZebraInternalMessages& operator=(const TZebraInternalMessages&) = delete;

  bool Registered() const { return FOutgoing != nullptr; }
  void QueueRouteAdd(const TZebraRoute& Route, int32_t TargetID);
  void QueueRouteDelete(const TZebraRoute& Route, int32_t TargetID);
  // Once per control thread pass: due buffers leave, idle tunnels lose theirs.
  void Housekeeping();
  // Waits up to WaitMs for a block, then handles what is queued (at most
  // MaxBlocksPerPass); answers the number of blocks taken.
  int32_t ReceiveRouteBlocks(uint32_t WaitMs);
  // One received block's checks and hand-over (the receive step's, and the
  // fuzz target's).
  void HandleRouteBlock(uint8_t Subtype, int32_t SourceTargetID, const uint8_t* Payload, uint32_t Length);

  int32_t TargetBufferCount() const { return static_cast<int32_t>(FTargetList.size()); }

  TRoutesReceived OnIPv4RoutesReceived;
  TRoutesReceived OnIPv6RoutesReceived;

private:
  TRouteTargetPacketBuffer& TargetBuffer(int32_t TargetID);
  void QueueRoute(const TZebraRoute& Route, int32_t TargetID, bool Add);
  void SendRouteBlock(TDynamicBuffer& Buffer, const uint8_t* Data, uint32_t Length);
  void ExpireIdleTargets();

  TTunnelMessageProtocolManager* FRegistry;
  const TClockSource& FClock;
  TManagedWaitableThreadPointerQueue* FOutgoing = nullptr;
  TWaitableThreadPointerQueue* FIncoming = nullptr;
  std::unordered_map<int32_t, TRouteTargetPacketBuffer*> FTargets;
  std::vector<std::unique_ptr<TRouteTargetPacketBuffer>> FTargetList; // order of creation
  TRateLimitedLog FInvalidSize;
  TRateLimitedLog FNewerVersion;
  TRateLimitedLog FNoIPv6Entries;
};

} // namespace corvalin
