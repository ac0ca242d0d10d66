// The hub's check of a VPN client's certificate: the listener's TLS session
// asks every peer for a certificate without requiring one, and an account
// with a RemoteFingerprint takes only the client that presented that
// certificate. Certificates are made by the test; the hub runs the whole
// accepted-connection path (its own TLS server session) on a manual clock.
#include "foundation/hmacsha1.h"
#include "foundation/x509certificate.h"
#include "tests/support/capturelog.h"
#include "tests/tunnels/handshaketesting.h"
#include "tunnels/authfailures.h"
#include "tunnels/masterchannelauththread.h"
#include "tunnels/peercertificatecheck.h"
#include "tunnels/vpncert.h"
#include "tunnels/vpnclientsettings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

namespace corvalin::test
{

namespace
{

// Builds the hub's side once per test: its certificate, the failure tracker and one account,
// alice, all reached through raw pointers in Environment. Connect then runs one whole connection
// against it, so failures and recorded sleeps add up over several connections in a test.
class ClientCertificateTest : public ::testing::Test, protected THandshakeFixture
{
protected:
  ClientCertificateTest()
  {
    LoadTLSDHParameters();
    Certificates.LoadInto(HubStorage, "server");
    Environment.CertStorage = &HubStorage;
    Environment.AuthFailures = &Failures;
    TVPNClientSettingsLinks Links;
    Links.Environment.RouteTargets = &Targets;
    Clients = std::make_unique<TVPNClientSettings>(std::move(Links));
    Clients->Loaded();
    Clients->SetIPPool("10.20.0.0/29");
    auto* Alice = static_cast<TClientTunnel*>(Clients->GetAccounts()->AddNewItem("alice", true));
    // Connect computes its login answer with this same password, so the two must change together.
    Alice->Setpassword("secret");
    Environment.Clients = Clients.get();
  }
  // Members are destroyed before the base class that owns Environment, so the pointer is cleared
  // first and never dangles there.
  ~ClientCertificateTest() override { Environment.Clients = nullptr; }

  TClientTunnel& Alice() { return *Clients->FindClient("alice"); }
  // A certificate that fails to load gives a placeholder text, which the 40-character check in the
  // first test catches.
  std::string FingerprintOf(const std::string& Name)
  {
    TElX509Certificate Certificate;
    if (!Certificate.LoadFromBufferPEM(ReadWholeFile(Certificates.CertPath(Name))))
      return "<no certificate>";
    return CertificateFingerprintText(Certificate);
  }

  // A client presenting the certificate of CertificateName (empty: none)
  // connects to the hub's accepted-connection path, chooses alice and, when
  // that is accepted and Login is set, proves the password and takes an
  // address. The replies, one per command sent.
  std::vector<std::string> Connect(const std::string& CertificateName, bool Login = false)
  {
    std::vector<std::string> Replies;
    TLoopbackListener Listener;
    // The system completes the connection from the listener's backlog, so one thread can connect
    // first and accept afterwards.
    const int ClientDescriptor = ConnectLoopback(Listener.Port());
    const int ServerDescriptor = Listener.Accept();
    if (ClientDescriptor < 0 || ServerDescriptor < 0)
      return {"<no connection>"};
    LimitBlocking(ServerDescriptor);
    TMasterChannelAuthThread Hub(Environment, "laptop.test", "127.0.0.1", 0, 0x0100007fu, ServerDescriptor);
    // The hub must already run on its own thread, because the TLS handshake below needs both ends
    // to answer.
    Hub.Start();
    TElMemoryCertStorage ClientStorage;
    if (!CertificateName.empty())
      Certificates.LoadInto(ClientStorage, CertificateName);
    // The client accepts whatever certificate the hub shows, so only the hub's check decides the
    // outcome. ClientStorage is declared before Chat and therefore outlives the socket that was
    // given its address.
    TTestChat Chat(TSBBSSLVPNSocket::CreateClientSocket(
        ClientDescriptor, nullptr,
        [](TElSSLEngine&, const TElX509Certificate&, bool& Validate) { Validate = true; }, {},
        CertificateName.empty() ? nullptr : &ClientStorage));
    if (!Chat.Socket() || !Chat.Socket()->OpenClientSession(false))
      return {"<no TLS session>"};
    auto Ask = [&](const std::string& Line)
    {
      Chat.SendLine(Line, 5000);
      std::string Reply = Chat.ReadLine(5000);
      // This status only announces the answer, so the line after it is recorded instead, keeping
      // one reply per command.
      if (Reply == "+OK 1 line following")
        Reply = Chat.ReadLine(5000);
      Replies.push_back(Reply);
      return Reply;
    };
    Ask("SERIAL laptop-1");
    if (Ask("CLIENT alice") == "+OK Client chosen" && Login)
    {
      // Only the HMAC over the hub's challenge is sent, not the password.
      const std::string Challenge = Ask("CHALLENGE HMAC-SHA1");
      Ask("AUTHENTICATE " + HMACSHA1Hex(Challenge, "secret"));
      Ask("CLIENTASSIGNIP");
    }
    // Closing first lets the hub's thread see the end of the connection. Once WaitFor returns, the
    // log, the failure count and the sleeps can be read without racing that thread.
    Chat.Socket()->Close();
    Hub.WaitFor();
    return Replies;
  }

