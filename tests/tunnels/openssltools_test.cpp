// The channel sockets against the openssl tool's own server and client: the
// handshake, then data-mode records that a standard TLS 1.1 stack reads and
// writes (records up to 16 KiB are ordinary TLS records of the session).
#include "foundation/sslserverenvironment.h"
#include "tests/foundation/tlstestpeer.h"
#include "tests/support/capturelog.h"
#include "tunnels/sbbsslvpnsocket.h"

#include <gtest/gtest.h>

#include <poll.h>

namespace corvalin::test
{

namespace
{

// Only one suite is offered, which fixes the connection info text that the tests compare.
// SECLEVEL=0 is there because newer OpenSSL releases refuse TLS 1.1 at their default security
// level.
const std::vector<std::string> OldTLS = {"-tls1_1", "-cipher", "ECDHE-RSA-AES256-SHA:@SECLEVEL=0"};

// Queues Text as one unit and writes the record it becomes.
void SendRecord(TSBBSSLVPNSocket& Socket, const std::string& Text)
{
  // A failed ASSERT leaves only this helper; the calling test goes on to its own checks.
  ASSERT_TRUE(Socket.QueuePacket(reinterpret_cast<const uint8_t*>(Text.data()),
                                 static_cast<int32_t>(Text.size()), 0));
  const uint8_t* Data = nullptr;
  int32_t Length = Socket.TakeSendData(Data);
  // A record carries its header, MAC and padding besides the text, so it must be strictly longer;
  // this also catches a return of 0.
  ASSERT_GT(Length, static_cast<int32_t>(Text.size()));
  ASSERT_EQ(Socket.RawSend(Data, Length), Length);
}

// The plaintext of units read until Text has come or 10 s passed.
std::string ReceiveRecords(TSBBSSLVPNSocket& Socket, const std::string& Text)
{
  std::string Got;
  // The bound is 1000 rounds of at most 10 ms each. Text is searched in everything gathered so
  // far, so it may arrive split over several units.
  for (int I = 0; I < 1000 && Got.find(Text) == std::string::npos && !Socket.HasError(); ++I)
  {
    const uint8_t* Data = nullptr;
    int32_t Length = 0;
    // False can mean that no unit is ready or that the socket failed; the loop condition tells the
    // two apart through HasError. The callers make the socket non-blocking first, so that the
    // waiting is left to poll.
    if (Socket.ReadUnit(Data, Length))
      Got.append(reinterpret_cast<const char*>(Data), static_cast<size_t>(Length));
    else
    {
      pollfd P{Socket.Handle(), POLLIN, 0};
      poll(&P, 1, 10);
    }
  }
  return Got;
}

class ChannelOpenSSLToolsTest : public ::testing::Test
{
protected:
  ChannelOpenSSLToolsTest() { LoadTLSDHParameters(); }

  TTestCertificates Certificates;
  TCaptureLog Capture;
};

TEST_F(ChannelOpenSSLToolsTest, NodeSocketAgainstOpenSSLServer)
{
  TOpenSSLServer Server(Certificates, OldTLS);
  int Descriptor = ConnectLoopback(Server.Port());
  ASSERT_GT(Descriptor, 0);
  // Declared before the socket, whose callback holds a reference to it, and so destroyed after it.
  std::vector<std::string> Seen;
  auto Socket = TSBBSSLVPNSocket::CreateClientSocket(
      Descriptor, nullptr,
      [&Seen](TElSSLEngine&, const TElX509Certificate& Certificate, bool& Validate)
      {
        Seen.push_back(Certificate.CommonName());
        Validate = true;
      },
      {}, nullptr);
  ASSERT_TRUE(Socket->OpenClientSession(false)) << Server.Process().DrainOutput(1000);
  // Comparing the whole vector shows that the callback ran exactly once, for the server's
  // certificate.
  EXPECT_EQ(Seen, std::vector<std::string>{"server.test"});
  EXPECT_EQ(Socket->GetSSLConnectionInfoText(), "TLS 1.1 with ECDHE_RSA_AES256_SHA");
  // 11 is the 9 characters of the text plus CR and LF. The line goes out before SetTunnelMode, as
  // an ordinary session write.
  ASSERT_EQ(Socket->Send("VERSION 5\r\n", 11), 11);
  EXPECT_TRUE(Server.Process().WaitForOutput("VERSION 5")) << Server.Process().Output();

  Socket->SetTunnelMode(rm16KB);
  Socket->SetNonBlocking();
  SendRecord(*Socket, "a data-mode record\n");
  EXPECT_TRUE(Server.Process().WaitForOutput("a data-mode record")) << Server.Process().Output();
  Server.Process().Write("back from s_server\n");
  EXPECT_EQ(ReceiveRecords(*Socket, "\n"), "back from s_server\n");
  EXPECT_FALSE(Socket->HasError());
  EXPECT_TRUE(ErrorMessages(Capture).empty()) << ::testing::PrintToString(Capture.Messages());
}

class ChannelServerToolsTest : public ChannelOpenSSLToolsTest
{
protected:
  // The base fixture is built first, so Certificates is ready here.
  ChannelServerToolsTest() { Certificates.LoadInto(Storage, "server"); }

