// The node's side of the channel handshake against a scripted hub over a
// real TLS connection: the outcome table (protocol versions, crypto modes,
// serials, passwords), the fingerprint pinning, the missing source
// interface, and a node and a hub of this system completing the dialogue.
#include "foundation/hmacsha1.h"
#include "foundation/selfsignedcertificate.h"
#include "foundation/x509certificate.h"
#include "tests/support/capturelog.h"
#include "tests/tunnels/handshaketesting.h"
#include "tunnels/masterchannelauththread.h"
#include "tunnels/peercertificatecheck.h"
#include "tunnels/slavechannelauththread.h"
#include "tunnels/tunnelchannel.h"
#include "tunnels/vpncert.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

namespace corvalin::test
{

namespace
{

using TScript = std::map<std::string, std::vector<std::string>>;

// Answers the node's lines from a script: the whole line first, then the
// command word; AUTHENTICATE is checked against the password "secret".
class TScriptedHub
{
public:
  // Own: the certificate the hub shows; none: the test certificate "server".
  TScriptedHub(TTestCertificates& Certificates, TScript Overrides,
               const TSelfSignedCertificate* Own = nullptr)
  {
    LoadTLSDHParameters();
    if (Own)
      FStorage.LoadFromBufferPEM(Own->CertificatePEM, Own->PrivateKeyPEM);
    else
      Certificates.LoadInto(FStorage, "server");
    // A hub that agrees to each step of the version 6 dialogue. "+OK 1 line following" announces
    // one value line, the next entry; the other +OK answers have none.
    FScript = {
        {"VERSION", {"+OK Protocol version 6 chosen"}},
        {"SERIAL", {"+OK 1 line following", "9999"}},
        {"TUNNEL", {"+OK Tunnel chosen"}},
        {"CHALLENGE", {"+OK 1 line following", "the-challenge"}},
        {"CHANNEL", {"+OK Channel selected"}},
        {"BOOTID", {"+OK 1 line following", "hub-boot"}},
        {"HUBIP", {"+OK 1 line following", "10.0.0.1"}},
        {"MAXCRYPTOMODE", {"+OK 1 line following", "64"}},
        {"FIRMWARE", {"+OK 1 line following", "7.1/2026-12-01"}},
        {"MTU", {"+OK 1 line following", "1400"}},
        {"DATA", {"+OK Switching to data mode"}},
    };
    // An override replaces the entry with the same key. A key with an argument, such as "VERSION
    // 6", is added beside "VERSION" and wins for that one line, so VERSION 5 still gets the
    // default answer.
    for (auto& [Key, Lines] : Overrides)
      FScript[Key] = Lines;
    // Started last, because Serve uses the storage and the script filled in above.
    FThread = std::thread([this] { Serve(); });
  }
  ~TScriptedHub()
  {
    // The thread works on this object's members, so it must end before they are destroyed; after
    // Join there is nothing left to wait for.
    if (FThread.joinable())
      FThread.join();
  }
  uint16_t Port() const { return FListener.Port(); }
  // The lines the node sent; read after Join.
  std::vector<std::string> Received;
  void Join()
  {
    if (FThread.joinable())
      FThread.join();
  }

private:
  void Serve()
  {
    // A node that gives up before connecting leaves the thread here for up to 10 s; Received then
    // stays empty.
    int Descriptor = FListener.Accept(10000);
    if (Descriptor < 0)
      return;
    LimitBlocking(Descriptor);
    TTestChat Hub(TSBBSSLVPNSocket::CreateServerSocket(Descriptor, &FStorage, nullptr, false));
    if (!Hub.Socket()->OpenServerSession())
      return;
    for (;;)
    {
      const std::string Line = Hub.ReadLine(3000);
      // An empty line means that nothing more came within 3 s or that the node hung up; returning
      // destroys the chat and with it the hub's socket.
      if (Line.empty())
        return;
      Received.push_back(Line);
      const std::string Command = GetChatCommand(Line);
      auto It = FScript.find(Line);
      if (It == FScript.end())
        It = FScript.find(Command);
      std::vector<std::string> Reply =
          It == FScript.end() ? std::vector<std::string>{"-ERROR Unknown command"} : It->second;
      // The proof is checked only if the script has no entry for AUTHENTICATE, so an override can
      // refuse even a right password. The node's argument must be the HMAC-SHA1 made from the
      // challenge line sent earlier and "secret".
      if (Command == "AUTHENTICATE" && It == FScript.end())
        Reply = {GetChatArguments(Line) == HMACSHA1Hex("the-challenge", "secret")
                     ? "+OK You are now authenticated"
                     : "-ERROR Wrong password"};
      for (const auto& R : Reply)
        Hub.SendLine(R, 3000);
      // After an accepted DATA no more lines come, so the hub is done; a refused one keeps it
      // reading. Reply[0] needs a script entry with at least one line.
      if (Command == "DATA" && Reply[0].rfind("+OK", 0) == 0)
        return;
    }
  }

