// A browser's websocket for the websocket thread tests: the client end of a
// socket pair whose server end goes, as on a connection thread, through a
// THTTPConnection to a subprotocol's accept handler. The client writes
// masked frames and reads the server's frames.
#pragma once

#include "foundation/tcpsocket.h"
#include "httpserver/bytestream.h"
#include "httpserver/httpconnection.h"
#include "httpserver/websocketframe.h"
#include "httpserver/websocketsubprotocols.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace corvalin::test
{

// Polls Condition until it holds or TimeoutMs pass (the websocket thread
// works on its own time).
inline bool WaitUntil(const std::function<bool()>& Condition, int TimeoutMs = 3000)
{
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
  while (std::chrono::steady_clock::now() < Deadline)
  {
    if (Condition())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return Condition();
}

struct TWebsocketTestMessage
{
  uint8_t Opcode = 0;
  std::string Payload;
  // Of a close frame.
  uint16_t Status() const
  {
    return Payload.size() >= 2 ? static_cast<uint16_t>((static_cast<uint8_t>(Payload[0]) << 8) |
                                                       static_cast<uint8_t>(Payload[1]))
                               : 0;
  }
};

class TWebsocketTestClient
{
public:
  // Query follows "/?" in the request target; Fields are extra header lines,
  // each ending in CR LF.
  TWebsocketTestClient(const TWebsocketAcceptHandler& Handler, TSessionList* Sessions,
                       const TIPv4orV6Address& Peer, const std::string& Query, const std::string& Fields = {},
                       const std::string& FirstFrames = {})
  {
    int Fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, Fds) != 0)
      throw std::runtime_error("socketpair failed");
    FClient = Fds[0];
    auto Server = std::make_unique<TTCPSocket>(Fds[1]);
    TSocketByteStream Stream(*Server);
    THTTPConnection Connection(Stream, Sessions);
    Connection.SetPeer(Peer, "client");
    Connection.SetSocketTaker([&Server]() { return std::move(Server); });
    const std::string Request = "GET /?" + Query +
                                " HTTP/1.1\r\nHost: appliance:8443\r\nUpgrade: websocket\r\n"
                                "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: ajaxmessages\r\n" +
                                Fields + "\r\n" + FirstFrames;
    Put(Request);
    if (Connection.ReceiveHead(1000) != hvAccepted ||
        !Connection.ParseRequestURI(false, "appliance", Connection.Target(), "/nonexistent/"))
      throw std::runtime_error("the upgrade request was not read");
    Handler(Connection);
    // The reply head.
    const auto Start = std::chrono::steady_clock::now();
    while (FBuffer.find("\r\n\r\n") == std::string::npos && Fill(100))
      if (std::chrono::steady_clock::now() - Start > std::chrono::seconds(5))
        break;
    const size_t End = FBuffer.find("\r\n\r\n");
    Head = FBuffer.substr(0, End == std::string::npos ? FBuffer.size() : End + 4);
    FBuffer.erase(0, Head.size());
    Status = Head.size() > 12 ? std::atoi(Head.c_str() + 9) : 0;
    // An error reply's body.
    if (Status != 101)
      Fill(100);
  }
  ~TWebsocketTestClient() { Close(); }
  TWebsocketTestClient(const TWebsocketTestClient&) = delete;
  TWebsocketTestClient& operator=(const TWebsocketTestClient&) = delete;

  static std::string Frame(uint8_t Opcode, std::string_view Payload, bool Final = true)
  {
    static const uint8_t Mask[4] = {0x37, 0xfa, 0x21, 0x3d};
    std::string Out;
    AppendWebSocketFrame(Out, Opcode, Final, Payload, Mask);
    return Out;
  }
  void Put(const std::string& Bytes)
  {
    size_t Done = 0;
    while (Done < Bytes.size())
    {
      const ssize_t Sent = ::send(FClient, Bytes.data() + Done, Bytes.size() - Done, MSG_NOSIGNAL);
      if (Sent <= 0)
        return;
      Done += static_cast<size_t>(Sent);
    }
  }
  void SendText(std::string_view Text) { Put(Frame(woText, Text)); }

  // The next frame the server sent, within TimeoutMs; false at the end of
  // the connection or the time-out.
  bool Next(TWebsocketTestMessage& Message, int TimeoutMs = 2000)
  {
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
    for (;;)
    {
      TWebSocketFrameHeader Header;
      if (ParseWebSocketFrameHeader(reinterpret_cast<const uint8_t*>(FBuffer.data()), FBuffer.size(),
                                    Header) == whComplete &&
          FBuffer.size() >= Header.HeaderLength + Header.PayloadLength)
      {
        Message.Opcode = Header.Opcode;
        Message.Payload = FBuffer.substr(Header.HeaderLength, static_cast<size_t>(Header.PayloadLength));
        FBuffer.erase(0, Header.HeaderLength + static_cast<size_t>(Header.PayloadLength));
        return true;
      }
      const auto Left =
          std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - std::chrono::steady_clock::now());
      if (Left.count() <= 0 || !Fill(static_cast<int>(Left.count())))
        return false;
    }
  }
  // The next text message, skipping pings.
  bool NextText(std::string& Text, int TimeoutMs = 2000)
  {
    TWebsocketTestMessage Message;
    while (Next(Message, TimeoutMs))
      if (Message.Opcode == woText)
      {
        Text = Message.Payload;
        return true;
      }
      else if (Message.Opcode == woClose)
        return false;
    return false;
  }
  // The server closed the connection within TimeoutMs (frames on the way
  // are read and dropped; the close status is kept).
  bool WaitClosed(int TimeoutMs = 3000)
  {
    TWebsocketTestMessage Message;
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
    while (std::chrono::steady_clock::now() < Deadline)
    {
      if (Next(Message, 50))
      {
        if (Message.Opcode == woClose)
          CloseStatus = Message.Status();
        continue;
      }
      if (FEnded)
        return true;
    }
    return false;
  }
  void Close()
  {
    if (FClient >= 0)
      ::close(FClient);
    FClient = -1;
  }
  int Descriptor() const { return FClient; }

  int Status = 0;
  std::string Head;
  uint16_t CloseStatus = 0;

private:
  bool Fill(int TimeoutMs)
  {
    pollfd Poll{FClient, POLLIN, 0};
    if (FClient < 0 || ::poll(&Poll, 1, TimeoutMs) <= 0)
      return false;
    char Buffer[16384];
    const ssize_t Count = ::recv(FClient, Buffer, sizeof(Buffer), 0);
    if (Count <= 0)
    {
      FEnded = true;
      return false;
    }
    FBuffer.append(Buffer, static_cast<size_t>(Count));
    return true;
  }

  int FClient = -1;
  std::string FBuffer;
  bool FEnded = false;
};

} // namespace corvalin::test
