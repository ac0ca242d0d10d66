// The TLS client socket against the openssl tool's own server on loopback.
#include "foundation/sbbsslclientsocket.h"
#include "foundation/tlsciphersuites.h"
#include "foundation/tlsversions.h"
#include "foundation/x509certificate.h"
#include "tests/foundation/tlstestpeer.h"
#include "tests/support/capturelog.h"
#include "tests/support/tempfolder.h"

#include <gtest/gtest.h>

#include <set>

namespace corvalin::test
{

namespace
{

// The library names of the suites a client offered, from the -rev server's
// "Client cipher list:" line (the signalling value left out).
std::set<std::string> OfferedSuites(TPeerProcess& Server)
{
  // The server's output can arrive in pieces. The first wait finds the label, the second the line
  // end behind it; without the second the list could be read half finished.
  Server.WaitForOutput("Client cipher list: ");
  Server.WaitUntil([](const std::string& Out)
                   { return Out.find('\n', Out.find("Client cipher list: ")) != std::string::npos; });
  const std::string& Out = Server.Output();
  // 20 is the length of the label including its trailing space.
  size_t Start = Out.find("Client cipher list: ") + 20;
  std::string List = Out.substr(Start, Out.find('\n', Start) - Start);
  std::set<std::string> Names;
  // Splits at the colons. For "A:B" From goes 0, 2, 4 and the loop ends, since 4 is past the size
  // of 3. The <= also lets an empty list through once, and the empty name is then dropped below.
  for (size_t From = 0; From <= List.size();)
  {
    size_t To = List.find(':', From);
    if (To == std::string::npos)
      To = List.size();
    std::string Name = List.substr(From, To - From);
    if (Name != "TLS_EMPTY_RENEGOTIATION_INFO_SCSV" && !Name.empty())
      Names.insert(Name);
    From = To + 1;
  }
  return Names;
}

// Gives a test its certificates, a log capture and a list of the certificate names the callback
// saw. Connect opens the loopback connection and creates the socket, but leaves the handshake to
// OpenSession, so a test can still look at the socket or set it up before.
class SBBSSLClientSocketTest : public ::testing::Test
{
protected:
  // Accepts every server certificate and notes its common name.
  TSSLValidationCallback Accepting()
  {
    // The callback holds the fixture's address, so a socket that uses it must not outlive the
    // fixture. The tests keep their sockets as locals, which are gone by then.
    return [this](TElSSLEngine&, const TElX509Certificate& Certificate, bool& Validate)
    {
      SeenNames.push_back(Certificate.CommonName());
      Validate = true;
    };
  }

  // A missing Callback is replaced by the accepting one, so a test that wants a socket without a
  // callback has to call CreateSSLClientSocket itself.
  std::unique_ptr<TSBBSSLClientSocket> Connect(TOpenSSLServer& Server, uint8_t Versions, bool Soft = false,
                                               std::string_view ServerName = {},
                                               TSSLValidationCallback Callback = nullptr,
                                               TElMemoryCertStorage* ClientStorage = nullptr)
  {
    int Descriptor = ConnectLoopback(Server.Port());
    // A non-fatal check, because the fatal assertions of GoogleTest work only in functions that
    // return void.
    EXPECT_GT(Descriptor, 0);
    return CreateSSLClientSocket(Descriptor, Versions, Soft, nullptr, Callback ? Callback : Accepting(),
                                 ServerName, ClientStorage);
  }

