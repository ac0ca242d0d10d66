// The server end of one websocket after the 101 reply, over the
// connection's transport, optionally bound to a web session.
//
// States:
//   open     messages flow both ways
//   closing  the server sent its close frame and waits for the client's
//   closed   the close handshake is done, or the client broke the
//            protocol, or the transport failed: the owner closes the socket
// Events:
//   client close frame   open -> closed (answered with 1000);
//                        closing -> closed
//   Close()              open -> closing (close frame with the status sent)
//   protocol fault       open/closing -> closed (close frame with 1002, 1007
//                        or 1009, reason logged)
//   output overflow      open/closing -> closed: more than PendingCapacity
//                        bytes would wait for a client that reads nothing;
//                        a close frame with 1009 is queued behind them, the
//                        reason logged and the connection reset on close
//   transport failure    -> closed (the connection reset on close); the
//                        endpoint keeps what happened (EndReason) for the
//                        owner to log when it closes the socket
// No timers: the websocket thread owns idle and keep-alive timing.
//
// Reads take at most ReadSize bytes per call, so one busy client cannot
// starve the others of its thread. Output that the transport does not take
// waits in a fixed buffer of PendingCapacity bytes, and later output queues
// behind it, never out of order. The thread that reads (ReadAvailable) and
// threads that push messages (Send...) may run at once: every use of the
// transport (a TLS socket is one engine for both directions) takes the
// endpoint's own lock, which is never held while a handler runs.
#pragma once

#include "foundation/fixedcriticalsection.h"
#include "foundation/ipaddress.h"
#include "httpserver/websocketframe.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace corvalin
{

class TSessionList;
class TSessionWebSocketServer;
class TWebSocketTransport;

// What a subprotocol does with the messages of its endpoints. Called on the
// thread that runs ReadAvailable, without the endpoint's lock.
class TWebSocketMessageHandler
{
public:
  virtual ~TWebSocketMessageHandler() = default;
  virtual void OnWebSocketText(TSessionWebSocketServer& Endpoint, std::string_view Text) = 0;
  virtual void OnWebSocketBinary(TSessionWebSocketServer& Endpoint, std::string_view Data)
  {
    (void)Endpoint;
    (void)Data;
  }
  virtual void OnWebSocketPong(TSessionWebSocketServer& Endpoint, std::string_view Data)
  {
    (void)Endpoint;
    (void)Data;
  }
  // The client closed with Status (wcNoStatus when it gave none).
  virtual void OnWebSocketClose(TSessionWebSocketServer& Endpoint, uint16_t Status)
  {
    (void)Endpoint;
    (void)Status;
  }
};

enum TWebSocketState : uint8_t
{
  wsOpen,
  wsClosing,
  wsClosed
};

class TSessionWebSocketServer
{
public:
  static constexpr int32_t ReadSize = 4096;
  static constexpr int32_t PendingCapacity = 32768;

  // Transport and Handler are not owned and outlive the endpoint. LogPrefix
  // begins every log line (e.g. "[WebSocket] [192.0.2.7] ").
  TSessionWebSocketServer(TWebSocketTransport& Transport, TWebSocketMessageHandler* Handler,
                          std::string LogPrefix = "[WebSocket] ",
                          size_t MaxMessage = WebSocketDefaultMaxMessage);
  ~TSessionWebSocketServer();
  TSessionWebSocketServer(const TSessionWebSocketServer&) = delete;
  TSessionWebSocketServer& operator=(const TSessionWebSocketServer&) = delete;

  // Reads what the transport has (at most ReadSize bytes) and handles every
  // message in it. False when the endpoint is closed and its owner must
  // close the socket.
  bool ReadAvailable();
  // Sends the pending output the transport takes now; false when the
  // transport failed. The owner calls it when the socket can be written.
  bool FlushPending();

  // A message in fragments of WebSocketFragmentSize; false when the
  // endpoint is no longer open (the message is dropped) or it closed on
  // the way.
  bool SendText(std::string_view Text);
  // Frames built once for many endpoints, in order. Whole frames are
  // written together, at most one TLS record and never more than the room
  // for pending output at once: a burst of log lines costs one record and
  // one send instead of one each, and the close of a client that does not
  // read (1009) only ever comes between whole frames. False as SendText.
  bool SendBatch(const TWebSocketFrameBatch& Batch);
  bool SendBinary(std::string_view Data);
  bool SendPing(std::string_view Data = {});
  // Starts the close handshake with Status (and a reason for the log and
  // the frame, at most 123 bytes of it sent).
  void Close(uint16_t Status = wcNormalClosure, std::string_view Reason = {});

  TWebSocketState State() const { return FState.load(std::memory_order_acquire); }
  bool IsActive() const { return State() != wsClosed; }
  int32_t PendingCount() const;
  // Pending output, or bytes the transport holds back: the socket must be
  // watched for room.
  bool OutputWaiting() const;
  // The status of the close frame sent, 0 before one.
  uint16_t SentCloseStatus() const { return FSentCloseStatus.load(std::memory_order_acquire); }
  int Descriptor() const;
  // Why the transport ended the endpoint (the client hung up, the
  // connection failed), for the one log line of the close; empty when it
  // did not, or when the endpoint logged the cause itself.
  std::string EndReason() const;
  const std::string& LogPrefix() const { return FLogPrefix; }

  // The web session this websocket belongs to, in List for Client.
  void Bind(TSessionList& List, std::string SessionID, const TIPv4orV6Address& Client);
  // The bound session lives WebsocketSessionLifetime seconds from now on;
  // nothing when unbound.
  void KeepAlive();
  // Ends the bound session; nothing when unbound.
  void DeleteSession();
  const std::string& SessionID() const { return FSessionID; }

private:
  bool SendMessage(uint8_t Opcode, std::string_view Payload);
  // Caller holds FOutputLock.
  bool SendMessageLocked(uint8_t Opcode, std::string_view Payload);
  void SendClose(uint16_t Status, std::string_view Reason);
  // Caller holds FOutputLock.
  bool WriteOutput(const char* Data, size_t Length);
  // One final frame; caller holds FOutputLock.
  bool WriteFrame(uint8_t Opcode, std::string_view Payload);
  bool FlushPendingLocked();
  void Fail(uint16_t Status, const char* Reason);
  // The transport failed or the client hung up: closed, with the reason
  // kept. Caller holds FOutputLock.
  void TransportEndedLocked(bool Sending);
  bool HandleMessage(const TWebSocketMessage& Message);

  TWebSocketTransport& FTransport;
  TWebSocketMessageHandler* FHandler;
  const std::string FLogPrefix;
  TWebSocketFrameReader FReader;
  std::atomic<TWebSocketState> FState{wsOpen};
  std::atomic<uint16_t> FSentCloseStatus{0};

  mutable TFixedCriticalSection FOutputLock;
  std::unique_ptr<uint8_t[]> FPendingBuffer;
  int32_t FPendingCount = 0;
  // Under FOutputLock.
  std::string FEndReason;
  bool FCauseLogged = false;

  TSessionList* FSessionList = nullptr;
  std::string FSessionID;
  TIPv4orV6Address FClient{};
};

} // namespace corvalin