  TCaptureLog Capture;
  TTestCertificates Certificates;
  TElMemoryCertStorage HubStorage;
  // Uses the fixture's manual clock, which the base class constructs before this member.
  TAuthFailureTracker Failures{&Clock};
  std::unique_ptr<TVPNClientSettings> Clients;
};

TEST_F(ClientCertificateTest, AccountsTakeOnlyTheCertificateTheyName)
{
  const std::string Client = FingerprintOf("client");
  ASSERT_EQ(Client.size(), 40u);
  std::string Typed; // as other tools print it: upper case, colon-separated
  // Pairs of digits are joined by colons, so 40 digits become 59 characters.
  for (size_t I = 0; I < Client.size(); I += 2)
    Typed += (I ? ":" : "") + Client.substr(I, 2);
  std::transform(Typed.begin(), Typed.end(), Typed.begin(), [](char C) { return std::toupper(C); });
  struct TCase
  {
    std::string Fingerprint;
    std::string Presented;
    bool Accepted;
    std::string Line;
  };
  // An empty fingerprint accepts a client with or without a certificate. A malformed or shortened
  // one still counts as set and refuses, so the first 38 of 40 digits are not enough.
  const TCase Cases[] = {
      {"", "", true, ""},
      {"", "client", true, ""},
      {Client, "client", true, ""},
      {Typed, "client", true, ""},
      {Client, "", false, "requires a client certificate, but the client presented none."},
      {Client, "other", false, "fingerprint " + FingerprintOf("other") + " differs from the configured one"},
      {"not-a-fingerprint", "client", false, "differs from the configured one"},
      {Client.substr(0, 38), "client", false, "differs from the configured one"},
  };
  for (const TCase& C : Cases)
  {
    SCOPED_TRACE(C.Fingerprint + " / " + C.Presented);
    Alice().SetRemoteFingerprint(C.Fingerprint);
    Capture.Clear();
    // Earlier cases leave their sleeps and failures behind, so each case compares against the
    // counts before it.
    const size_t SleepsBefore = Clock.Sleeps.size();
    const int32_t FailuresBefore = Failures.Failures(0x0100007fu);
    const std::vector<std::string> Replies = Connect(C.Presented);
    // Without Login there are two replies, to SERIAL and to CLIENT, whether or not the account is
    // accepted.
    ASSERT_EQ(Replies.size(), 2u);
    EXPECT_EQ(Replies[0], "1111");
    if (C.Accepted)
    {
      EXPECT_EQ(Replies[1], "+OK Client chosen");
      // Choosing the account does not yet prove the password, so it leaves the count as it was.
      EXPECT_EQ(Failures.Failures(0x0100007fu), FailuresBefore);
      continue;
    }
    EXPECT_EQ(Replies[1], "-ERROR Client certificate refused");
    EXPECT_TRUE(Capture.Contains("[VPN-Init] 127.0.0.1: The VPN Client account alice"));
    EXPECT_TRUE(Capture.Contains(C.Line));
    // A refusal is a failed authentication: counted, and waited for.
    EXPECT_EQ(Failures.Failures(0x0100007fu), FailuresBefore + 1);
    ASSERT_EQ(Clock.Sleeps.size(), SleepsBefore + 1);
    // The wait grows with each failure from this address, so only the first step of 1000 ms is a
    // fixed lower bound.
    EXPECT_GE(Clock.Sleeps.back(), 1000u);
    // A refused client must not hold an address of the pool.
    EXPECT_EQ(Clients->Pool().InUse(), 0);
  }
}

TEST_F(ClientCertificateTest, TheNamedCertificateLogsInAndTakesAnAddress)
{
  Alice().SetRemoteFingerprint(FingerprintOf("client"));
  const std::vector<std::string> Replies = Connect("client", true);
  // One reply each for SERIAL, CLIENT, CHALLENGE, AUTHENTICATE and CLIENTASSIGNIP; an early
  // refusal would leave only two, and the indexes below would run past the end.
  ASSERT_EQ(Replies.size(), 5u);
  EXPECT_EQ(Replies[1], "+OK Client chosen");
  EXPECT_EQ(Replies[3], "+OK You are now authenticated");
  EXPECT_EQ(Replies[4], "10.20.0.2/29");
  EXPECT_TRUE(Capture.Contains("[VPN-Init] Assigned IP address 10.20.0.2/29 to VPN Client alice"));
  EXPECT_EQ(Failures.Failures(0x0100007fu), 0);
}

} // namespace

} // namespace corvalin::test
