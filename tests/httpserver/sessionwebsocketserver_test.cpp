/*
 * Checks the server's end of a websocket connection, from bytes read off a transport to messages
 * handed to a handler, and from messages sent to frames written out. Some tests run over a real
 * socket pair with the test as client; others use a fake transport that limits or fails writes,
 * which makes partial sends and full buffers repeatable. Output the transport does not take waits
 * in the endpoint, in order and up to a fixed bound, until a flush. The last test ties the
 * endpoint to a session list.
 */
#include "httpserver/sessionwebsocketserver.h"

#include "foundation/ipaddress.h"
#include "foundation/tcpsocket.h"
#include "httpserver/sessionlist.h"
#include "httpserver/websockettransport.h"
#include "tests/support/capturelog.h"
#include "tests/support/manualclock.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace corvalin
{
namespace
{

// The websocket protocol requires client frames to be masked. The four bytes differ and none is
// zero, so unmasking with the wrong one garbles the payload.
const uint8_t EndpointTestMask[4] = {0x01, 0x80, 0x7F, 0xEE};

// Builds one masked frame as a client would send it; results can be joined to put several frames
// into one read.
std::string ClientFrame(uint8_t Opcode, std::string_view Payload, bool Final = true)
{
  std::string Out;
  AppendWebSocketFrame(Out, Opcode, Final, Payload, EndpointTestMask);
  return Out;
}

// Keeps what the endpoint hands to the subprotocol; echoes text when asked.
class TRecordingHandler : public TWebSocketMessageHandler
{
public:
  void OnWebSocketText(TSessionWebSocketServer& Endpoint, std::string_view Text) override
  {
    Texts.emplace_back(Text);
    if (Echo)
      Endpoint.SendText(Text);
  }
  void OnWebSocketBinary(TSessionWebSocketServer&, std::string_view Data) override
  {
    Binaries.emplace_back(Data);
  }
  void OnWebSocketPong(TSessionWebSocketServer&, std::string_view Data) override { Pongs.emplace_back(Data); }
  void OnWebSocketClose(TSessionWebSocketServer&, uint16_t Status) override { CloseStatus = Status; }

  bool Echo = false;
  std::vector<std::string> Texts;
  std::vector<std::string> Binaries;
  std::vector<std::string> Pongs;
  uint16_t CloseStatus = 0;
};

// A transport that takes at most Budget bytes (then nothing), or fails.
class TFakeTransport : public TWebSocketTransport
{
public:
  // Takes what Budget still allows and lowers it, so a used-up budget gives 0, meaning no room,
  // while FailSend gives -1, meaning a broken connection. Sends counts the calls that did not
  // fail, including those that took nothing.
  int32_t Send(const void* Buffer, int32_t Length) override
  {
    if (FailSend)
      return -1;
    ++Sends;
    const int32_t Taken = std::min(Length, Budget);
    Budget -= Taken;
    Sent.append(static_cast<const char*>(Buffer), static_cast<size_t>(Taken));
    return Taken;
  }
  // Hands over the front of Input and gives 0 once it is empty. LargestRead records the size asked
  // for, not the size delivered.
  int32_t Recv(void* Buffer, int32_t Length) override
  {
    LargestRead = std::max(LargestRead, Length);
    const size_t Count = std::min(static_cast<size_t>(Length), Input.size());
    std::memcpy(Buffer, Input.data(), Count);
    Input.erase(0, Count);
    return static_cast<int32_t>(Count);
  }
  void ResetOnClose() override { Reset = true; }
  int32_t ErrorCode() const override { return Error; }

  int32_t Budget = 1 << 30;
  int32_t Error = 0;
  int32_t Sends = 0;
  bool FailSend = false;
  std::string Sent;
  std::string Input;
  int32_t LargestRead = 0;
  bool Reset = false;
};

struct TServerFrame
{
  uint8_t Opcode;
  bool Final;
  std::string Payload;
};

// Splits what the server wrote into frames; server frames are never masked.
std::vector<TServerFrame> ServerFrames(const std::string& Bytes)
{
  std::vector<TServerFrame> Frames;
  size_t Offset = 0;
  while (Offset < Bytes.size())
  {
    TWebSocketFrameHeader Header;
    // Uses the same header parser as the code under test and reports through EXPECT, because
    // ASSERT cannot be used in a function that returns a value.
    const auto Result = ParseWebSocketFrameHeader(reinterpret_cast<const uint8_t*>(Bytes.data()) + Offset,
                                                  Bytes.size() - Offset, Header);
    EXPECT_EQ(Result, whComplete);
    EXPECT_FALSE(Header.Masked);
    // Stops at a broken or cut-off frame, so that Payload is never taken from missing bytes.
    // Offset then falls short of the end and the check after the loop fails too.
    if (Result != whComplete || Offset + Header.HeaderLength + Header.PayloadLength > Bytes.size())
      break;
    Frames.push_back({Header.Opcode, Header.Final,
                      Bytes.substr(Offset + Header.HeaderLength, static_cast<size_t>(Header.PayloadLength))});
    Offset += Header.HeaderLength + static_cast<size_t>(Header.PayloadLength);
  }
  EXPECT_EQ(Offset, Bytes.size());
  return Frames;
}

// The endpoint on one end of a socket pair, non-blocking as the websocket
// thread runs it; the test is the client on the other end.
class WebSocketOverSocketPair : public ::testing::Test
{
protected:
  void SetUp() override
  {
    int Pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, Pair), 0);
    Socket = std::make_unique<TTCPSocket>(Pair[0]);
    Socket->SetNonBlocking();
    Client = Pair[1];
    Transport = std::make_unique<TSocketWebSocketTransport>(*Socket);
    Endpoint = std::make_unique<TSessionWebSocketServer>(*Transport, &Handler);
  }
  void TearDown() override
  {
    // Taken down in the reverse order of construction, since the endpoint uses the transport and
    // the transport uses the socket.
    Endpoint.reset();
    Transport.reset();
    Socket.reset();
    if (Client >= 0)
      ::close(Client);
  }
  void ClientSends(const std::string& Bytes)
  {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a signal that would end
    // the test program. A short write fails as well.
    ASSERT_EQ(::send(Client, Bytes.data(), Bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(Bytes.size()));
  }
  // Everything the server wrote so far.
  std::string ClientReceives()
  {
    std::string Out;
    char Buffer[65536];
    for (;;)
    {
      pollfd Poll{Client, POLLIN, 0};
      // Fifty milliseconds of silence count as the end of the output. The client's socket blocks,
      // so recv is called only after poll reports something to read.
      if (::poll(&Poll, 1, 50) <= 0)
        return Out;
      const ssize_t Count = ::recv(Client, Buffer, sizeof(Buffer), 0);
      if (Count <= 0)
        return Out;
      Out.append(Buffer, static_cast<size_t>(Count));
    }
  }

  TRecordingHandler Handler;
  std::unique_ptr<TTCPSocket> Socket;
  std::unique_ptr<TSocketWebSocketTransport> Transport;
  std::unique_ptr<TSessionWebSocketServer> Endpoint;
  int Client = -1;
};

TEST_F(WebSocketOverSocketPair, EchoesTextInFragmentsAndAnswersPings)
{
  Handler.Echo = true;
  const std::string Long(2500, 'e');
  // The three frames take 2508, 8 and 8 bytes including header and mask, so a single read of up to
  // 4096 bytes gets them all.
  ClientSends(ClientFrame(woText, Long) + ClientFrame(woPing, "hi") + ClientFrame(woBinary, "\x01\x02"));
  EXPECT_TRUE(Endpoint->ReadAvailable());
  ASSERT_EQ(Handler.Texts, std::vector<std::string>{Long});
  EXPECT_EQ(Handler.Binaries, std::vector<std::string>{"\x01\x02"});
  const auto Frames = ServerFrames(ClientReceives());
  // Three fragments of the echo and one pong; the handler records the binary message but does not
  // echo it. The pong comes last because frames are answered in the order they arrive.
  ASSERT_EQ(Frames.size(), 4u);
  EXPECT_EQ(Frames[0].Opcode, woText);
  EXPECT_FALSE(Frames[0].Final);
  EXPECT_EQ(Frames[0].Payload.size(), WebSocketFragmentSize);
  EXPECT_EQ(Frames[1].Opcode, woContinuation);
  EXPECT_FALSE(Frames[1].Final);
  EXPECT_EQ(Frames[2].Opcode, woContinuation);
  EXPECT_TRUE(Frames[2].Final);
  EXPECT_EQ(Frames[0].Payload + Frames[1].Payload + Frames[2].Payload, Long);
  EXPECT_EQ(Frames[3].Opcode, woPong);
  EXPECT_EQ(Frames[3].Payload, "hi");
}

TEST_F(WebSocketOverSocketPair, UnmaskedFrameClosesWith1002)
{
  test::TCaptureLog Log;
  std::string Unmasked;
  AppendWebSocketFrame(Unmasked, woText, true, "sneaky");
  // All three frames go out together: the one before the violation is still delivered, the one
  // after it is dropped.
  ClientSends(ClientFrame(woText, "fine") + Unmasked + ClientFrame(woText, "after"));
  EXPECT_FALSE(Endpoint->ReadAvailable());
  EXPECT_EQ(Handler.Texts, std::vector<std::string>{"fine"});
  const auto Frames = ServerFrames(ClientReceives());
  ASSERT_EQ(Frames.size(), 1u);
  EXPECT_EQ(Frames[0].Opcode, woClose);
  // Only the two status bytes are compared, as a reason text may follow them.
  EXPECT_EQ(Frames[0].Payload.substr(0, 2), WebSocketClosePayload(wcProtocolError));
  EXPECT_EQ(Endpoint->SentCloseStatus(), wcProtocolError);
  EXPECT_TRUE(Log.Contains("Closing with status 1002: unmasked client frame"));
  EXPECT_FALSE(Endpoint->ReadAvailable());
  // Told already: nothing left for the close to log.
  EXPECT_EQ(Endpoint->EndReason(), "");
}

TEST_F(WebSocketOverSocketPair, CloseHandshakeEitherWay)
{
  // The client begins: answered with 1000, the endpoint is done.
  ClientSends(ClientFrame(woClose, WebSocketClosePayload(wcGoingAway, "tab closed")));
  EXPECT_FALSE(Endpoint->ReadAvailable());
  EXPECT_EQ(Handler.CloseStatus, wcGoingAway);
  auto Frames = ServerFrames(ClientReceives());
  ASSERT_EQ(Frames.size(), 1u);
  EXPECT_EQ(Frames[0].Payload, WebSocketClosePayload(wcNormalClosure));
  EXPECT_FALSE(Endpoint->SendText("too late"));
  EXPECT_EQ(Endpoint->EndReason(), "");

  // The server begins: closing until the client answers, data ignored meanwhile.
  TearDown();
  // Assigned in place, so the address that SetUp passes to the new endpoint stays the same, while
  // the close status left by the first half is cleared.
  Handler = TRecordingHandler();
  SetUp();
  Endpoint->Close(wcNormalClosure, "bye");
  EXPECT_EQ(Endpoint->State(), wsClosing);
  EXPECT_FALSE(Endpoint->SendText("not after close"));
  ClientSends(ClientFrame(woText, "late data"));
  EXPECT_TRUE(Endpoint->ReadAvailable());
  EXPECT_TRUE(Handler.Texts.empty());
  ClientSends(ClientFrame(woClose, WebSocketClosePayload(wcNormalClosure)));
  EXPECT_FALSE(Endpoint->ReadAvailable());
  EXPECT_EQ(Endpoint->State(), wsClosed);
  Frames = ServerFrames(ClientReceives());
  // The server's own close is the only frame: the client's answer completes the handshake and is
  // not answered again.
  ASSERT_EQ(Frames.size(), 1u);
  EXPECT_EQ(Frames[0].Payload, WebSocketClosePayload(wcNormalClosure, "bye"));
}

TEST_F(WebSocketOverSocketPair, EndOfInputEndsTheEndpoint)
{
  ::shutdown(Client, SHUT_WR);
  // The end is seen first, the next read fails.
  EXPECT_TRUE(Endpoint->ReadAvailable());
  EXPECT_FALSE(Endpoint->ReadAvailable());
  EXPECT_FALSE(Endpoint->IsActive());
  EXPECT_EQ(Endpoint->EndReason(), "the client hung up without closing the websocket");
}

TEST(SessionWebSocketServer, ReadsAtMost4096BytesAtATime)
{
  TFakeTransport Transport;
  TRecordingHandler Handler;
  TSessionWebSocketServer Endpoint(Transport, &Handler);
  // With its 8 bytes of header and mask the frame has 10008 bytes, which takes reads of 4096, 4096
  // and 1816. The message reaches the handler only when it is complete.
  Transport.Input = ClientFrame(woBinary, std::string(10000, 'b'));
  int Reads = 0;
  // The limit of ten reads keeps a message that never arrives from looping forever.
  while (Handler.Binaries.empty() && Reads < 10)
  {
    ASSERT_TRUE(Endpoint.ReadAvailable());
    ++Reads;
  }
  EXPECT_EQ(Reads, 3);
  EXPECT_EQ(Transport.LargestRead, TSessionWebSocketServer::ReadSize);
  EXPECT_EQ(Handler.Binaries.at(0).size(), 10000u);
}

TEST(SessionWebSocketServer, UnsentOutputWaitsAndKeepsItsOrder)
{
  TFakeTransport Transport;
  TSessionWebSocketServer Endpoint(Transport, nullptr);
  Transport.Budget = 10;
  ASSERT_TRUE(Endpoint.SendText(std::string(100, '1')));
  EXPECT_EQ(Transport.Sent.size(), 10u);
  // The frame is 2 bytes of header and 100 of text; 10 were sent, so 92 wait.
  EXPECT_EQ(Endpoint.PendingCount(), 92);
  // Room again, but the new message must queue behind the rest.
  Transport.Budget = 5;
  ASSERT_TRUE(Endpoint.SendText("second"));
  EXPECT_EQ(Transport.Sent.size(), 15u);
  // The 5 bytes of room went to the waiting frame, leaving 87; the new frame adds 2 + 6 = 8 behind
  // it.
  EXPECT_EQ(Endpoint.PendingCount(), 87 + 8);
  Transport.Budget = 1 << 20;
  EXPECT_TRUE(Endpoint.FlushPending());
  EXPECT_EQ(Endpoint.PendingCount(), 0);
  std::string Expected;
  AppendWebSocketFrame(Expected, woText, true, std::string(100, '1'));
  AppendWebSocketFrame(Expected, woText, true, "second");
  EXPECT_EQ(Transport.Sent, Expected);
}

TEST(SessionWebSocketServer, AClientThatReadsNothingIsClosedWith1009)
{
  test::TCaptureLog Log;
  TFakeTransport Transport;
  TSessionWebSocketServer Endpoint(Transport, nullptr);
  // The transport takes nothing, so every frame has to wait in the endpoint.
  Transport.Budget = 0;
  const std::string Message(1000, 'm');
  int Accepted = 0;
  // The send that is refused is not counted, and that same call closes the endpoint.
  while (Endpoint.SendText(Message) && Accepted < 100)
    ++Accepted;
  // 1004-byte frames: 32 fit below the bound with room for the close frame.
  EXPECT_EQ(Accepted, 32);
  EXPECT_EQ(Endpoint.State(), wsClosed);
  EXPECT_EQ(Endpoint.SentCloseStatus(), wcMessageTooBig);
  // The waiting close frame is included in this count, which is why room for it has to be kept
  // free while messages are accepted.
  EXPECT_LE(Endpoint.PendingCount(), TSessionWebSocketServer::PendingCapacity);
  EXPECT_TRUE(Transport.Reset);
  EXPECT_TRUE(Log.Contains("Closing: the client does not read its output"));
  EXPECT_EQ(Endpoint.EndReason(), "");
  EXPECT_FALSE(Endpoint.ReadAvailable());
  // What the client gets, once it reads: the whole messages, then the close.
  Transport.Budget = 1 << 20;
  // Pending output can still be flushed after the state has become wsClosed; otherwise the client
  // would never see the close frame.
  Endpoint.FlushPending();
  const auto Frames = ServerFrames(Transport.Sent);
  // The 32 accepted messages and the close; nothing of the refused message was queued.
  ASSERT_EQ(Frames.size(), 33u);
  EXPECT_EQ(Frames.back().Opcode, woClose);
  EXPECT_EQ(Frames.back().Payload, WebSocketClosePayload(wcMessageTooBig));
}

TEST(SessionWebSocketServer, OneSharedBatchGivesEveryEndpointTheSameBytesAsOneByOne)
{
  // Short lines around one of several fragments, more than the bound holds,
  // framed once and sent to endpoints whose clients read differently.
  std::deque<std::string> Texts;
  for (int I = 0; I < 40; ++I)
    Texts.push_back(I == 7 ? std::string(3000, 'L') : std::string(900 + I, static_cast<char>('a' + I % 26)));
  TWebSocketFrameBatch Shared;
  for (const std::string& Text : Texts)
    Shared.AddMessage(woText, Text);
  // The texts add up to 38873 bytes. Budget 0 therefore overflows the pending bound and closes the
  // endpoint, while 20000 leaves about 19000 bytes waiting, which fits and keeps it open.
  for (const int32_t Budget : {1 << 30, 0, 10, 5000, 20000})
  {
    test::TCaptureLog Log;
    TFakeTransport OneByOne, Together;
    TSessionWebSocketServer Single(OneByOne, nullptr), Batched(Together, nullptr);
    OneByOne.Budget = Together.Budget = Budget;
    bool SingleOpen = true;
    for (const std::string& Text : Texts)
      SingleOpen = SingleOpen && Single.SendText(Text);
    EXPECT_EQ(Batched.SendBatch(Shared), SingleOpen) << Budget;
    EXPECT_EQ(Batched.State(), Single.State()) << Budget;
    EXPECT_EQ(Batched.SentCloseStatus(), Single.SentCloseStatus()) << Budget;
    EXPECT_LE(Batched.PendingCount(), TSessionWebSocketServer::PendingCapacity);
    // Once the client reads: whole frames in order, the close (if any) last.
    OneByOne.Budget = Together.Budget = 1 << 30;
    Single.FlushPending();
    Batched.FlushPending();
    EXPECT_EQ(Together.Sent, OneByOne.Sent) << Budget;
    // Called for the checks it makes itself: the bytes must split into whole, unmasked frames with
    // nothing left over.
    ServerFrames(Together.Sent);
    if (Budget == 1 << 30)
    {
      // With unlimited room the shared batch must need fewer than a quarter of the writes;
      // otherwise framing once would save little.
      EXPECT_LT(Together.Sends * 4, OneByOne.Sends);
    }
  }
}

TEST(SessionWebSocketServer, ATransportFailureClosesResetsAndKeepsWhatHappened)
{
  // A broken pipe is reported as the client hanging up, other errors with the system's own text,
  // and error 0 without any detail.
  const struct
  {
    int32_t Error;
    const char* Reason;
  } Cases[] = {
      {EPIPE, "the client hung up without closing the websocket"},
      {ECONNRESET, "the connection failed while sending: Connection reset by peer"},
      {0, "the connection failed while sending"},
  };
  for (const auto& Case : Cases)
  {
    TFakeTransport Transport;
    TSessionWebSocketServer Endpoint(Transport, nullptr);
    Transport.FailSend = true;
    Transport.Error = Case.Error;
    EXPECT_FALSE(Endpoint.SendText("x"));
    EXPECT_EQ(Endpoint.State(), wsClosed);
    EXPECT_TRUE(Transport.Reset);
    EXPECT_EQ(Endpoint.EndReason(), Case.Reason) << Case.Error;
  }
}

TEST(SessionWebSocketServer, KeepAliveExtendsOnlyABoundSession)
{
  TManualClock Clock;
  TSessionList Sessions(Clock);
  TIPv4orV6Address Client{};
  ASSERT_TRUE(StrToAddress("192.0.2.7", Client));
  TFakeTransport Transport;
  TSessionWebSocketServer Endpoint(Transport, nullptr);
  Endpoint.KeepAlive(); // unbound: nothing
  Endpoint.DeleteSession();
  const std::string ID = Sessions.CreateSession("admin", "$admin", Client);
  Endpoint.Bind(Sessions, ID, Client);
  // Stops one second before the new session would expire, so the next KeepAlive is what keeps it
  // alive.
  Clock.Advance((NewSessionLifetime - 1) * 1000);
  Endpoint.KeepAlive();
  Clock.Advance((WebsocketSessionLifetime - 1) * 1000);
  // Holds only if the extension was counted from the KeepAlive call: the total time passed is
  // already beyond the lifetime of a new session.
  EXPECT_TRUE(Sessions.SessionExists(ID, Client));
  Endpoint.DeleteSession();
  EXPECT_FALSE(Sessions.SessionExists(ID, Client));
  // Deleting the session also unbinds the endpoint from it.
  EXPECT_TRUE(Endpoint.SessionID().empty());
}

} // namespace
} // namespace corvalin
