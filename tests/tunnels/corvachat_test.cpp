// The line chat over channel sockets: framing of lines across records and
// reads, the reply forms, the line limit, and the chat against the openssl
// tool's server and client.
#include "foundation/sslserverenvironment.h"
#include "tests/foundation/tlstestpeer.h"
#include "tests/support/capturelog.h"
#include "tests/tunnels/channeltesting.h"
#include "tunnels/corvachat.h"

#include <gtest/gtest.h>

#include <future>

namespace corvalin::test
{

namespace
{

TSSLValidationCallback AcceptAll()
{
  return [](TElSSLEngine&, const TElX509Certificate&, bool& Validate) { Validate = true; };
}

class CorvaChatTest : public ::testing::Test
{
protected:
  CorvaChatTest()
  {
    LoadTLSDHParameters();
    Certificates.LoadInto(Storage, "server");
    int ClientDescriptor = ConnectLoopback(Listener.Port());
    int ServerDescriptor = Listener.Accept();
    LimitBlocking(ServerDescriptor);
    Hub.SetSocket(TSBBSSLVPNSocket::CreateServerSocket(ServerDescriptor, &Storage, nullptr, false));
    Node.SetSocket(TSBBSSLVPNSocket::CreateClientSocket(ClientDescriptor, nullptr, AcceptAll(), {}, nullptr));
    // The TLS handshake needs both ends active at once, so the hub's half runs on another thread
    // while this one runs the node's. If the node's half fails, && skips get(), but the future
    // from std::async still waits for its thread when it is destroyed.
    auto ServerSide = std::async(std::launch::async, [this] { return Hub.Socket()->OpenServerSession(); });
    Opened = Node.Socket()->OpenClientSession(false) && ServerSide.get();
  }

  // Lines the hub received as their raw pieces (not the "-> "/"<- " traces).
  size_t RawPieces() const
  {
    size_t N = 0;
    // rfind with position 0 matches only at the very start, so this adds 1 for a trace that begins
    // with neither arrow.
    for (const auto& T : Hub.Traces)
      N += T.rfind("-> ", 0) != 0 && T.rfind("<- ", 0) != 0;
    return N;
  }

