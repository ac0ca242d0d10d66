// The TLS server socket against the openssl tool's own client on loopback.
#include "foundation/sbbsslserversocket.h"
#include "foundation/sslserverenvironment.h"
#include "foundation/tlsversions.h"
#include "foundation/x509certificate.h"
#include "tests/foundation/tlstestpeer.h"
#include "tests/support/capturelog.h"

#include <gtest/gtest.h>

namespace corvalin::test
{

namespace
{

// Each test starts s_client through Accept(), opens the session on the returned socket and then
// compares both views: the socket's state and log on one side, the tool's printed output on the
// other.
class SBBSSLServerSocketTest : public ::testing::Test
{
protected:
  SBBSSLServerSocketTest()
  {
    LoadTLSDHParameters();
    Certificates.LoadInto(Storage, "server");
  }

  // Starts s_client with Options against a fresh listener and accepts its
  // connection into a server socket.
  std::unique_ptr<TSBBSSLServerSocket> Accept(const std::vector<std::string>& Options,
                                              uint8_t Versions = TLSVersionTLS11 | TLSVersionTLS12,
                                              bool ClientAuthentication = false)
  {
    Client = StartOpenSSLClient(Listener.Port(), Options);
    int Descriptor = Listener.Accept();
    // A fatal assertion cannot be used in a function that returns a value, so a failed accept is
    // only recorded here.
    EXPECT_GT(Descriptor, 0);
    LimitBlocking(Descriptor);
    return std::make_unique<TSBBSSLServerSocket>(Descriptor, Versions, &Storage, nullptr,
                                                 ClientAuthentication);
  }