  TElMemoryCertStorage FStorage;
  TLoopbackListener FListener;
  TScript FScript;
  std::thread FThread;
};

class NodeHandshakeTest : public ::testing::Test, protected THandshakeFixture
{
protected:
  NodeHandshakeTest()
  {
    Environment.SourceInterface = [](TSourceInterface& Interface)
    {
      Interface.Name = "lo";
      Interface.State = 2;
      Interface.Address = "127.0.0.1";
      return true;
    };
  }

  TTunnelChannel& Wan1() { return Channel(Hq(), "wan1"); }

  // One attempt of the node against Port.
  bool RunNode(uint16_t Port, const std::string& Host = "127.0.0.1")
  {
    // Runs the node's thread to its end before returning, so the tests can read the tunnel, the
    // channel and the log without a race. The socket is set before Start. The 5 is the handshake
    // value that the complete dialogue's test finds again in the connection.
    TSlaveChannelAuthThread Node(Environment, Host);
    Node.Setup(Hq(), Wan1(), Port, 5);
    Node.SetSocket(TSlaveChannelAuthThread::CreateSocket(Node));
    Wan1().SetStatus(csConnecting);
    Node.Start();
    Node.WaitFor();
    Fingerprint = Node.ReceivedFingerprint();
    return Node.Succeeded();
  }
  bool RunAgainst(TScript Overrides, const TSelfSignedCertificate* Own = nullptr)
  {
    // The order matters: the node finishes first, then the hub's thread is joined, and only then
    // are the lines it recorded copied.
    TScriptedHub Hub(Certificates, std::move(Overrides), Own);
    bool Ok = RunNode(Hub.Port());
    Hub.Join();
    Sent = Hub.Received;
    return Ok;
  }
  bool WasSent(const std::string& Command) const
  {
    for (const auto& Line : Sent)
      if (GetChatCommand(Line) == Command)
        return true;
    return false;
  }
  std::string TestCertificateFingerprint()
  {
    // Worked out from the PEM file and not from the handshake, so it can confirm what the node
    // received.
    TElX509Certificate Certificate;
    Certificate.LoadFromBufferPEM(ReadWholeFile(Certificates.CertPath("server")));
    return CertificateFingerprintText(Certificate);
  }
  // The wait of 1..2 s after a failed attempt.
  bool WaitedAfterFailure() const
  {
    // Looks at the last recorded sleep only, so Clock.Sleeps is cleared before an attempt; a wait
    // left from an earlier one would pass for this one's.
    return !Clock.Sleeps.empty() && Clock.Sleeps.back() >= 1000 && Clock.Sleeps.back() < 2000;
  }