  TTestCertificates Certificates;
  // The hub's socket is given a pointer to this storage; declared before Hub, it is destroyed
  // after it.
  TElMemoryCertStorage Storage;
  TLoopbackListener Listener;
  TTestChat Hub;
  TTestChat Node;
  bool Opened = false;
};

TEST_F(CorvaChatTest, TwoLinesInOneRecordComeFromTwoCalls)
{
  ASSERT_TRUE(Opened);
  // 13 bytes for the first line and 10 for the second, line ends included, go out in a single
  // Send.
  ASSERT_EQ(Node.Socket()->Send("SERIAL 1234\r\nBOOTID x\r\n", 23), 23);
  // ReceiveLine leaves the CR LF on the line; ReadLine takes it off.
  EXPECT_EQ(Hub.ReceiveLine(2000), "SERIAL 1234\r\n");
  EXPECT_EQ(Hub.ReadLine(2000), "BOOTID x");
  // Still one piece after two lines: the second came from what the first call had left over.
  EXPECT_EQ(RawPieces(), 1u);
  EXPECT_EQ(Hub.Traces.back(), "<- BOOTID x");
}

TEST_F(CorvaChatTest, LongLineIsAssembledFromSeveralReadsWithinTheLimit)
{
  ASSERT_TRUE(Opened);
  // Raises the limit to 1048576 bytes, since the default of 8192 would refuse this line. A TLS
  // record carries at most 16384 bytes, so 70000 need at least five.
  Hub.SetLineLimit(1 << 20);
  std::string Long(70000, 'v');
  auto Sent = std::async(std::launch::async, [this, &Long] { return Node.SendLine(Long, 5000); });
  EXPECT_EQ(Hub.ReadLine(2000), Long);
  EXPECT_TRUE(Sent.get());
  EXPECT_GT(RawPieces(), 1u);
}

TEST_F(CorvaChatTest, LineOverTheLimitIsRefused)
{
  ASSERT_TRUE(Opened);
  TCaptureLog Capture;
  std::string Flood(DefaultChatLineLimit + 100, 'A');
  auto Sent = std::async(std::launch::async, [this, &Flood]
                         { return Node.Socket()->Send(Flood.data(), static_cast<int32_t>(Flood.size())); });
  // 8292 bytes without a line end pass the limit. The result is empty as it is for silence, so
  // only LineRefused tells the two apart.
  EXPECT_EQ(Hub.ReceiveLine(2000), "");
  EXPECT_TRUE(Hub.LineRefused());
  EXPECT_TRUE(Capture.Contains("[VPN-Init] 127.0.0.1: chat line longer than 8192 bytes refused"));
  Sent.get();
  // Nothing more is taken from such a peer, not even a proper line.
  Node.SendLine("VERSION 5", 1000);
  EXPECT_EQ(Hub.ReadLine(50), "");
}

TEST_F(CorvaChatTest, SilenceGivesAnEmptyLine)
{
  ASSERT_TRUE(Opened);
  auto Start = std::chrono::steady_clock::now();
  EXPECT_EQ(Hub.ReadLine(20), "");
  // An argument of 20 must still give a wait of at least 100 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - Start, std::chrono::milliseconds(100));
  EXPECT_FALSE(Hub.LineRefused());
}

TEST_F(CorvaChatTest, ReplyForms)
{
  ASSERT_TRUE(Opened);
  struct TCase
  {
    std::function<void(TCorvaChatThread&)> Send;
    std::vector<std::string> Lines;
  };
  // Both CR LF and a bare LF separate lines, and a final line break adds no empty one:
  // "a\r\nb\r\n" counts 2. The announcement says "line" for 1 but "lines" for 0, 2 and 3.
  const std::vector<TCase> Cases = {
      {[](TCorvaChatThread& C) { C.SendValue("first\r\nsecond\nthird"); },
       {"+OK 3 lines following", "first", "second", "third"}},
      {[](TCorvaChatThread& C) { C.SendValue("one"); }, {"+OK 1 line following", "one"}},
      {[](TCorvaChatThread& C) { C.SendValue(""); }, {"+OK 0 lines following"}},
      {[](TCorvaChatThread& C) { C.SendText(""); }, {"+OK 0 lines following"}},
      {[](TCorvaChatThread& C) { C.SendText("a\r\nb\r\n"); }, {"+OK 2 lines following", "a", "b"}},
      {[](TCorvaChatThread& C) {
         C.SendLines({"x", "y"});
       },
       {"+OK 2 lines following", "x", "y"}},
      {[](TCorvaChatThread& C) { C.SendOK("5"); }, {"+OK 5"}},
      {[](TCorvaChatThread& C) { C.SendError("NoSuchTunnel"); }, {"-ERROR NoSuchTunnel"}},
  };
  for (const auto& C : Cases)
  {
    C.Send(Hub);
    // Reads just as many lines as the case expects; a surplus line would turn up as the first
    // reply of the next case.
    for (const auto& Line : C.Lines)
      EXPECT_EQ(Node.ReceiveLine(2000), Line + "\r\n");
  }
  EXPECT_EQ(Hub.ErrorCount(), 1);
}

TEST(ChatCommandTest, CommandAndArguments)
{
  struct TCase
  {
    const char* Line;
    const char* Command;
    const char* Arguments;
  };
  // Only the command is put in upper case. A space in first place does not split, so " DATA" is
  // all command with no arguments.
  const TCase Cases[] = {
      {"version 5", "VERSION", "5"},
      {"Auth abc def", "AUTH", "abc def"},
      {"DATA", "DATA", ""},
      {" DATA", " DATA", ""},
      {"", "", ""},
      {"x ", "X", ""},
  };
  for (const auto& C : Cases)
  {
    EXPECT_EQ(GetChatCommand(C.Line), C.Command) << C.Line;
    EXPECT_EQ(GetChatArguments(C.Line), C.Arguments) << C.Line;
  }
}

TEST(ChatAgainstOpenSSLTest, NodeChatWithOpenSSLServer)
{
  LoadTLSDHParameters();
  TTestCertificates Certificates;
  // -crlf makes the tool send the LF written to it as CR LF. OpenSSL 3 needs SECLEVEL=0 before it
  // will talk TLS 1.1.
  TOpenSSLServer Server(Certificates, {"-crlf", "-tls1_1", "-cipher", "ECDHE-RSA-AES256-SHA:@SECLEVEL=0"});
  TTestChat Node(TSBBSSLVPNSocket::CreateClientSocket(ConnectLoopback(Server.Port()), nullptr, AcceptAll(),
                                                      {}, nullptr));
  ASSERT_TRUE(Node.Socket()->OpenClientSession(false));
  ASSERT_TRUE(Node.SendLine("VERSION 5", 5000));
  EXPECT_TRUE(Server.Process().WaitForOutput("VERSION 5")) << Server.Process().Output();
  Server.Process().Write("+OK 2 lines following\nalpha\nbeta\n");
  EXPECT_EQ(Node.ReadLine(5000), "+OK 2 lines following");
  EXPECT_EQ(Node.ReadLine(5000), "alpha");
  EXPECT_EQ(Node.ReadLine(5000), "beta");
}

TEST(ChatAgainstOpenSSLTest, HubChatWithOpenSSLClient)
{
  LoadTLSDHParameters();
  TTestCertificates Certificates;
  TElMemoryCertStorage Storage;
  Certificates.LoadInto(Storage, "server");
  TLoopbackListener Listener;
  auto Client = StartOpenSSLClient(Listener.Port(), {"-crlf"});
  int Descriptor = Listener.Accept();
  ASSERT_GT(Descriptor, 0);
  LimitBlocking(Descriptor);
  TTestChat Hub(TSBBSSLVPNSocket::CreateServerSocket(Descriptor, &Storage, nullptr, false));
  ASSERT_TRUE(Hub.Socket()->OpenServerSession()) << Client->DrainOutput(1000);
  Client->Write("serial 42\n");
  std::string Line = Hub.ReadLine(5000);
  EXPECT_EQ(GetChatCommand(Line), "SERIAL");
  EXPECT_EQ(GetChatArguments(Line), "42");
  Hub.SendValue("x\ny");
  // The hub itself turns the bare LF of the value into CR LF, which the raw output shows.
  EXPECT_TRUE(Client->WaitForOutput("+OK 2 lines following\r\nx\r\ny\r\n")) << Client->Output();
}

} // namespace

} // namespace corvalin::test
