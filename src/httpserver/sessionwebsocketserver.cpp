/*
 * Runs the server's end of one websocket: it turns received bytes into messages for a handler and
 * outgoing messages into frames. ReadAvailable feeds the frame reader and HandleMessage acts on
 * each result, while other threads may push messages at the same time. Output funnels into
 * WriteOutput, which sends directly while nothing waits and otherwise appends to a bounded pending
 * buffer, all under FOutputLock. The state moves from open, possibly through closing, to closed,
 * and one close status is recorded so that the close is not sent twice.
 */
#include "httpserver/sessionwebsocketserver.h"

#include "foundation/log.h"
#include "httpserver/sessionlist.h"
#include "httpserver/websockettransport.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace corvalin
{

namespace
{

// A close frame with a status and no reason: always kept free at the end
// of the pending buffer, so the 1009 that ends an overflow fits behind it.
constexpr int32_t CloseFrameSize = 4;
// At most one TLS record of frames per write.
constexpr size_t BatchBytes = 16384;

} // namespace

// Handler may be null, in which case messages are read and dropped while pings and closes are
// still answered.
TSessionWebSocketServer::TSessionWebSocketServer(TWebSocketTransport& Transport,
                                                 TWebSocketMessageHandler* Handler, std::string LogPrefix,
                                                 size_t MaxMessage)
    : FTransport(Transport), FHandler(Handler), FLogPrefix(std::move(LogPrefix)), FReader(MaxMessage, true),
      FOutputLock(this), FPendingBuffer(std::make_unique<uint8_t[]>(PendingCapacity))
{
}

TSessionWebSocketServer::~TSessionWebSocketServer() = default;

int32_t TSessionWebSocketServer::PendingCount() const
{
  TLockGuard Guard(FOutputLock);
  return FPendingCount;
}

bool TSessionWebSocketServer::OutputWaiting() const
{
  TLockGuard Guard(FOutputLock);
  // The transport can hold bytes it accepted but has not passed on, so an empty pending buffer
  // alone does not mean that everything left.
  return FPendingCount > 0 || FTransport.HoldsUnsent();
}

int TSessionWebSocketServer::Descriptor() const
{
  return FTransport.Descriptor();
}

std::string TSessionWebSocketServer::EndReason() const
{
  TLockGuard Guard(FOutputLock);
  return FEndReason;
}

void TSessionWebSocketServer::TransportEndedLocked(bool Sending)
{
  if (Sending)
    FTransport.ResetOnClose();
  // Only the first cause is kept: an end that was already logged, or a websocket already closed,
  // gets no reason from the failure that follows it.
  if (State() != wsClosed && !FCauseLogged && FEndReason.empty())
  {
    const int32_t Error = FTransport.ErrorCode();
    const char* While = Sending ? "while sending" : "while reading";
    if (Error == ENOTCONN || Error == EPIPE)
      FEndReason = "the client hung up without closing the websocket";
    else if (Error == 0)
      FEndReason = std::string("the connection failed ") + While;
    else
      FEndReason =
          std::string("the connection failed ") + While + ": " + std::generic_category().message(Error);
  }
  FState.store(wsClosed, std::memory_order_release);
}

bool TSessionWebSocketServer::FlushPendingLocked()
{
  if (FPendingCount == 0 && !FTransport.HoldsUnsent())
    return true;
  // Called even with a count of 0 when only the transport holds bytes, which gives it the chance
  // to push them out.
  const int32_t Sent = FTransport.Send(FPendingBuffer.get(), FPendingCount);
  if (Sent < 0)
    return false;
  if (Sent > 0)
  {
    FPendingCount -= Sent;
    // A partial send moves the rest to the front: of 100 waiting bytes with 30 sent, 70 shift
    // down. The ranges overlap, hence memmove.
    std::memmove(FPendingBuffer.get(), FPendingBuffer.get() + Sent, static_cast<size_t>(FPendingCount));
  }
  // True means the transport still works, not that the buffer is empty.
  return true;
}

bool TSessionWebSocketServer::FlushPending()
{
  TLockGuard Guard(FOutputLock);
  if (FlushPendingLocked())
    return true;
  TransportEndedLocked(true);
  return false;
}

// The caller holds FOutputLock and passes whole frames. False means the websocket is closed,
// either by a transport failure or because the client reads too slowly.
bool TSessionWebSocketServer::WriteOutput(const char* Data, size_t Length)
{
  bool Failed = !FlushPendingLocked();
  int32_t Sent = 0;
  // Behind pending bytes nothing is sent directly: the order must hold.
  if (!Failed && FPendingCount == 0)
  {
    Sent = FTransport.Send(Data, static_cast<int32_t>(Length));
    Failed = Sent < 0;
  }
  if (Failed)
  {
    TransportEndedLocked(true);
    return false;
  }
  // With 1000 bytes given and 400 taken, the remaining 600 go to the pending buffer and leave with
  // a later flush.
  const size_t Rest = Length - static_cast<size_t>(Sent);
  if (Rest == 0)
    return true;
  // Frames are written one by one and never above the bound, so a rest that
  // does not fit always belongs to a frame of which nothing left yet.
  if (Rest > static_cast<size_t>(PendingCapacity - CloseFrameSize - FPendingCount))
  {
    LogFmt(lsWarning, FLogPrefix, "Closing: the client does not read its output (", FPendingCount,
           " bytes waiting)");
    // Keeps TransportEndedLocked from adding a second reason when the connection then breaks.
    FCauseLogged = true;
    std::string Close;
    AppendWebSocketFrame(Close, woClose, true, WebSocketClosePayload(wcMessageTooBig));
    // Fits without a test: two header bytes and two status bytes are the CloseFrameSize that the
    // bound above keeps free.
    std::memcpy(FPendingBuffer.get() + FPendingCount, Close.data(), Close.size());
    FPendingCount += static_cast<int32_t>(Close.size());
    // Recorded here because this close bypasses SendClose, which would otherwise send another one.
    FSentCloseStatus.store(wcMessageTooBig, std::memory_order_release);
    FlushPendingLocked();
    FTransport.ResetOnClose();
    FState.store(wsClosed, std::memory_order_release);
    return false;
  }
  std::memcpy(FPendingBuffer.get() + FPendingCount, Data + Sent, Rest);
  FPendingCount += static_cast<int32_t>(Rest);
  return true;
}

bool TSessionWebSocketServer::WriteFrame(uint8_t Opcode, std::string_view Payload)
{
  std::string Frame;
  AppendWebSocketFrame(Frame, Opcode, true, Payload);
  return WriteOutput(Frame.data(), Frame.size());
}

bool TSessionWebSocketServer::SendMessage(uint8_t Opcode, std::string_view Payload)
{
  // Held over the whole message, so no other thread's frame gets between its fragments.
  TLockGuard Guard(FOutputLock);
  return SendMessageLocked(Opcode, Payload);
}

bool TSessionWebSocketServer::SendMessageLocked(uint8_t Opcode, std::string_view Payload)
{
  if (State() != wsOpen)
    return false;
  std::string Frame;
  // One buffer serves all fragments; it is reserved for the largest piece plus its header, so it
  // need not grow inside the loop.
  Frame.reserve(WebSocketFragmentSize + WebSocketMaxHeader);
  return ForEachWebSocketFragment(Opcode, Payload, WebSocketFragmentSize,
                                  [this, &Frame](uint8_t FrameOpcode, bool Final, std::string_view Piece)
                                  {
                                    Frame.clear();
                                    AppendWebSocketFrame(Frame, FrameOpcode, Final, Piece);
                                    return WriteOutput(Frame.data(), Frame.size());
                                  });
}

bool TSessionWebSocketServer::SendText(std::string_view Text)
{
  return SendMessage(woText, Text);
}

// Joins neighbouring frames into larger writes and cuts only at frame ends. With a room of 16384
// and frames ending at 6000, 12000 and 20000, the first write takes 12000 bytes and the second the
// last 8000. An empty batch just reports whether the websocket is open.
bool TSessionWebSocketServer::SendBatch(const TWebSocketFrameBatch& Batch)
{
  TLockGuard Guard(FOutputLock);
  const std::vector<size_t>& Ends = Batch.FrameEnds();
  const char* Bytes = Batch.Bytes().data();
  size_t Start = 0;
  size_t Next = 0;
  while (Next < Ends.size())
  {
    if (State() != wsOpen)
      return false;
    // Whatever the transport does not take of a write that fits the room
    // waits behind the pending bytes. Only a single frame may exceed it, and
    // only while output is pending, when nothing of it is sent directly.
    const size_t Room =
        std::min<size_t>(BatchBytes, static_cast<size_t>(PendingCapacity - CloseFrameSize - FPendingCount));
    // The first frame is taken whatever the room, so the loop always advances; the room only
    // limits the frames joined to it.
    size_t End = Ends[Next++];
    while (Next < Ends.size() && Ends[Next] - Start <= Room)
      End = Ends[Next++];
    if (!WriteOutput(Bytes + Start, End - Start))
      return false;
    Start = End;
  }
  return State() == wsOpen;
}

bool TSessionWebSocketServer::SendBinary(std::string_view Data)
{
  return SendMessage(woBinary, Data);
}

bool TSessionWebSocketServer::SendPing(std::string_view Data)
{
  TLockGuard Guard(FOutputLock);
  if (State() != wsOpen)
    return false;
  // A control frame cannot be fragmented, so longer data is cut instead of split.
  return WriteFrame(woPing, Data.substr(0, WebSocketMaxControlPayload));
}

void TSessionWebSocketServer::SendClose(uint16_t Status, std::string_view Reason)
{
  TLockGuard Guard(FOutputLock);
  // A nonzero status means a close frame was already issued, and the protocol allows one. Close
  // and Fail get here with FOutputLock held, so the lock has to admit its own thread again.
  if (FSentCloseStatus.load(std::memory_order_acquire) != 0 || State() == wsClosed)
    return;
  // Set before the write, so that an overflow inside WriteFrame can replace it with the status
  // that was really queued.
  FSentCloseStatus.store(Status, std::memory_order_release);
  WriteFrame(woClose, WebSocketClosePayload(Status, Reason));
}

void TSessionWebSocketServer::Close(uint16_t Status, std::string_view Reason)
{
  TLockGuard Guard(FOutputLock);
  if (State() != wsOpen)
    return;
  SendClose(Status, Reason);
  // Writing the close may have failed and set wsClosed, which must not be turned back into
  // wsClosing. While closing, reading goes on until the client's close arrives.
  if (State() == wsOpen)
    FState.store(wsClosing, std::memory_order_release);
}

// For input the frame reader rejects: unlike Close it does not wait for the client's answer, as
// the stream cannot be parsed any further.
void TSessionWebSocketServer::Fail(uint16_t Status, const char* Reason)
{
  LogFmt(lsWarning, FLogPrefix, "Closing with status ", Status, ": ", Reason);
  TLockGuard Guard(FOutputLock);
  FCauseLogged = true;
  SendClose(Status, Reason);
  FState.store(wsClosed, std::memory_order_release);
}

bool TSessionWebSocketServer::HandleMessage(const TWebSocketMessage& Message)
{
  // Text, binary and ping are dropped once our close is out, but the client's close must still be
  // handled to finish the handshake.
  const bool Open = State() == wsOpen;
  switch (Message.Opcode)
  {
  case woText:
    if (Open && FHandler != nullptr)
      FHandler->OnWebSocketText(*this, Message.Payload);
    break;
  case woBinary:
    if (Open && FHandler != nullptr)
      FHandler->OnWebSocketBinary(*this, Message.Payload);
    break;
  case woPing:
    if (Open)
    {
      TLockGuard Guard(FOutputLock);
      WriteFrame(woPong, Message.Payload);
    }
    break;
  case woPong:
    if (FHandler != nullptr)
      FHandler->OnWebSocketPong(*this, Message.Payload);
    break;
  case woClose:
    // Answered with 1000 when the client began the close; its answer to
    // ours ends the handshake.
    SendClose(wcNormalClosure, {});
    // Set before the handler is called, so OnWebSocketClose already sees a closed websocket and
    // can send nothing more on it.
    FState.store(wsClosed, std::memory_order_release);
    if (FHandler != nullptr)
      FHandler->OnWebSocketClose(*this, Message.CloseStatus);
    return false;
  default:
    break;
  }
  // A handler may have ended the websocket meanwhile; false makes ReadAvailable drop the rest of
  // its buffer.
  return IsActive();
}

bool TSessionWebSocketServer::ReadAvailable()
{
  if (!IsActive())
    return false;
  uint8_t Buffer[ReadSize];
  int32_t Count = 0;
  {
    // Pushing threads send on the same transport meanwhile.
    TLockGuard Guard(FOutputLock);
    // Waiting output goes first, so each read also moves pending bytes along.
    if (!FlushPendingLocked())
    {
      TransportEndedLocked(true);
      return false;
    }
    Count = FTransport.Recv(Buffer, ReadSize);
    // A count of 0 without a failure only means that nothing has arrived; the loop below is then
    // skipped.
    if (Count < 0 || (Count == 0 && FTransport.Failed()))
    {
      TransportEndedLocked(false);
      return false;
    }
  }
  size_t Offset = 0;
  const size_t Length = static_cast<size_t>(Count);
  // One read can carry several frames or part of one. Buffer is gone after this call, so FReader
  // keeps an unfinished message until the next read. The lock is free here, so handlers do not
  // hold up pushing threads.
  while (Offset < Length)
  {
    size_t Used = 0;
    TWebSocketMessage Message;
    const auto Result = FReader.Next(Buffer + Offset, Length - Offset, Used, Message);
    Offset += Used;
    if (Result == TWebSocketFrameReader::wrError)
    {
      Fail(FReader.ErrorStatus(), FReader.ErrorReason());
      return false;
    }
    if (Result == TWebSocketFrameReader::wrMessage && !HandleMessage(Message))
      return false;
  }
  return IsActive();
}

// Only a pointer to List is kept, so the list must outlive its use here. The client's address is
// stored because the list answers for no other.
void TSessionWebSocketServer::Bind(TSessionList& List, std::string SessionID, const TIPv4orV6Address& Client)
{
  FSessionList = &List;
  FSessionID = std::move(SessionID);
  FClient = Client;
}

void TSessionWebSocketServer::KeepAlive()
{
  // Does nothing before Bind or after DeleteSession. A failed renewal is ignored here; the
  // session's end shows when its validity is next asked.
  if (FSessionList != nullptr && !FSessionID.empty())
    FSessionList->ExtendSession(FSessionID, WebsocketSessionLifetime, FClient);
}

void TSessionWebSocketServer::DeleteSession()
{
  if (FSessionList == nullptr || FSessionID.empty())
    return;
  FSessionList->DeleteSession(FSessionID, FClient);
  // Clearing the id makes a second call harmless and stops KeepAlive from asking for a session
  // that is gone.
  FSessionID.clear();
}

} // namespace corvalin