  TTestCertificates Certificates;
  TElMemoryCertStorage Storage;
  TLoopbackListener Listener;
  std::unique_ptr<TPeerProcess> Client;
  TCaptureLog Capture;
};

TEST_F(SBBSSLServerSocketTest, NegotiatesByServerPreferenceAndCarriesData)
{
  struct TCase
  {
    std::vector<std::string> ClientOptions;
    const char* Expected;
    const char* ClientProtocol;
  };
  // All three clients end with the same suite although their own lists differ, which shows that
  // the server's order decides. OpenSSL 3 permits TLS 1.1 only at security level 0, hence the
  // option in the first case.
  const TCase Cases[] = {
      {{"-tls1_1", "-cipher", "ALL:@SECLEVEL=0"}, "TLS 1.1 with ECDHE_RSA_AES256_SHA", "Protocol  : TLSv1.1"},
      {{"-tls1_2"}, "TLS 1.2 with ECDHE_RSA_AES256_SHA", "Protocol  : TLSv1.2"},
      // A client that would speak TLS 1.3 gets TLS 1.2.
      {{}, "TLS 1.2 with ECDHE_RSA_AES256_SHA", "Protocol  : TLSv1.2"},
  };
  for (const auto& Case : Cases)
  {
    SCOPED_TRACE(Case.Expected);
    auto Socket = Accept(Case.ClientOptions);
    // The text after << is evaluated only on failure, so a good run does not spend time draining
    // output.
    ASSERT_TRUE(Socket->OpenServerSession()) << Client->DrainOutput(1000);
    EXPECT_EQ(Socket->GetSSLConnectionInfoText(), Case.Expected);
    EXPECT_TRUE(Client->WaitForOutput(Case.ClientProtocol)) << Client->Output();
    // The tool prints OpenSSL's name with dashes, while the socket's own text uses underscores.
    EXPECT_TRUE(Client->WaitForOutput("Cipher    : ECDHE-RSA-AES256-SHA")) << Client->Output();
    // The two exchanges check one direction each: the tool sends what is written to its input and
    // prints what it receives.
    Client->Write("ping\n");
    EXPECT_EQ(ReadUntil(*Socket, "\n"), "ping\n");
    EXPECT_EQ(Socket->Send("pong\n", 5), 5);
    EXPECT_TRUE(Client->WaitForOutput("pong")) << Client->Output();
    Socket->Close();
  }
  EXPECT_TRUE(ErrorMessages(Capture).empty()) << ::testing::PrintToString(Capture.Messages());
}

TEST_F(SBBSSLServerSocketTest, DHESuitesUseTheBuiltInGroup)
{
  // The client offers nothing else, so the server's preference for ECDHE cannot apply.
  auto Socket = Accept({"-tls1_2", "-cipher", "DHE-RSA-AES256-GCM-SHA384"});
  ASSERT_TRUE(Socket->OpenServerSession()) << Client->DrainOutput(1000);
  EXPECT_EQ(Socket->GetSSLConnectionInfoText(), "TLS 1.2 with DHE_RSA_AES256_GCM_SHA384");
  EXPECT_TRUE(Client->WaitForOutput("Server Temp Key: DH, 2048 bits")) << Client->Output();
}

TEST_F(SBBSSLServerSocketTest, ClientWithoutACommonSuiteIsRefused)
{
  // The client's only suite is one the server has switched off.
  auto Socket = Accept({"-tls1_2", "-cipher", "AES128-SHA"});
  EXPECT_FALSE(Socket->OpenServerSession());
  EXPECT_TRUE(Socket->HasError());
  // The reason is OpenSSL's own text, logged behind the socket's prefix.
  EXPECT_TRUE(Capture.Contains("Local SSL error: no shared cipher"))
      << ::testing::PrintToString(Capture.Messages());
}

TEST_F(SBBSSLServerSocketTest, UnknownCAAlertLeavesNoLogLine)
{
  // By default s_client goes on after a failed verification; this option makes it break off with
  // an alert. The server's handshake then fails through the peer's decision, which is not logged
  // as an error.
  auto Socket = Accept({"-tls1_2", "-verify_return_error"});
  EXPECT_FALSE(Socket->OpenServerSession());
  EXPECT_TRUE(Socket->HasError());
  EXPECT_TRUE(ErrorMessages(Capture).empty()) << ::testing::PrintToString(Capture.Messages());
  EXPECT_TRUE(Client->WaitForOutput("self-signed certificate")) << Client->Output();
}

TEST_F(SBBSSLServerSocketTest, ClientCertificateGoesThroughTheCallback)
{
  std::vector<std::string> Seen;
  auto Socket =
      Accept({"-tls1_2", "-cert", Certificates.CertPath("client"), "-key", Certificates.KeyPath("client")},
             TLSVersionTLS12, true);
  // Set before the session is opened, since the certificate arrives during the handshake.
  Socket->SetValidationCallback(
      [&Seen](TElSSLEngine& Engine, const TElX509Certificate& Certificate, bool& V)
      {
        EXPECT_TRUE(Engine.IsServer());
        Seen.push_back(Certificate.CommonName());
        // The verdict is given through V; here only the expected name is let in.
        V = Certificate.CommonName() == "client.test";
      });
  ASSERT_TRUE(Socket->OpenServerSession()) << Client->DrainOutput(1000);
  // Exactly one entry: the callback ran once, for the client's own certificate.
  EXPECT_EQ(Seen, std::vector<std::string>{"client.test"});
}

TEST_F(SBBSSLServerSocketTest, ServerWithoutCertificateFailsWithALine)
{
  // The constructor has filled the store, so it is emptied before the server socket is made from
  // it.
  Storage.Clear();
  auto Socket = Accept({"-tls1_2"});
  EXPECT_FALSE(Socket->OpenServerSession());
  EXPECT_TRUE(Socket->HasError());
  EXPECT_TRUE(Capture.Contains("Local SSL error: no server certificate with a private key"));
}

TEST_F(SBBSSLServerSocketTest, PushedBackClientHelloIsReadFirst)
{
  // The web server peeks at the first record for the server name and pushes
  // it back; the handshake must then start from those bytes.
  auto Socket = Accept({"-tls1_2", "-servername", "peek.test"});
  char Head[64];
  // These 64 bytes are only the start of the ClientHello. The handshake has to join them with the
  // rest, which is still in the kernel.
  ASSERT_EQ(Socket->ReadExact(Head, sizeof Head, 5000, true), static_cast<int32_t>(sizeof Head));
  // Without this the handshake would begin in the middle of a record.
  Socket->Unread(Head, sizeof Head);
  ASSERT_TRUE(Socket->OpenServerSession());
  EXPECT_EQ(Socket->ServerEngine()->RequestedServerName(), "peek.test");
}

TEST_F(SBBSSLServerSocketTest, PlainHTTPOnTheTLSPortIsRefused)
{
  int Peer = ConnectLoopback(Listener.Port());
  ASSERT_GT(Peer, 0);
  std::string Request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  // The request can be written before the accept, because the kernel holds it for the queued
  // connection.
  ASSERT_EQ(write(Peer, Request.data(), Request.size()), static_cast<ssize_t>(Request.size()));
  int Descriptor = Listener.Accept();
  ASSERT_GT(Descriptor, 0);
  TSBBSSLServerSocket Socket(Descriptor, TLSVersionTLS12, &Storage, nullptr, false);
  EXPECT_FALSE(Socket.OpenServerSession());
  EXPECT_TRUE(Socket.HasError());
  // OpenSSL recognises the HTTP method where a record header should be and names it as the reason.
  // The comparison also demands that this is the only error line.
  EXPECT_EQ(ErrorMessages(Capture), std::vector<std::string>{"Local SSL error: http request"});
  // Peer is a bare descriptor that no object owns, so the test closes it itself.
  close(Peer);
}

} // namespace

} // namespace corvalin::test
