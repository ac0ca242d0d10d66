// The receiver side: where the client's SYN entered. The handshake waits for
// the server's answer at the peer before the client sees a SYN-ACK, so that
// a refused or unreachable server looks to the client as it would without
// the split.
#include "bonding/bulkbondingmanager.h"
#include "bonding/bulkconnection.h"
#include "foundation/internetchecksum.h"
#include "routingcore/ipchecks.h"
#include "routingcore/packetpools.h"

#include <cstring>

namespace corvalin
{

TReceiverBulkConnection::TReceiverBulkConnection(TBulkBondingManager& Manager, const TFlowKeyRecord& MadeFrom,
                                                 const TFlowKeyRecord& ToTunnel,
                                                 const TFlowKeyRecord& FromTunnel)
    : TCustomBulkConnection(Manager, MadeFrom, ToTunnel, FromTunnel)
{
  SetState(bsReceiverNew);
}

void TReceiverBulkConnection::EnterShutdown()
{
  SetState(bsReceiverEstablishedShutdown);
}

// Reached from a kernel packet, a client packet or a tunnel signal, whichever comes first after
// the accept. FListenerKey makes sure the listener's directory entry is removed once, however many
// of them follow.
void TReceiverBulkConnection::BecomeEstablished()
{
  SetState(bsReceiverEstablished);
  if (FListenerKey)
  {
    FManager.Directory().UnregisterListener(this, FPortA, &FManager.Share());
    FListenerKey = false;
  }
}

// Handles what the local kernel socket sends toward the client. True means the packet was routed
// on; false leaves it with the caller. Until the handshake is done only a SYN-ACK passes: flags
// 0x12 do, a bare ACK 0x10 does not.
bool TReceiverBulkConnection::OnKernelPacket(TPacketBuffer* Packet, const TBulkTCPView& View)
{
  const bool synAck = (View.Flags & (tcpSYN | tcpACK)) == (tcpSYN | tcpACK);
  switch (State())
  {
  case bsReceiverCreatedListener:
    if (!synAck)
      return false;
    RouteTowardEndpoint(Packet, View);
    SetState(bsReceiverSentSYNACK);
    return true;
  case bsReceiverListenerAccepted:
    RouteTowardEndpoint(Packet, View);
    BecomeEstablished();
    return true;
  // The kernel may repeat its SYN-ACK while the client's ACK is outstanding; the repeat passes
  // without a change of state.
  case bsReceiverSentSYNACK:
    if (!synAck)
      return false;
    RouteTowardEndpoint(Packet, View);
    return true;
  case bsReceiverGotSYNACKACK:
  case bsReceiverEstablished:
  case bsReceiverEstablishedShutdown:
    RouteTowardEndpoint(Packet, View);
    return true;
  default:
    return false;
  }
}

// Handles what the client sends. True means the connection has kept the packet, which happens only
// for the first SYN; after false the caller still owns it, even where it was written to the kernel
// or copied to the peer.
bool TReceiverBulkConnection::OnEndpointPacket(TPacketBuffer* Packet, const TBulkTCPView& View)
{
  const uint8_t f = View.Flags;
  const bool rst = (f & tcpRST) != 0;
  switch (State())
  {
  case bsReceiverNew:
    // Only a pure SYN opens the connection: 0x02 passes, SYN-ACK 0x12 and SYN with RST 0x06 do
    // not.
    if ((f & (tcpSYN | tcpACK | tcpRST)) != tcpSYN)
      return false;
    SetState(bsReceiverGotSYN);
    SendCopyToPeer(Packet);
    SetState(bsReceiverSentConnect);
    // The SYN is held back from the kernel until the peer reports success, when
    // CreateLocalServerSocket writes it to a listening socket. If the server refuses,
    // SendClientReset turns the same buffer into the reset.
    FStoredSYN = Packet;
    return true;
  case bsReceiverSentConnect:
    // A retransmitted SYN waits with the first one; only a reset goes on.
    if (rst)
      SendCopyToPeer(Packet);
    return false;
  case bsReceiverCreatedListener:
    if ((f & tcpSYN) != 0 && !rst)
    {
      FreePacket(FStoredSYN, brStoredSYNReplaced);
      WriteTowardKernel(Packet);
    }
    else if (rst)
    {
      SendCopyToPeer(Packet);
      WriteTowardKernel(Packet);
    }
    return false;
  case bsReceiverListenerAccepted:
    BecomeEstablished();
    WriteTowardKernel(Packet);
    return false;
  case bsReceiverSentSYNACK:
    if ((f & (tcpACK | tcpSYN | tcpRST)) == tcpACK)
    {
      // The state must be set before the connection is handed to the reader below, since
      // AcceptConnection refuses any other state.
      SetState(bsReceiverGotSYNACKACK);
      FreePacket(FStoredACK, brStoredACKLeft);
      // The peer needs only the flags: bytes the client sent with its ACK
      // reach the local socket here and go through the stream.
      FStoredACK = KeepCopy(Packet);
      if (FStoredACK != nullptr)
        TrimToHeaders(*FStoredACK);
      WriteTowardKernel(Packet);
      FManager.Threads().AddToReader(*this);
    }
    else if (rst)
      WriteTowardKernel(Packet);
    return false;
  case bsReceiverGotSYNACKACK:
  case bsReceiverEstablished:
    WriteTowardKernel(Packet);
    return false;
  case bsReceiverEstablishedShutdown:
    if (PassesInShutdown(f))
      WriteTowardKernel(Packet);
    return false;
  default:
    return false;
  }
}

// Takes the peer's answers, which arrive as bare TCP flags. SYN with ACK means the server
// accepted, so the local listener is built now; RST means it refused, and the client is reset from
// the stored SYN. In the states listed near the end signals are expected but need no action; the
// default case logs the rest.
void TReceiverBulkConnection::OnTunnelSignals(uint8_t Flags)
{
  const bool syn = (Flags & tcpSYN) != 0;
  const bool ack = (Flags & tcpACK) != 0;
  const bool fin = (Flags & tcpFIN) != 0;
  const bool rst = (Flags & tcpRST) != 0;
  switch (State())
  {
  case bsReceiverSentConnect:
    if (syn && ack && !fin && !rst)
    {
      SetState(bsReceiverGotConnectSuccess);
      if (CreateLocalServerSocket())
        SetState(bsReceiverCreatedListener);
      else
      {
        InternalError("92323A232323CFA4", "Failed to create LocalServerSocket");
        SendResetToTunnel();
        MarkClosing();
      }
    }
    else if (rst)
      SendClientReset();
    return;
  case bsReceiverListenerAccepted:
    if (rst)
    {
      if (FListenerKey)
        FManager.Directory().UnregisterListener(this, FPortA, &FManager.Share());
      FListenerKey = false;
    }
    else
      BecomeEstablished();
    return;
  case bsReceiverSentSYNACK:
  case bsReceiverGotSYNACKACK:
  case bsReceiverEstablished:
  case bsReceiverEstablishedShutdown:
  case bsClosed:
    return;
  default:
    FManager.LogUnexpectedSignals(*this);
    return;
  }
}

// Builds the listener that will answer the stored SYN. It fails without a stored SYN or a socket;
// on success the SYN has been written and freed.
bool TReceiverBulkConnection::CreateLocalServerSocket()
{
  if (FStoredSYN == nullptr || FSocket == nullptr)
    return false;
  if (!BindLocalSocket() || !FManager.Directory().RegisterListener(this, FPortA, &FManager.Share()))
    return false;
  // Set as soon as the registration holds, so that a failing Listen leaves a record of the entry
  // to be removed.
  FListenerKey = true;
  if (!FSocket->Listen(10))
    return false;
  // Listen must come first: a SYN that finds no listening socket is answered by the kernel with a
  // reset, not a SYN-ACK.
  WriteTowardKernel(FStoredSYN);
  // Read from the SYN's hash, so this has to precede the freeing of the packet.
  ReverseFlowKey(FKernelKey.Key, FStoredSYN->Hash);
  FreePacket(FStoredSYN, brStoredSYNWritten);
  return true;
}

// Takes the finished connection off the listener's backlog. NotYet is written only when no
// connection came: true means the backlog is empty for now and a later try may succeed, false
// means a real error. The early return for a wrong state leaves it untouched, so the caller should
// give it a value first.
bool TReceiverBulkConnection::AcceptConnection(bool* NotYet)
{
  if (State() != bsReceiverGotSYNACKACK || FSocket == nullptr)
    return false;
  bool wouldBlock = false;
  std::unique_ptr<TBulkSocket> accepted = FSocket->Accept(wouldBlock);
  if (accepted == nullptr)
  {
    if (NotYet != nullptr)
      *NotYet = wouldBlock;
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(FSocketLock);
    // The assignment destroys the listening socket, which closes its descriptor; from here on
    // FSocket is the client's connection. The lock keeps other holders of FSocketLock from seeing
    // the exchange halfway.
    FSocket = std::move(accepted);
  }
  FManager.Threads().AddToWriter(*this);
  SetState(bsReceiverListenerAccepted);
  // The sender completes its own handshake on this copy.
  if (FStoredACK != nullptr)
  {
    TPacketBuffer* ack = FStoredACK;
    // Cleared before the push, because the buffer is handed over and the field must not lead to a
    // second use of it.
    FStoredACK = nullptr;
    // The copy still bears the client flow's key; the tunnel's key and tail replace it so that the
    // packet goes to the peer.
    ack->Hash = FToTunnel.Key;
    ack->KeyRecordTail = FToTunnel.Tail;
    ack->Flags |= pfSpareReserve | pfRetransmittable;
    FManager.PushToTunnel(ack);
  }
  return true;
}

// Rewrites the stored SYN in place into a 40-byte reset, 20 bytes of IPv4 and 20 of TCP, and
// routes it back to the client. Taking the pointer out of FStoredSYN first means a second call
// finds nothing to send.
void TReceiverBulkConnection::SendClientReset()
{
  TPacketBuffer* p = FStoredSYN;
  FStoredSYN = nullptr;
  TBulkTCPView view;
  if (p == nullptr || !ReadBulkTCPView(*p, view))
  {
    if (p != nullptr)
      FManager.Pools().FreePacket(p, brStoredSYNLeft);
    InternalError("FAB3434C2323CFA4", "No SYN stored to base RST on");
    return;
  }
  // The client in SYN-SENT accepts only a reset that acknowledges its SYN,
  // so the reset carries ACK and acknowledges the SYN's sequence + 1.
  uint8_t* l3 = view.L3;
  uint8_t* l4 = view.L4;
  // Read before the TCP header is overwritten below.
  const uint32_t synSequence = BulkSequence(view);
  // Swaps the IPv4 source (offset 12) and destination (offset 16), so the reset seems to come from
  // the server.
  uint8_t source[4];
  std::memcpy(source, l3 + 12, 4);
  std::memmove(l3 + 12, l3 + 16, 4);
  std::memcpy(l3 + 16, source, 4);
  // Version 4 with a header of 5 words, 20 bytes: IP options of the SYN are dropped, and the TCP
  // header is put at offset 20 whatever its old place.
  l3[0] = 0x45;
  WriteBE16(l3 + 2, 40);
  WriteBE16(l3 + 4, FManager.Random().NextInRange(1, 65536));
  WriteBE16(l3 + 6, 0);
  l3[8] = 64;
  WriteBE16(l3 + 10, 0);
  uint8_t* t = l3 + 20;
  // Both ports are saved first, since without IP options t and l4 are the same address and the
  // first write would destroy the source port.
  uint8_t ports[4];
  std::memcpy(ports, l4, 4);
  std::memcpy(t, ports + 2, 2);
  std::memcpy(t + 2, ports, 2);
  // Wraps as TCP sequence numbers do: a SYN with 0xFFFFFFFF is acknowledged with 0.
  const uint32_t ack = synSequence + 1;
  // Clears all after the ports: sequence, acknowledgement, flags, window, checksum and urgent
  // pointer. The sequence stays 0.
  std::memset(t + 4, 0, 16);
  t[8] = uint8_t(ack >> 24);
  t[9] = uint8_t(ack >> 16);
  t[10] = uint8_t(ack >> 8);
  t[11] = uint8_t(ack);
  t[12] = 0x50;
  t[13] = tcpRST | tcpACK;
  p->Size = 40;
  p->L4 = t;
  p->Payload = l3 + 40;
  p->L3L4HeaderSize = 40;
  p->Proto = 6;
  ReverseFlowKey(p->Hash, FMadeFrom.Key);
  // Comes after the last header change, since the checksums cover these bytes.
  UpdatePacketChecksums(l3, true, true);
  FManager.Paths().RoutePacket(p);
}

} // namespace corvalin