  TTestCertificates Certificates;
  TCaptureLog Capture;
  std::vector<std::string> SeenNames;
};

// Versions is the bit mask that the client enables, ServerOptions what the server is started with,
// and Expected the text for the negotiated version and suite.
struct TVersionCase
{
  const char* Label;
  uint8_t Versions;
  std::vector<std::string> ServerOptions;
  const char* Expected;
};

TEST_F(SBBSSLClientSocketTest, NegotiatesEachVersionAndCarriesData)
{
  // The servers for TLS 1.0 and 1.1 lower their security level to 0, because newer OpenSSL
  // releases refuse these versions at higher levels. The mask 28 switches on the three versions
  // together.
  const TVersionCase Cases[] = {
      {"TLS 1.0 only",
       TLSVersionTLS10,
       {"-tls1", "-cipher", "ALL:@SECLEVEL=0"},
       "TLS 1.0 with ECDHE_RSA_AES256_SHA"},
      {"TLS 1.1 only",
       TLSVersionTLS11,
       {"-tls1_1", "-cipher", "ALL:@SECLEVEL=0"},
       "TLS 1.1 with ECDHE_RSA_AES256_SHA"},
      {"TLS 1.2 only", TLSVersionTLS12, {"-tls1_2"}, "TLS 1.2 with ECDHE_RSA_AES256_SHA"},
      // A server that would speak TLS 1.3 gets TLS 1.2, the highest we offer.
      {"1.0 to 1.2", 28, {}, "TLS 1.2 with ECDHE_RSA_AES256_SHA"},
  };
  for (const auto& Case : Cases)
  {
    SCOPED_TRACE(Case.Label);
    std::vector<std::string> Options = Case.ServerOptions;
    // With -rev the server sends each line back reversed, so the right answer shows that data was
    // decrypted and encrypted correctly in both directions.
    Options.push_back("-rev");
    TOpenSSLServer Server(Certificates, Options);
    auto Socket = Connect(Server, Case.Versions);
    // Before the handshake there is no version or suite to report, so the text is empty.
    EXPECT_EQ(Socket->GetSSLConnectionInfoText(), "");
    ASSERT_TRUE(Socket->OpenSession(false)) << Server.Process().Output();
    EXPECT_EQ(Socket->GetSSLConnectionInfoText(), Case.Expected);
    std::string Line = "hello over tls\n";
    EXPECT_EQ(Socket->Send(Line.data(), static_cast<int32_t>(Line.size())),
              static_cast<int32_t>(Line.size()));
    EXPECT_EQ(ReadUntil(*Socket, "\n"), "slt revo olleh\n");
    EXPECT_FALSE(Socket->HasError());
    Socket->Close();
  }
  // Checked after the loop, so error messages from closing the sockets would show as well.
  EXPECT_TRUE(ErrorMessages(Capture).empty()) << ::testing::PrintToString(Capture.Messages());
}

TEST_F(SBBSSLClientSocketTest, TakesTheSuiteTheServerInsistsOn)
{
  // The server accepts a single suite, so the client's own preference cannot decide. The left name
  // is OpenSSL's, the right one the socket's. OpenSSL leaves out the key exchange when it is plain
  // RSA: AES256-SHA256 is reported as RSA_AES256_SHA256.
  const std::pair<const char*, const char*> Cases[] = {
      {"DHE-RSA-AES256-GCM-SHA384", "TLS 1.2 with DHE_RSA_AES256_GCM_SHA384"},
      {"ECDHE-RSA-AES128-GCM-SHA256", "TLS 1.2 with ECDHE_RSA_AES128_GCM_SHA256"},
      {"AES256-SHA256", "TLS 1.2 with RSA_AES256_SHA256"},
      {"DHE-RSA-AES128-SHA", "TLS 1.2 with DHE_RSA_AES128_SHA"},
  };
  for (const auto& [ServerSuite, Expected] : Cases)
  {
    SCOPED_TRACE(ServerSuite);
    TOpenSSLServer Server(Certificates, {"-tls1_2", "-cipher", ServerSuite});
    auto Socket = Connect(Server, TLSVersionTLS12);
    ASSERT_TRUE(Socket->OpenSession(false)) << Server.Process().Output();
    EXPECT_EQ(Socket->GetSSLConnectionInfoText(), Expected);
  }
}

TEST_F(SBBSSLClientSocketTest, FullListOffersTheTableAndRefusesStaticDiffieHellman)
{
  // The test ends by checking that a warning is absent. That says something only if warnings
  // already reported by earlier tests are forgotten first.
  ForgetReportedTLSCipherSuites();
  TOpenSSLServer Server(Certificates, {"-rev"});
  auto Socket = Connect(Server, 28);
  ASSERT_TRUE(Socket->OpenSession(false));
  std::set<std::string> Expected = {"ECDHE-RSA-AES256-SHA",
                                    "DHE-RSA-AES256-SHA",
                                    "ECDHE-RSA-AES256-GCM-SHA384",
                                    "ECDHE-RSA-AES128-GCM-SHA256",
                                    "DHE-RSA-AES256-GCM-SHA384",
                                    "DHE-RSA-AES128-GCM-SHA256",
                                    "DHE-RSA-AES256-SHA256",
                                    "DHE-RSA-AES128-SHA256",
                                    "AES256-SHA256",
                                    "AES128-SHA256",
                                    "ECDHE-RSA-AES128-SHA",
                                    "DHE-RSA-AES128-SHA"};
  // A set comparison finds missing and surplus suites but says nothing about their order. The
  // first and last entries of the engine's list are checked for that further down.
  EXPECT_EQ(OfferedSuites(Server.Process()), Expected);
  // The two static Diffie-Hellman suites of the table are neither mapped to
  // another suite nor warned about: no library offers them.
  std::vector<std::string_view> Enabled = Socket->Engine()->EnabledCipherSuites();
  ASSERT_EQ(Enabled.size(), 12u);
  EXPECT_EQ(Enabled.front(), "ECDHE_RSA_AES256_SHA");
  EXPECT_EQ(Enabled.back(), "DHE_RSA_AES128_SHA");
  EXPECT_FALSE(Capture.Contains("static Diffie-Hellman"));
}

TEST_F(SBBSSLClientSocketTest, SoftSocketOffersTheSingleSuite)
{
  // The server would take any suite, so the single name it lists must come from the client's side.
  TOpenSSLServer Server(Certificates, {"-rev", "-tls1_1", "-cipher", "ALL:@SECLEVEL=0"});
  auto Socket = Connect(Server, TLSVersionTLS11, true);
  // The soft flag selects a class of its own behind the common socket pointer.
  EXPECT_NE(dynamic_cast<TSBBSSLSoftClientSocket*>(Socket.get()), nullptr);
  ASSERT_TRUE(Socket->OpenSession(false));
  EXPECT_EQ(OfferedSuites(Server.Process()), std::set<std::string>{"ECDHE-RSA-AES256-SHA"});
  EXPECT_EQ(Socket->GetSSLConnectionInfoText(), "TLS 1.1 with ECDHE_RSA_AES256_SHA");
  EXPECT_TRUE(Socket->IsSingleSuite());
}

TEST_F(SBBSSLClientSocketTest, ServerNameChoosesTheServersCertificate)
{
  struct TCase
  {
    const char* ServerName;
    const char* Presented;
    const char* ServerSaw;
  };
  // The server has two certificates. The name alt.test selects the second, an unknown name still
  // gets the default one, and an empty name sends no extension at all. A null ServerSaw therefore
  // means that the server must not mention a host name.
  const TCase Cases[] = {
      {"alt.test", "alt.test", "Hostname in TLS extension: \"alt.test\""},
      {"other.test", "server.test", "Hostname in TLS extension: \"other.test\""},
      {"", "server.test", nullptr},
  };
  for (const auto& Case : Cases)
  {
    SCOPED_TRACE(Case.ServerName);
    // The fixture's list grows with every accepted certificate, so the names of the previous case
    // have to go first.
    SeenNames.clear();
    // With -naccept 1 the server quits after one connection, which brings its output to an end
    // that can be waited for.
    TOpenSSLServer Server(Certificates, {"-servername", "alt.test", "-cert2", Certificates.CertPath("alt"),
                                         "-key2", Certificates.KeyPath("alt"), "-naccept", "1"});
    auto Socket = Connect(Server, TLSVersionTLS12, false, Case.ServerName);
    ASSERT_TRUE(Socket->OpenSession(false));
    EXPECT_EQ(SeenNames, std::vector<std::string>{Case.Presented});
    // Closed before the output is drained, because the server finishes only once its connection
    // has ended.
    Socket->Close();
    const std::string& Out = Server.Process().DrainOutput();
    if (Case.ServerSaw)
    {
      EXPECT_NE(Out.find(Case.ServerSaw), std::string::npos) << Out;
    }
    else
      EXPECT_EQ(Out.find("Hostname in TLS extension"), std::string::npos) << Out;
  }
}

TEST_F(SBBSSLClientSocketTest, CertificateIsRejectedUnlessTheCallbackAccepts)
{
  struct TCase
  {
    const char* Label;
    TSSLValidationCallback Callback;
    bool Opens;
  };
  // The silent case shows that the flag starts out false: a callback has to accept expressly. In
  // the throwing case the exception does not leave OpenSession but counts as a refusal.
  const TCase Cases[] = {
      {"accepting", [](TElSSLEngine&, const TElX509Certificate&, bool& V) { V = true; }, true},
      {"refusing", [](TElSSLEngine&, const TElX509Certificate&, bool& V) { V = false; }, false},
      {"silent", [](TElSSLEngine&, const TElX509Certificate&, bool&) {}, false},
      {"throwing", [](TElSSLEngine&, const TElX509Certificate&, bool&) { throw std::runtime_error("x"); },
       false},
  };
  for (const auto& Case : Cases)
  {
    SCOPED_TRACE(Case.Label);
    Capture.Clear();
    TOpenSSLServer Server(Certificates, {"-tls1_2"});
    int Descriptor = ConnectLoopback(Server.Port());
    auto Socket =
        CreateSSLClientSocket(Descriptor, TLSVersionTLS12, false, nullptr, Case.Callback, "", nullptr);
    EXPECT_EQ(Socket->OpenSession(false), Case.Opens);
    EXPECT_EQ(Socket->HasError(), !Case.Opens);
    if (!Case.Opens)
    {
      // Compares the whole list, so a refusal must log exactly one error, whichever way the
      // callback declined.
      EXPECT_EQ(ErrorMessages(Capture),
                std::vector<std::string>{"Local SSL error: certificate verify failed"});
      // The client has to tell the server why it stops, not just drop the connection.
      EXPECT_TRUE(Server.Process().WaitForOutput("alert bad certificate")) << Server.Process().Output();
      char Byte;
      // After a failed handshake Send reports an error and Recv looks like a closed connection, so
      // no application data passes over the unverified link.
      EXPECT_EQ(Socket->Send("x", 1), -1);
      EXPECT_EQ(Socket->Recv(&Byte, 1), 0);
    }
  }
}

TEST_F(SBBSSLClientSocketTest, AWeakCertificateIsRefusedBeforeTheCallbackEvenAtLegacyVersions)
{
  TTempFolder Dir;
  const std::string Cert = (Dir.Path() / "weak.pem").string();
  const std::string Key = (Dir.Path() / "weak.key").string();
  // The fixture's certificates are not used here: this call makes a self-signed one with a
  // 1024-bit key.
  TPeerProcess Make({"openssl", "req", "-x509", "-newkey", "rsa:1024", "-nodes", "-days", "2", "-subj",
                     "/CN=weak.test", "-keyout", Key, "-out", Cert});
  Make.CloseStdin();
  // The output is read before waiting for the exit, since a child that fills its pipe would block
  // and not finish.
  Make.DrainOutput(30000);
  ASSERT_TRUE(Make.WaitExit(30000)) << Make.Output();
  struct TCase
  {
    const char* Label;
    uint8_t Versions;
    const char* ServerVersion;
  };
  // TLS 1.0 runs its context at security level 0: only the engine's own
  // check is left to refuse the key.
  for (const TCase& Case : {TCase{"TLS 1.0", TLSVersionTLS10, "-tls1"}, TCase{"1.0 to 1.2", 28, "-tls1_2"}})
  {
    SCOPED_TRACE(Case.Label);
    // Both the log and the list of names carry over between the two cases, so a leftover could
    // make the second one pass or fail wrongly.
    Capture.Clear();
    SeenNames.clear();
    // The server runs at security level 0 so that it does not refuse its own short key, and the
    // decision is left to the client.
    TOpenSSLServer Server(Cert, Key, {Case.ServerVersion, "-cipher", "ALL:@SECLEVEL=0"});
    auto Socket = Connect(Server, Case.Versions);
    EXPECT_FALSE(Socket->OpenSession(false));
    // The fixture's callback accepts whatever it is shown and notes the name. An empty list
    // therefore proves that the key was checked before the callback had a say.
    EXPECT_TRUE(SeenNames.empty()) << "the caller was asked to accept a 1024-bit key";
    EXPECT_TRUE(Capture.Contains("1024 bits is too weak"));
  }
}

TEST_F(SBBSSLClientSocketTest, WithoutCallbackTheCertificateIsRejected)
{
  TOpenSSLServer Server(Certificates, {"-tls1_2"});
  // Created directly, because Connect would put the accepting callback in place of the null one.
  auto Socket = CreateSSLClientSocket(ConnectLoopback(Server.Port()), TLSVersionTLS12, false, nullptr,
                                      nullptr, "", nullptr);
  EXPECT_FALSE(Socket->OpenSession(false));
  EXPECT_TRUE(Socket->HasError());
}

TEST_F(SBBSSLClientSocketTest, PeersAlertIsLoggedAsRemote)
{
  // The server insists on a client certificate that the socket lacks.
  TOpenSSLServer Server(Certificates, {"-tls1_2", "-Verify", "1", "-verify_return_error"});
  auto Socket = Connect(Server, TLSVersionTLS12);
  // Set before OpenSession, so that the messages of the handshake already carry it.
  Socket->SetLogPrefix("[test] ");
  EXPECT_FALSE(Socket->OpenSession(false));
  EXPECT_TRUE(Socket->HasError());
  EXPECT_TRUE(Capture.Contains("client cert needed"));
  // "Remote" marks an alert that the server sent. A refusal by the client itself is logged as
  // "Local", as in the tests of the validation callback.
  EXPECT_TRUE(Capture.Contains("[test] Remote SSL error: handshake failure"))
      << ::testing::PrintToString(Capture.Messages());
}

TEST_F(SBBSSLClientSocketTest, ClientCertificateAnswersTheRequest)
{
  // Declared before the socket, so it is destroyed after it: the socket is given a pointer to this
  // storage.
  TElMemoryCertStorage ClientStorage;
  Certificates.LoadInto(ClientStorage, "client");
  // The server demands a client certificate, and -CAfile names that very certificate as the one to
  // trust.
  TOpenSSLServer Server(Certificates,
                        {"-tls1_2", "-Verify", "1", "-CAfile", Certificates.CertPath("client")});
  auto Socket = Connect(Server, TLSVersionTLS12, false, {}, nullptr, &ClientStorage);
  ASSERT_TRUE(Socket->OpenSession(false)) << Server.Process().Output();
  // Shows that the certificate really reached the server; a successful handshake alone would not
  // tell which one was sent.
  EXPECT_TRUE(Server.Process().WaitForOutput("subject=CN = client.test")) << Server.Process().Output();
  // The entries are searched with their level, because the request is routine here and has to stay
  // a debug message.
  auto Entries = Capture.Entries();
  EXPECT_NE(
      std::find(Entries.begin(), Entries.end(), std::make_pair(lsDebug, std::string("client cert needed"))),
      Entries.end());
}

TEST_F(SBBSSLClientSocketTest, TLS13OnlyServerFindsNoCommonVersion)
{
  TOpenSSLServer Server(Certificates, {"-tls1_3"});
  // Even with all versions enabled the client offers TLS 1.2 at most, so the server finds nothing
  // in common and answers with an alert, which is logged as remote.
  auto Socket = Connect(Server, TLSVersionsAll);
  EXPECT_FALSE(Socket->OpenSession(false));
  EXPECT_TRUE(Socket->HasError());
  EXPECT_TRUE(Capture.Contains("Remote SSL error: protocol version"))
      << ::testing::PrintToString(Capture.Messages());
}

TEST_F(SBBSSLClientSocketTest, SSLv3IsRefusedWithALogLine)
{
  TOpenSSLServer Server(Certificates, {});
  // Both versions in this mask are unsupported. Creating the socket logs one line for each and
  // drops them, which leaves the mask 0.
  auto Socket = Connect(Server, TLSVersionSSL2 | TLSVersionSSL3);
  EXPECT_TRUE(
      Capture.Contains("TLS: protocol version SSLv2 is not supported by the TLS library and is not offered"));
  EXPECT_TRUE(
      Capture.Contains("TLS: protocol version SSLv3 is not supported by the TLS library and is not offered"));
  EXPECT_EQ(Socket->Engine()->Versions(), 0);
  // With no version left the handshake fails on the client's side, and the error is logged as
  // local.
  EXPECT_FALSE(Socket->OpenSession(false));
  EXPECT_TRUE(Capture.Contains("Local SSL error: no protocol version is enabled"));
}

TEST_F(SBBSSLClientSocketTest, ReinitializedSocketResumesItsSession)
{
  // The same server process takes all three connections, since a session can be resumed only with
  // a server that still accepts it.
  TOpenSSLServer Server(Certificates, {"-tls1_2"});
  auto Socket = Connect(Server, TLSVersionTLS12, true);
  ASSERT_TRUE(Socket->OpenSession(false));
  // The first handshake is a full one. It leaves a session that the engine keeps beyond Close.
  EXPECT_FALSE(Socket->Engine()->SessionResumed());
  EXPECT_TRUE(Socket->ClientEngine()->HasResumableSession());
  Socket->Close();

  // Puts a new connection under the same socket object. The session is closed afterwards, but what
  // the engine needs to resume it is kept.
  Socket->Reinit(ConnectLoopback(Server.Port()), 65536);
  EXPECT_FALSE(Socket->IsSessionOpen());
  // In this test the TLS settings are applied again after Reinit and before the session is opened.
  Socket->ConfigureTLS(TLSVersionTLS12, true);
  // The argument true asks for resumption, and SessionResumed shows whether the server agreed. The
  // text for version and suite must read the same after the shortened handshake.
  ASSERT_TRUE(Socket->OpenSession(true));
  EXPECT_TRUE(Socket->Engine()->SessionResumed());
  EXPECT_EQ(Socket->GetSSLConnectionInfoText(), "TLS 1.2 with ECDHE_RSA_AES256_SHA");

  // Without asking, a reinitialised socket runs a full handshake.
  Socket->Close();
  Socket->Reinit(ConnectLoopback(Server.Port()), 65536);
  Socket->ConfigureTLS(TLSVersionTLS12, true);
  // The same steps as for the second connection except for this argument, so the difference in the
  // result comes from it alone.
  ASSERT_TRUE(Socket->OpenSession(false));
  EXPECT_FALSE(Socket->Engine()->SessionResumed());
}

} // namespace

} // namespace corvalin::test
