/*
 * Connects the users of control protocols with the routing core through a pair of queues per
 * protocol. A push to an outgoing queue puts that queue's address into the doorbell; DrainOutgoing
 * maps the address back to its protocol and empties the queue into the sender. In the other
 * direction DispatchMessage finds the protocol by id and fills its incoming queue. Protocols have
 * to be registered before CloseRegistration, because dispatch works only after it.
 */
#include "bonding/tunnelmessageprotocols.h"

#include "foundation/log.h"
#include "routingcore/packetbuffer.h"
#include "routingcore/packetpools.h"

namespace corvalin
{

TTunnelMessageProtocol::TTunnelMessageProtocol(TThreadQueueOwner* Doorbell, int32_t ID, bool ClassFlag)
    : FOutgoing(Doorbell, 64), FIncoming(64), FID(ID), FClassFlag(ClassFlag)
{
  // DispatchMessage compares the incoming count with its limit, so counting is enabled before the
  // queue is handed out.
  FIncoming.SetCountEnabled(true);
  FOutgoing.SetCountEnabled(true);
}

TTunnelMessageProtocolManager::TTunnelMessageProtocolManager(TPacketMemoryCacheManagers* Pools,
                                                             const TClockSource& Clock)
    : FDoorbell(64), FPools(Pools),
      FIncomingFull("Tunnel message refused, incoming queue full", Clock, 1, 5000)
{
}

// Packets still queued are not returned: the pools that own them go with the
// routing core right after.
TTunnelMessageProtocolManager::~TTunnelMessageProtocolManager() = default;

bool TTunnelMessageProtocolManager::RegisterProtocol(int32_t ID, bool ClassFlag,
                                                     TManagedWaitableThreadPointerQueue*& Outgoing,
                                                     TWaitableThreadPointerQueue*& Incoming)
{
  if (RegistrationClosed() || ID < 1 || ID > MaxProtocolID || ID == 4 || ID == 6 ||
      FindProtocol(ID) != nullptr)
    return false;
  // Made on the heap because both dictionaries and the caller keep raw pointers into it, which
  // must survive the growth of FProtocols.
  auto protocol = std::make_unique<TTunnelMessageProtocol>(&FDoorbell, ID, ClassFlag);
  FByID.Add(ID, protocol.get());
  FByQueue.Add(&protocol->Outgoing(), protocol.get());
  Outgoing = &protocol->Outgoing();
  Incoming = &protocol->Incoming();
  FProtocols.push_back(std::move(protocol));
  return true;
}

TPacketBuffer* TTunnelMessageProtocolManager::AllocMessagePacket(uint32_t Size)
{
  return FPools != nullptr ? FPools->WaitForEmptyPacket(Size, -1) : nullptr;
}

bool TTunnelMessageProtocolManager::PrepareMessagePacket(TPacketBuffer* Packet, uint32_t Size,
                                                         uint8_t ProtocolID, uint8_t Subtype,
                                                         int32_t TargetID) const
{
  // The block is compared with the header room first, so that the subtraction cannot fall below
  // zero. A block of exactly that room accepts only Size 0.
  if (Packet == nullptr || Packet->BlockSize < PacketHeaderRoom ||
      Size > Packet->BlockSize - PacketHeaderRoom)
    return false;
  Packet->Size = Size;
  // Assigned, not combined, so flags from an earlier use of the packet are dropped.
  Packet->Flags = pfTunnelMessage;
  Packet->MessageProtocol = ProtocolID;
  Packet->MessageSubtype = Subtype;
  // The protocol id takes the place of the address family in the flow key. Together with the
  // target id it selects the flow on which SendTunnelMessage sends.
  Packet->Hash.Family = ProtocolID;
  SetFlowKeyTargetID(Packet->Hash, TargetID);
  Packet->Ethernet = nullptr;
  Packet->VLANEthernetHeader = nullptr;
  // A message has no headers of its own in the block, so all three layer pointers start at the
  // body.
  Packet->L3 = Packet->Data();
  Packet->L4 = Packet->Data();
  Packet->Payload = Packet->Data();
  Packet->IPChecksumPending = 0;
  Packet->L4ChecksumPending = 0;
  return true;
}

void TTunnelMessageProtocolManager::ReleaseMessagePacket(TPacketBuffer* Packet)
{
  if (Packet != nullptr && FPools != nullptr)
    FPools->ReturnToSpareQueue(Packet, -1);
}

TTunnelMessageProtocol* TTunnelMessageProtocolManager::FindProtocol(int32_t ID) const
{
  void* value = nullptr;
  return FByID.TryGetValue(ID, value) ? static_cast<TTunnelMessageProtocol*>(value) : nullptr;
}

TTunnelMessageProtocol* TTunnelMessageProtocolManager::FindProtocolByQueue(const void* Queue) const
{
  void* value = nullptr;
  return FByQueue.TryGetValue(const_cast<void*>(Queue), value) ? static_cast<TTunnelMessageProtocol*>(value)
                                                               : nullptr;
}

bool TTunnelMessageProtocolManager::DispatchMessage(uint8_t ProtocolID, TPacketBuffer* Packet)
{
  // The acquire load behind RegistrationClosed pairs with the release in CloseRegistration:
  // whoever sees the flag set also sees the finished dictionaries.
  if (Packet == nullptr || !RegistrationClosed())
    return false;
  TTunnelMessageProtocol* protocol = FindProtocol(ProtocolID);
  if (protocol == nullptr)
    return false;
  // Count and push are separate steps. The limit holds as long as only the routing core thread
  // pushes here, since consumers can only lower the count in between.
  if (protocol->Incoming().GetCount() >= MaxIncomingMessages)
  {
    FIncomingFull.Count();
    return false;
  }
  protocol->Incoming().Push(Packet);
  return true;
}

void TTunnelMessageProtocolManager::DrainOutgoing(TTunnelMessageSender& Sender)
{
  // If a queue stands in the doorbell twice, the first entry empties it and the second finds
  // nothing to send.
  while (void* queue = FDoorbell.Pop())
  {
    TTunnelMessageProtocol* protocol = FindProtocolByQueue(queue);
    if (protocol == nullptr)
      continue;
    while (auto* packet = static_cast<TPacketBuffer*>(protocol->Outgoing().Pop()))
    {
      // Read before the call, because the sender owns the packet from then on and may already have
      // freed it when the failure is logged.
      const uint32_t size = packet->Size;
      if (!Sender.SendTunnelMessage(*protocol, packet))
        LogInternalErrorFmt("C237AFEB66FBEA1", "Failed to send TunnelMessage ID ", protocol->ID(), " Size ",
                            size);
    }
  }
}

} // namespace corvalin