  std::unique_ptr<TSBBSSLVPNSocket> Accept(const std::vector<std::string>& Options)
  {
    // The client has to be started first, since Accept needs a connection to take. Its handshake
    // completes only once the test calls OpenServerSession.
    Client = StartOpenSSLClient(Listener.Port(), Options);
    int Descriptor = Listener.Accept();
    EXPECT_GT(Descriptor, 0);
    LimitBlocking(Descriptor);
    // The socket is given a pointer to Storage, a fixture member that outlives the sockets local
    // to each test.
    return TSBBSSLVPNSocket::CreateServerSocket(Descriptor, &Storage, nullptr, false);
  }

  TElMemoryCertStorage Storage;
  TLoopbackListener Listener;
  std::unique_ptr<TPeerProcess> Client;
};

TEST_F(ChannelServerToolsTest, HubSocketAgainstOpenSSLClient)
{
  auto Socket = Accept(OldTLS);
  ASSERT_TRUE(Socket->OpenServerSession()) << Client->DrainOutput(1000);
  EXPECT_EQ(Socket->GetSSLConnectionInfoText(), "TLS 1.1 with ECDHE_RSA_AES256_SHA");
  Client->Write("VERSION 5\n");
  EXPECT_EQ(ReadUntil(*Socket, "\n"), "VERSION 5\n");

  // The larger mode still suits the openssl client here, because the record sent is far below 16
  // KiB.
  Socket->SetTunnelMode(rm64KB);
  Socket->SetNonBlocking();
  SendRecord(*Socket, "+OK from the hub in data mode\n");
  EXPECT_TRUE(Client->WaitForOutput("+OK from the hub in data mode")) << Client->Output();
  Client->Write("from s_client\n");
  EXPECT_EQ(ReceiveRecords(*Socket, "\n"), "from s_client\n");
  EXPECT_FALSE(Socket->HasError());
}

// The hub socket also serves HTTPS, where browsers get TLS 1.2; such a
// session has no data mode, and asking for one ends it with a log line.
TEST_F(ChannelServerToolsTest, TLS12SessionRefusesDataMode)
{
  auto Socket = Accept({"-tls1_2"});
  ASSERT_TRUE(Socket->OpenServerSession()) << Client->DrainOutput(1000);
  EXPECT_EQ(Socket->GetSSLConnectionInfoText(), "TLS 1.2 with ECDHE_RSA_AES256_SHA");
  Socket->SetTunnelMode(rm64KB);
  uint8_t Packet[8] = {4, 0, 0, 0, 1, 2, 3, 4};
  // Queuing still succeeds after the refused mode; the refusal shows below, where no bytes are
  // handed out and the socket is in error.
  ASSERT_TRUE(Socket->QueuePacket(Packet, 8, 1));
  const uint8_t* Data = nullptr;
  EXPECT_EQ(Socket->TakeSendData(Data), 0);
  EXPECT_TRUE(Socket->HasError());
  EXPECT_TRUE(
      Capture.Contains("Data mode refused: records of TLSv1.2 sessions are not supported in data mode"))
      << ::testing::PrintToString(Capture.Messages());
}

} // namespace

} // namespace corvalin::test
