// The sender side: the peer that connects to the server through tun1 once
// the client's SYN copy arrives, and passes the server's answer back.
#include "bonding/bulkbondingmanager.h"
#include "bonding/bulkconnection.h"

namespace corvalin
{

TSenderBulkConnection::TSenderBulkConnection(TBulkBondingManager& Manager, const TFlowKeyRecord& MadeFrom,
                                             const TFlowKeyRecord& ToTunnel, const TFlowKeyRecord& FromTunnel)
    : TCustomBulkConnection(Manager, MadeFrom, ToTunnel, FromTunnel)
{
  SetState(bsSenderNew);
}

void TSenderBulkConnection::EnterShutdown()
{
  SetState(bsSenderEstablishedShutdown);
}

// Handles what the local connecting socket sends toward the server. True means the packet was
// routed on, false that it stays with the caller. A repeated SYN passes again in bsSenderSentSYN,
// so the kernel's own retransmission covers a lost one.
bool TSenderBulkConnection::OnKernelPacket(TPacketBuffer* Packet, const TBulkTCPView& View)
{
  const uint8_t f = View.Flags;
  switch (State())
  {
  case bsSenderCreatedConnectingSocket:
  case bsSenderSentSYN:
    if ((f & tcpSYN) == 0)
      return false;
    RouteTowardEndpoint(Packet, View);
    SetState(bsSenderSentSYN);
    return true;
  case bsSenderSentSYNACK:
    // This ACK answers the SYN-ACK that OnTunnelSignals released, and completes the handshake with
    // the server.
    if ((f & (tcpACK | tcpSYN)) != tcpACK)
      return false;
    RouteTowardEndpoint(Packet, View);
    SetState(bsSenderSentSYNACKACK);
    SetState(bsSenderEstablished);
    return true;
  case bsSenderEstablished:
  case bsSenderEstablishedShutdown:
    RouteTowardEndpoint(Packet, View);
    return true;
  default:
    return false;
  }
}

// Handles the server's answers. True means the packet was kept, as with the SYN-ACK stored here;
// after false it still belongs to the caller.
bool TSenderBulkConnection::OnEndpointPacket(TPacketBuffer* Packet, const TBulkTCPView& View)
{
  const uint8_t f = View.Flags;
  switch (State())
  {
  case bsSenderSentSYN:
    if ((f & tcpRST) != 0)
    {
      // A refusal goes both ways: the copy tells the peer, the original makes the local connect
      // fail.
      SendCopyToPeer(Packet);
      WriteTowardKernel(Packet);
      SetState(bsSenderSentConnectFailed);
      RequestWriterAbort();
      return false;
    }
    if ((f & (tcpSYN | tcpACK)) != (tcpSYN | tcpACK))
      return false;
    FreePacket(FStoredSYNACK, brStoredSYNACKLeft);
    // The SYN-ACK is not written to the kernel yet. It waits for the peer's ACK, so the local
    // handshake ends only after the client's has.
    FStoredSYNACK = Packet;
    SendCopyToPeer(Packet);
    SetState(bsSenderSentConnectSuccess);
    return true;
  case bsSenderSentConnectSuccess:
  case bsSenderEstablished:
    WriteTowardKernel(Packet);
    return false;
  case bsSenderEstablishedShutdown:
    if (PassesInShutdown(f))
      WriteTowardKernel(Packet);
    return false;
  default:
    return false;
  }
}

// Takes the peer's signals: a pure SYN starts the connect, a pure ACK releases the stored SYN-ACK
// to the kernel. A repeated ACK finds the state already moved on and does nothing.
void TSenderBulkConnection::OnTunnelSignals(uint8_t Flags)
{
  switch (State())
  {
  case bsSenderNew:
    if ((Flags & (tcpSYN | tcpACK | tcpFIN | tcpRST)) != tcpSYN)
      return;
    SetState(bsSenderGotConnect);
    if (BindLocalSocket())
    {
      // Set before the writer gets the connection: StartWriting connects in this state only and in
      // others returns true without doing anything.
      SetState(bsSenderCreatedConnectingSocket);
      FManager.Threads().AddToWriter(*this);
    }
    else
    {
      SendResetToTunnel();
      MarkClosing();
    }
    return;
  case bsSenderSentConnectSuccess:
    if ((Flags & (tcpSYN | tcpACK | tcpFIN | tcpRST)) != tcpACK || FStoredSYNACK == nullptr)
      return;
    WriteTowardKernel(FStoredSYNACK);
    SetState(bsSenderSentSYNACK);
    FreePacket(FStoredSYNACK, brStoredSYNACKWritten);
    return;
  case bsSenderGotConnect:
  case bsSenderSentSYN:
  case bsSenderSentSYNACK:
  case bsSenderEstablished:
  case bsSenderEstablishedShutdown:
  case bsClosed:
    return;
  default:
    FManager.LogUnexpectedSignals(*this);
    return;
  }
}

// Runs once the connect has succeeded, either at once from StartWriting or later from WriteStep.
// Only now does the reader get the connection, since before this there is nothing to receive.
void TSenderBulkConnection::ConnectCompleted()
{
  FConnectPending.store(false, std::memory_order_release);
  Writable.store(true, std::memory_order_release);
  Readable.store(true, std::memory_order_release);
  FSocket->SetUp();
  FManager.Threads().AddToReader(*this);
}

bool TSenderBulkConnection::StartWriting()
{
  if (State() != bsSenderCreatedConnectingSocket)
    return true;
  // Connect gives 1 for connected, 0 for pending, -1 for failed. On a non-blocking socket 0 is
  // usual, and WriteStep then finishes the work.
  const int32_t r = FSocket->Connect(FManager.TunAddressB(), FPortB);
  if (r < 0)
  {
    SetState(bsSenderSentConnectFailed);
    return false;
  }
  if (r == 0)
  {
    FConnectPending.store(true, std::memory_order_release);
    return true;
  }
  ConnectCompleted();
  return true;
}

// While the connect is pending, a step settles its result and writes no data. It must run only
// when the socket has become writable, because SO_ERROR also reads 0 during a connect still under
// way.
bool TSenderBulkConnection::WriteStep()
{
  if (ConnectPending())
  {
    if (FSocket->PendingError() != 0)
      return false;
    ConnectCompleted();
    return true;
  }
  return TCustomBulkConnection::WriteStep();
}

} // namespace corvalin
