/*
 * Exchanges route changes with the peers as blocks over the tunnel message protocol. Outgoing
 * routes are encoded by QueueRoute, gathered in a set of buffers per target and sent by
 * SendRouteBlock when a buffer flushes; incoming packets go from ReceiveRouteBlocks to
 * HandleRouteBlock, which checks them and calls the handler of their address family. Housekeeping
 * has to run regularly, since it flushes entries that are due and drops idle targets. Without a
 * registered protocol outgoing blocks are discarded and receiving only waits.
 */
#include "dynamicrouting/zebrainternalmessages.h"

#include "bonding/tunnelmessageprotocols.h"
#include "foundation/log.h"
#include "routingcore/flowkey.h"
#include "routingcore/packetbuffer.h"

#include <cstring>

namespace corvalin
{

// A block has a single subtype and a single entry size, so each family needs separate buffers for
// adds and deletes.
TRouteTargetPacketBuffer::TRouteTargetPacketBuffer(const TClockSource& Clock, int32_t TargetID,
                                                   TDynamicBuffer::TFlushHandler OnFlush)
    : FClock(Clock), FIPv4Add(Clock, rbIPv4Add, TargetID, RouteBlockIPv4EntrySize, OnFlush),
      FIPv6Add(Clock, rbIPv6Add, TargetID, RouteBlockIPv6EntrySize, OnFlush),
      FIPv4Delete(Clock, rbIPv4Delete, TargetID, RouteBlockIPv4EntrySize, OnFlush),
      FIPv6Delete(Clock, rbIPv6Delete, TargetID, RouteBlockIPv6EntrySize, OnFlush),
      FLastActivityMs(Clock.Milliseconds()), FTargetID(TargetID)
{
}

void TRouteTargetPacketBuffer::Queue(const uint8_t* Entry, uint32_t Size, bool IPv6, bool Add)
{
  // If a route is deleted and then added again, both entries could otherwise wait together, and
  // FlushIfDueAll, which visits adds first, would send the delete last: the peer would end up
  // without the route.
  TRouteMessagesBuffer& Adds = IPv6 ? FIPv6Add : FIPv4Add;
  TRouteMessagesBuffer& Deletes = IPv6 ? FIPv6Delete : FIPv4Delete;
  // The pending changes of the other direction in the same family go first:
  // the peer sees the changes in the order they happened.
  (Add ? Deletes : Adds).Flush();
  (Add ? Adds : Deletes).Append(Entry, Size);
  FLastActivityMs = FClock.Milliseconds();
}

void TRouteTargetPacketBuffer::FlushIfDueAll()
{
  FIPv4Add.FlushIfDue();
  FIPv6Add.FlushIfDue();
  FIPv4Delete.FlushIfDue();
  FIPv6Delete.FlushIfDue();
}

TZebraInternalMessages::TZebraInternalMessages(TTunnelMessageProtocolManager* Registry,
                                               const TClockSource& Clock)
    : FRegistry(Registry), FClock(Clock),
      FInvalidSize("Dropped invalid RouteDataBlock due to invalid size", Clock, 10, 1000, lsCritical),
      FNewerVersion("The remote device is using an newer Version of dynamic routing which is not compatible! "
                    "Please update this router!",
                    Clock, 1, 60000, lsWarning),
      FNoIPv6Entries("Dropped RouteDataBlock of IPv6 routes in version 0", Clock, 1, 60000, lsWarning)
{
  if (FRegistry == nullptr)
    return;
  // Locals first: FOutgoing and FIncoming are set only after a successful registration, and the
  // other methods test them for null.
  TManagedWaitableThreadPointerQueue* Outgoing = nullptr;
  TWaitableThreadPointerQueue* Incoming = nullptr;
  if (!FRegistry->RegisterProtocol(DynamicRoutingProtocolID, false, Outgoing, Incoming))
  {
    LogInternalError("EABC499641647963B", "Failed to register Dynamic routing protocol");
    return;
  }
  FOutgoing = Outgoing;
  FIncoming = Incoming;
}

// Pending entries are not sent: the peer drops what it learned over the
// tunnel when the tunnel goes down.
TZebraInternalMessages::~TZebraInternalMessages() = default;

TRouteTargetPacketBuffer& TZebraInternalMessages::TargetBuffer(int32_t TargetID)
{
  auto It = FTargets.find(TargetID);
  if (It != FTargets.end())
    return *It->second;
  auto Buffer = std::make_unique<TRouteTargetPacketBuffer>(
      FClock, TargetID,
      [this](TDynamicBuffer& B, const uint8_t* Data, uint32_t Length) { SendRouteBlock(B, Data, Length); });
  TRouteTargetPacketBuffer& Result = *Buffer;
  // The map only points to the buffer; FTargetList owns it. The returned reference lasts until
  // ExpireIdleTargets drops the target.
  FTargets.emplace(TargetID, Buffer.get());
  FTargetList.push_back(std::move(Buffer));
  return Result;
}

void TZebraInternalMessages::QueueRouteAdd(const TZebraRoute& Route, int32_t TargetID)
{
  QueueRoute(Route, TargetID, true);
}

void TZebraInternalMessages::QueueRouteDelete(const TZebraRoute& Route, int32_t TargetID)
{
  QueueRoute(Route, TargetID, false);
}

void TZebraInternalMessages::QueueRoute(const TZebraRoute& Route, int32_t TargetID, bool Add)
{
  try
  {
    // Room for the larger of the two entry forms; the size written then tells the family.
    uint8_t Entry[RouteBlockIPv6EntrySize];
    const uint32_t Size = WriteRouteBlockEntry(Route, Entry);
    TargetBuffer(TargetID).Queue(Entry, Size, Size == RouteBlockIPv6EntrySize, Add);
  }
  catch (const std::exception& E)
  {
    LogInternalException(Add ? "BE8FB6A45BCFFF" : "BE8FB6A45BCFAF", E);
  }
}

void TZebraInternalMessages::Housekeeping()
{
  try
  {
    // Before the expiry, so that due entries leave before their target can be dropped.
    for (auto& Target : FTargetList)
      Target->FlushIfDueAll();
    ExpireIdleTargets();
  }
  catch (const std::exception& E)
  {
    LogInternalException("FBEC21765FBCAFA", E);
  }
}

void TZebraInternalMessages::ExpireIdleTargets()
{
  const int64_t Now = FClock.Milliseconds();
  // Backwards, because erasing then shifts only what has been checked: of targets 0, 1 and 2,
  // dropping 1 moves 2 to place 1 while the loop goes on with 0.
  for (size_t i = FTargetList.size(); i-- > 0;)
    if (Now - FTargetList[i]->LastActivityMs() >= IdleTargetMs)
    {
      FTargets.erase(FTargetList[i]->TargetID());
      FTargetList.erase(FTargetList.begin() + static_cast<std::ptrdiff_t>(i));
    }
}

void TZebraInternalMessages::SendRouteBlock(TDynamicBuffer& Buffer, const uint8_t* Data, uint32_t Length)
{
  if (FOutgoing == nullptr)
    return;
  try
  {
    auto& Messages = static_cast<TRouteMessagesBuffer&>(Buffer);
    const uint32_t Size = Length + RouteBlockHeadSize;
    TPacketBuffer* Packet = FRegistry->AllocMessagePacket(Size);
    if (Packet == nullptr)
      return;
    if (!FRegistry->PrepareMessagePacket(Packet, Size, DynamicRoutingProtocolID, Messages.Subtype(),
                                         Messages.TargetID()))
    {
      FRegistry->ReleaseMessagePacket(Packet);
      return;
    }
    // The buffer holds whole entries, so the division is exact: three entries of EntrySize bytes
    // give a count of 3.
    WriteRouteBlockHead(Packet->Payload, Length / Messages.EntrySize());
    std::memcpy(Packet->Payload + RouteBlockHeadSize, Data, Length);
    FOutgoing->Push(Packet);
  }
  catch (const std::exception& E)
  {
    LogInternalException("FBEC217CBF5197", E);
  }
}

int32_t TZebraInternalMessages::ReceiveRouteBlocks(uint32_t WaitMs)
{
  if (FIncoming == nullptr)
  {
    // Keeps a caller that loops on this method from spinning when there is no queue.
    FClock.Sleep(WaitMs);
    return 0;
  }
  int32_t Taken = 0;
  auto* Packet = static_cast<TPacketBuffer*>(FIncoming->Pop());
  if (Packet == nullptr && WaitMs > 0 && FClock.WaitForData(*FIncoming, WaitMs))
    Packet = static_cast<TPacketBuffer*>(FIncoming->Pop());
  while (Packet != nullptr)
  {
    ++Taken;
    try
    {
      // The handlers run before the packet is released below, so they must not keep pointers into
      // its payload.
      HandleRouteBlock(Packet->MessageSubtype, FlowKeyTargetID(Packet->Hash), Packet->Payload, Packet->Size);
    }
    catch (const std::exception& E)
    {
      LogInternalException("FBEC21765FBCAFE", E);
    }
    FRegistry->ReleaseMessagePacket(Packet);
    // Tested before the next Pop, since a packet taken off the queue and not handled would be
    // lost. Rejected blocks count too.
    if (Taken >= MaxBlocksPerPass)
      break;
    Packet = static_cast<TPacketBuffer*>(FIncoming->Pop());
  }
  return Taken;
}

void TZebraInternalMessages::HandleRouteBlock(uint8_t Subtype, int32_t SourceTargetID, const uint8_t* Payload,
                                              uint32_t Length)
{
  const TRouteBlockView Block = CheckRouteDataBlock(Subtype, Payload, Length);
  switch (Block.Check)
  {
  case rcAccepted:
    break;
  case rcNewerVersion:
    FNewerVersion.Count();
    return;
  case rcInvalidSize:
    FInvalidSize.Count(" ", Length, " ", Block.Count);
    return;
  case rcNoIPv6Entries:
    FNoIPv6Entries.Count(" from target ", SourceTargetID);
    return;
  // Dropped without a log line, unlike the refusals above.
  case rcTooShort:
  case rcUnknownSubtype:
    return;
  }
  const TRoutesReceived& Handler = Block.IPv6 ? OnIPv6RoutesReceived : OnIPv4RoutesReceived;
  if (Handler)
    Handler(Subtype, SourceTargetID, static_cast<uint16_t>(Block.Version), Block);
}

} // namespace corvalin