  TCaptureLog Capture;
  TTestCertificates Certificates;
  std::vector<std::string> Sent;
  std::string Fingerprint;
};

TEST_F(NodeHandshakeTest, CompleteDialogueReachesDataMode)
{
  Hq().SetRemoteFingerprint(TestCertificateFingerprint());
  ASSERT_TRUE(RunAgainst({}));
  // The order is part of the check: the serials are exchanged before the tunnel is named, the
  // password is proved before the channel is chosen, and DATA comes last.
  const std::vector<std::string> Expected = {"VERSION 6",
                                             "SERIAL 1111",
                                             "TUNNEL hq",
                                             "CHALLENGE HMAC-SHA1",
                                             "AUTHENTICATE " + HMACSHA1Hex("the-challenge", "secret"),
                                             "CHANNEL wan1",
                                             "BOOTID 20261214110000@1111",
                                             "HUBIP",
                                             "MAXCRYPTOMODE 64",
                                             "FIRMWARE 7.1/2026-12-01",
                                             "MTU 1500",
                                             "DATA"};
  EXPECT_EQ(Sent, Expected);
  auto Connection = DataPlane.Take();
  ASSERT_NE(Connection, nullptr);
  EXPECT_EQ(Connection->ProtocolVersion, 6);
  EXPECT_EQ(Connection->PeerBootID, "hub-boot");
  EXPECT_EQ(Connection->HandshakeValue, 5);
  EXPECT_EQ(Connection->Socket->Mode(), rm64KB);
  EXPECT_EQ(Wan1().GetStatus(), csConnectedPingTest);
  EXPECT_EQ(Hq().GetRemoteSerial(), "9999");
  // The node sent 1500 and the hub answered 1400: the answer is what the tunnel ends up with.
  EXPECT_EQ(Hq().GetMTU(), 1400);
  EXPECT_EQ(Hq().GetRemoteFirmware(), "7.1/2026-12-01");
  EXPECT_TRUE(Capture.Contains("[VPN] [hq] [wan1] Remote fingerprint " + Fingerprint +
                               " is matching our stored fingerprint. Everything is fine."));
  EXPECT_TRUE(Capture.Contains("[VPN] [hq] [wan1] Hub has reported its LAN IP to be 10.0.0.1"));
  EXPECT_TRUE(Capture.Contains("[VPN] [hq] [wan1] Handshake completed, switching to data mode"));
  EXPECT_FALSE(Capture.Contains("secret"));
}

TEST_F(NodeHandshakeTest, OutcomeTable)
{
  struct TCase
  {
    const char* Name;
    TScript Overrides;
    bool DataEncryption;
    bool Succeeds;
    // Compared only in rows that succeed, so the 0 in the others is not checked.
    uint8_t Mode;
    const char* LogLine;
  };
  // The mode comes from the hub's answer and the channel's own setting. With 64 KB set, hearing 16
  // gives rm16KB; hearing 32, which is not an accepted size, ends the attempt. A hub without
  // MAXCRYPTOMODE leaves the node on its own setting: rm64KB with encryption, rmUnencrypted
  // without. Hearing 64 with encryption off is refused, not silently accepted.
  const TCase Cases[] = {
      {"version 5 only",
       {{"VERSION 6", {"-ERROR Unsupported protocol version requested"}}},
       true,
       true,
       rm64KB,
       "VPN Hub doesn't support current protocol version 6, consider upgrading its firmware."},
      {"no crypto mode command",
       {{"MAXCRYPTOMODE", {"-ERROR Unknown command"}}},
       true,
       true,
       rm64KB,
       "] Negotiated a TLS record size of 64KB"},
      {"no crypto mode, unencrypted",
       {{"MAXCRYPTOMODE", {"-ERROR Unknown command"}}},
       false,
       true,
       rmUnencrypted,
       "] Negotiated an unencrypted connection"},
      {"16 KB offered",
       {{"MAXCRYPTOMODE", {"+OK 1 line following", "16"}}},
       true,
       true,
       rm16KB,
       "] Negotiated a TLS record size of 16KB"},
      {"unencrypted agreed",
       {{"MAXCRYPTOMODE", {"+OK 1 line following", "0"}}},
       false,
       true,
       rmUnencrypted,
       "] Negotiated an unencrypted connection"},
      {"crypto mode unsupported",
       {{"MAXCRYPTOMODE", {"+OK 1 line following", "Unsupported"}}},
       true,
       false,
       0,
       "] Remote side has rejected our requested encryption mode"},
      {"encryption forced on us",
       {{"MAXCRYPTOMODE", {"+OK 1 line following", "64"}}},
       false,
       false,
       0,
       "] Remote side has offered an encryption mode we do not support"},
      {"illegal crypto mode",
       {{"MAXCRYPTOMODE", {"+OK 1 line following", "32"}}},
       true,
       false,
       0,
       "] Remote side has offered an illegal encryption mode"},
      {"no version",
       {{"VERSION", {"-ERROR Unsupported protocol version requested"}}},
       true,
       false,
       0,
       "] VPN Hub doesn't support protocol versions 5 or 6"},
      {"tunnel refused",
       {{"TUNNEL", {"-ERROR Tunnel does not exist"}}},
       true,
       false,
       0,
       "] Remote side has rejected tunnel hq"},
      {"wrong password",
       {{"AUTHENTICATE", {"-ERROR Wrong password"}}},
       true,
       false,
       0,
       "] Authentication failed, wrong Tunnel password"},
      {"channel refused",
       {{"CHANNEL", {"-ERROR Channel does not exist"}}},
       true,
       false,
       0,
       "] Remote side has rejected the non-existing Channel wan1"},
      {"data refused",
       {{"DATA", {"-ERROR No Channel selected"}}},
       true,
       false,
       0,
       "] Failed switching to data mode"},
  };
  for (const TCase& C : Cases)
  {
    SCOPED_TRACE(C.Name);
    Capture.Clear();
    Clock.Sleeps.clear();
    // State lives on between rows, so the settings a row depends on are set anew; a complete
    // dialogue leaves the MTU at 1400, for one. The fingerprint is not reset: the first row learns
    // it, and later rows match it because the hub shows the same certificate.
    Wan1().SetDataEncryption(C.DataEncryption);
    Wan1().SetRecordMode(rm64KB);
    Hq().SetMTU(1500);
    const bool Ok = RunAgainst(C.Overrides);
    EXPECT_EQ(Ok, C.Succeeds);
    EXPECT_TRUE(Capture.Contains(C.LogLine));
    auto Connection = DataPlane.Take();
    if (C.Succeeds)
    {
      ASSERT_NE(Connection, nullptr);
      EXPECT_EQ(Connection->Socket->Mode(), C.Mode);
      EXPECT_EQ(Wan1().GetStatus(), csConnectedPingTest);
    }
    else
    {
      EXPECT_EQ(Connection, nullptr);
      EXPECT_EQ(Wan1().GetStatus(), csDisconnected);
      EXPECT_TRUE(Capture.Contains("[VPN] [hq] [wan1] Aborting connection setup"));
      EXPECT_TRUE(WaitedAfterFailure());
    }
    Wan1().SetStatus(csDisconnected);
  }
}

// A hub answers an empty value with "+OK 0 lines following" and nothing
// after it. The node waits longer than the scripted hub's patience here, so
// a node that waited for a value line would see the hub hang up.
TEST_F(NodeHandshakeTest, EmptyValuesAreTakenWithoutWaitingForALine)
{
  struct TCase
  {
    const char* Name;
    const char* Command;
  };
  const TCase Cases[] = {{"no serial", "SERIAL"},
                         {"no boot id", "BOOTID"},
                         {"no LAN address", "HUBIP"},
                         {"no firmware", "FIRMWARE"}};
  Environment.ReadTimeoutMs = 10000;
  for (const TCase& C : Cases)
  {
    SCOPED_TRACE(C.Name);
    Capture.Clear();
    // Cleared so that the 9999 expected in later rows is freshly learned and not left from the row
    // before.
    Hq().SetRemoteSerial("");
    ASSERT_TRUE(RunAgainst({{C.Command, {"+OK 0 lines following"}}}));
    EXPECT_TRUE(WasSent("DATA"));
    auto Connection = DataPlane.Take();
    ASSERT_NE(Connection, nullptr);
    // An empty answer affects only its own value; the rest of the dialogue must still deliver the
    // usual ones.
    EXPECT_EQ(Connection->PeerBootID, std::string(C.Command) == "BOOTID" ? "" : "hub-boot");
    EXPECT_EQ(Hq().GetRemoteSerial(), std::string(C.Command) == "SERIAL" ? "" : "9999");
    EXPECT_EQ(Capture.Contains("Hub has reported its LAN IP"), std::string(C.Command) != "HUBIP");
    Wan1().SetStatus(csDisconnected);
  }
}

TEST_F(NodeHandshakeTest, VersionFiveSkipsFirmwareAndMTU)
{
  // Only the line "VERSION 6" is refused. The node asks again with 5, and the hub's default text,
  // which speaks of version 6, does not count: the connection carries the version the node asked
  // for.
  ASSERT_TRUE(RunAgainst({{"VERSION 6", {"-ERROR Unsupported protocol version requested"}}}));
  EXPECT_TRUE(WasSent("DATA"));
  EXPECT_FALSE(WasSent("FIRMWARE"));
  EXPECT_FALSE(WasSent("MTU"));
  auto Connection = DataPlane.Take();
  ASSERT_NE(Connection, nullptr);
  EXPECT_EQ(Connection->ProtocolVersion, 5);
}

TEST_F(NodeHandshakeTest, WrongPasswordIsKeptAsTheLastConnectionError)
{
  EXPECT_FALSE(RunAgainst({{"AUTHENTICATE", {"-ERROR Wrong password"}}}));
  EXPECT_EQ(Wan1().GetLastConnectionError(), "Remote side reported: -ERROR Wrong password");
  EXPECT_FALSE(WasSent("CHANNEL"));
}

TEST_F(NodeHandshakeTest, IdenticalSerialIsReportedToTheHub)
{
  // 1111 is the serial the node sends as its own, so this hub looks like the node itself. The
  // node's last word is an ERROR line, and it does not go on to TUNNEL.
  EXPECT_FALSE(RunAgainst({{"SERIAL", {"+OK 1 line following", "1111"}}}));
  ASSERT_FALSE(Sent.empty());
  EXPECT_EQ(Sent.back(), "ERROR Your serial is identical to mine");
  EXPECT_TRUE(Capture.Contains("[VPN] [hq] [wan1] The remote serial 1111is identical to ours!"));
}

TEST_F(NodeHandshakeTest, FingerprintIsLearnedThenPinned)
{
  ASSERT_EQ(Hq().GetRemoteFingerprint(), "");
  ASSERT_TRUE(RunAgainst({}));
  const std::string Learned = TestCertificateFingerprint();
  EXPECT_EQ(Hq().GetRemoteFingerprint(), Learned);
  EXPECT_TRUE(Capture.Contains("We are storing the current remote fingerprint " + Learned));
  DataPlane.Take();
  Wan1().SetStatus(csDisconnected);

  // Another certificate later: with pinning required nothing is said.
  Hq().SetRemoteFingerprint(std::string(40, 'a'));
  Hq().SetRequireValidFingerprint(true);
  // The TLS handshake has to finish for the certificate to be seen, but the node leaves before its
  // first line, VERSION. The stored fingerprint must survive the mismatch; if it were overwritten,
  // the same hub would match on the next attempt.
  EXPECT_FALSE(RunAgainst({}));
  EXPECT_TRUE(Sent.empty());
  EXPECT_TRUE(Capture.Contains("[VPN] [hq] [wan1] Aborting connection due to potential security breach!"));
  EXPECT_EQ(Hq().GetRemoteFingerprint(), std::string(40, 'a'));

  // Without pinning required the mismatch is only logged.
  Hq().SetRequireValidFingerprint(false);
  EXPECT_TRUE(RunAgainst({}));
  EXPECT_TRUE(Capture.Contains("We are expecting the remote fingerprint to be " + std::string(40, 'a') +
                               " but it actually is " + Learned));
}

// A self-signed certificate with this subject.
TSelfSignedCertificate MakeCertificate(const char* Organization, const char* Unit, const char* CommonName)
{
  TSelfSignedRequest Request;
  Request.Subject = {"DE", "", "Hamburg", Organization, Unit, CommonName};
  Request.Issuer = Request.Subject;
  Request.SerialText = CommonName;
  // Valid from an hour ago to a day ahead, so the moment of the test lies well inside.
  Request.NotBefore = time(nullptr) - 3600;
  Request.NotAfter = time(nullptr) + 86400;
  TSelfSignedCertificate Made;
  std::string Error;
  // EXPECT and not ASSERT, because ASSERT returns without a value and does not compile in a
  // function that returns one.
  EXPECT_TRUE(GenerateSelfSignedCertificate(Request, Made, Error)) << Error;
  return Made;
}

std::string FingerprintOf(const TSelfSignedCertificate& Made)
{
  TElX509Certificate Certificate;
  Certificate.LoadFromBufferPEM(Made.CertificatePEM);
  return CertificateFingerprintText(Certificate);
}

TEST_F(NodeHandshakeTest, CertificatesNamingTheMakerArePinnedAndAStrangerGetsNoProof)
{
  // First contact: the hub answers behind its web server's port, with the
  // certificate of its LAN side. The warning stays, the pin is taken.
  const TSelfSignedCertificate Lan = MakeCertificate(MakerCompanyName, GeneratedSubjectUnit, "router.local");
  // Lan counts as pkLANInterface: the maker's name and the generated unit, but another common
  // name. With no fingerprint stored yet the decision is fdLearn, which is allowed even while a
  // valid fingerprint is required.
  ASSERT_TRUE(RunAgainst({}, &Lan));
  EXPECT_TRUE(Capture.Contains("[VPN] [hq] [wan1] 127.0.0.1: We are not connected to a Corvalin device's WAN "
                               "interface"));
  EXPECT_EQ(Hq().GetRemoteFingerprint(), FingerprintOf(Lan));
  DataPlane.Take();
  Wan1().SetStatus(csDisconnected);

  // A man in the middle with another certificate naming the maker: the node
  // says nothing to it, least of all the proof of the password.
  ASSERT_TRUE(Hq().GetRequireValidFingerprint());
  const TSelfSignedCertificate Stranger = MakeCertificate(MakerShortName, "Support", MakerDomainName);
  EXPECT_FALSE(RunAgainst({}, &Stranger));
  EXPECT_FALSE(WasSent("AUTHENTICATE"));
  EXPECT_TRUE(Sent.empty());
  EXPECT_EQ(Hq().GetRemoteFingerprint(), FingerprintOf(Lan));
  EXPECT_EQ(DataPlane.Count(), 0u);
}

TEST_F(NodeHandshakeTest, MissingSourceInterfaceOrAddressEndsBeforeConnecting)
{
  struct TCase
  {
    const char* Name;
    // Left empty, as in the first row, it means that there is no source interface to ask for.
    std::function<bool(TSourceInterface&)> Source;
    const char* LogLine;
  };
  const TCase Cases[] = {
      {"no WAN port", {}, "[VPN] [hq] [wan1] Source interface unavailable."},
      {"port down",
       [](TSourceInterface& I)
       {
         I.Name = "eth1";
         I.State = 0;
         return true;
       },
       "[VPN] [hq] [wan1] Unable to get IP address for interface eth1"},
      {"no address",
       [](TSourceInterface& I)
       {
         I.Name = "eth1";
         I.State = 2;
         I.Address = "0.0.0.0";
         return true;
       },
       "[VPN] [hq] [wan1] Interface does not have an IP address assigned or is not up"},
  };
  // A real listening port, so a connect would succeed and be seen: Accept without a wait returning
  // -1 at the end shows that the node did not get that far.
  TLoopbackListener Hub;
  for (const TCase& C : Cases)
  {
    SCOPED_TRACE(C.Name);
    Capture.Clear();
    Clock.Sleeps.clear();
    Environment.SourceInterface = C.Source;
    EXPECT_FALSE(RunNode(Hub.Port()));
    EXPECT_TRUE(Capture.Contains(C.LogLine));
    EXPECT_EQ(Wan1().GetStatus(), csDisconnected);
    EXPECT_TRUE(WaitedAfterFailure());
  }
  EXPECT_EQ(Hub.Accept(0), -1);
}

TEST_F(NodeHandshakeTest, UnresolvableHubEndsBeforeConnecting)
{
  Environment.Resolve = [](const std::string&, uint32_t&) { return false; };
  EXPECT_FALSE(RunNode(1, "hub.invalid"));
  EXPECT_TRUE(Capture.Contains("[VPN] [hq] [wan1] Unable to DNS resolve hub.invalid"));
}

TEST_F(NodeHandshakeTest, NodeAndHubOfThisSystemAgree)
{
  // The hub side uses a generated hub certificate, which the node pins.
  const TSelfSignedCertificate Made =
      MakeCertificate(MakerCompanyName, GeneratedSubjectUnit, GeneratedCertificateCommonName);
  TElMemoryCertStorage HubStorage;
  ASSERT_EQ(HubStorage.LoadFromBufferPEM(Made.CertificatePEM, Made.PrivateKeyPEM), 1);

  // The hub's own tunnel list, with the same tunnel and password.
  TTunnelFixture HubSide;
  TTunnel& HubTunnel = HubSide.AddTunnel("hq", {"wan1"});
  HubSide.Channel(HubTunnel, "wan1").Setenabled(true);
  TFakeDataPlane HubPlane;
  TManualClock HubClock;
  // Declared after the tunnel list, the data plane and the clock it points to, so it is gone
  // before they are; Hub below is declared later still and is destroyed first.
  THandshakeEnvironment HubEnvironment;
  HubEnvironment.Clock = &HubClock;
  HubEnvironment.OwnSerial = "9999";
  HubEnvironment.Tunnels = HubSide.List.get();
  HubEnvironment.DataPlane.store(&HubPlane);

  TLoopbackListener Listener;
  std::unique_ptr<TMasterChannelAuthThread> Hub;
  std::thread Accepting(
      [&]
      {
        int Descriptor = Listener.Accept(10000);
        LimitBlocking(Descriptor);
        auto Socket = TSBBSSLVPNSocket::CreateServerSocket(Descriptor, &HubStorage, nullptr, false);
        Socket->OpenServerSession();
        Hub = std::make_unique<TMasterChannelAuthThread>(HubEnvironment, "node", "127.0.0.1", 0, 0x0100007fu,
                                                         -1);
        Hub->TakeOverSocket(std::move(Socket), "");
        Hub->Start();
      });
  EXPECT_TRUE(RunNode(Listener.Port()));
  // Hub is assigned on the accepting thread, so that thread must be joined before Hub is touched;
  // only then can its dialogue be waited for.
  Accepting.join();
  Hub->WaitFor();
  EXPECT_TRUE(Hub->Succeeded());
  EXPECT_TRUE(Capture.Contains("[VPN] [hq] [wan1] 127.0.0.1: We will be able to validate the remote TLS "
                               "certificates fingerprint"));
  EXPECT_EQ(Hq().GetRemoteFingerprint(), Fingerprint);
  EXPECT_FALSE(Fingerprint.empty());
  EXPECT_EQ(HubTunnel.GetRemoteSerial(), "1111");
  auto NodeConnection = DataPlane.Take();
  auto HubConnection = HubPlane.Take();
  ASSERT_NE(NodeConnection, nullptr);
  ASSERT_NE(HubConnection, nullptr);
  EXPECT_EQ(NodeConnection->Socket->Mode(), rm64KB);
  EXPECT_EQ(HubConnection->Socket->Mode(), rm64KB);
  EXPECT_EQ(NodeConnection->PeerBootID, HubTunnel.GetBootID());
  HubEnvironment.DataPlane.store(nullptr);

  NodeConnection->Socket->SetNonBlocking();
  // Both pumps run at once, with 3 and 4 swapped between them: the two connections must carry
  // packets, not merely agree on a mode.
  auto HubPump = std::async(std::launch::async,
                            [&] { return PumpPackets(*HubConnection->Socket, 100, 3, 4, 0, 20000); });
  TPumpResult NodePump = PumpPackets(*NodeConnection->Socket, 100, 4, 3, 0, 20000);
  EXPECT_FALSE(NodePump.Failed);
  EXPECT_FALSE(HubPump.get().Failed);
}

TEST(PeerCertificateTest, KindsAndPinnedFingerprints)
{
  struct TCase
  {
    TPeerCertificateSubject Subject;
    TPeerCertificateKind Kind;
    bool Pinned;
  };
  const std::string F = "ab12";
  // Under the company name and the generated unit the common name decides: the generated one gives
  // pkGenerated, the maker's domain or router.local gives pkLANInterface. Under the short name the
  // generated common name gives pkGenerated even with an empty unit; with the maker's domain,
  // MakerOldDeviceUnit gives pkOutdatedMaker and "Support" gives pkMakerDevice.
  const TCase Cases[] = {
      {{"Other Corp", "", "hub.example", F}, pkForeign, true},
      {{MakerCompanyName, GeneratedSubjectUnit, GeneratedCertificateCommonName, F}, pkGenerated, true},
      {{MakerShortName, "", GeneratedCertificateCommonName, F}, pkGenerated, true},
      // Anybody can name the maker in a certificate: these are pinned too.
      {{MakerShortName, MakerOldDeviceUnit, MakerDomainName, F}, pkOutdatedMaker, true},
      {{MakerShortName, "Support", MakerDomainName, F}, pkMakerDevice, true},
      {{MakerCompanyName, GeneratedSubjectUnit, MakerDomainName, F}, pkLANInterface, true},
      {{MakerCompanyName, GeneratedSubjectUnit, "router.local", F}, pkLANInterface, true},
  };
  for (const TCase& C : Cases)
  {
    EXPECT_EQ(ClassifyPeerCertificate(C.Subject), C.Kind) << C.Subject.CommonName;
    // The kind makes no difference to pinning in these rows: the fingerprint comes back unchanged,
    // for a foreign certificate too.
    EXPECT_EQ(ReceivedFingerprint(C.Subject), C.Pinned ? F : "") << C.Subject.CommonName;
  }
}

TEST(PeerCertificateTest, OnlyAPinnedOrMatchingCertificateGetsTheDialogueWhenRequired)
{
  struct TCase
  {
    TFingerprintDecision Decision;
    bool Required;
    bool Allowed;
  };
  // With a fingerprint required, only learning a first one and a match go on, and the three other
  // decisions stop the node. Without the requirement those three go on as well.
  const TCase Cases[] = {
      {fdLearn, true, true},    {fdMatch, true, true},     {fdNoFingerprints, true, false},
      {fdMissing, true, false}, {fdMismatch, true, false}, {fdNoFingerprints, false, true},
      {fdMissing, false, true}, {fdMismatch, false, true},
  };
  for (const TCase& C : Cases)
    EXPECT_EQ(FingerprintAllowsDialogue(C.Decision, C.Required), C.Allowed)
        << C.Decision << " " << C.Required;
}

TEST(PeerCertificateTest, FingerprintDecisions)
{
  // The stored fingerprint comes first, the received one second. Nothing stored and one received
  // means learn; one stored and none received means missing. The comparison is exact, so "aa"
  // against "AA" is a mismatch: both have to be written in the same case.
  EXPECT_EQ(DecideFingerprint("", ""), fdNoFingerprints);
  EXPECT_EQ(DecideFingerprint("", "aa"), fdLearn);
  EXPECT_EQ(DecideFingerprint("aa", ""), fdMissing);
  EXPECT_EQ(DecideFingerprint("aa", "bb"), fdMismatch);
  EXPECT_EQ(DecideFingerprint("aa", "AA"), fdMismatch);
  EXPECT_EQ(DecideFingerprint("aa", "aa"), fdMatch);
}

} // namespace

} // namespace corvalin::test
