// The hub's side of the channel handshake, driven over a real TLS connection
// by a test node: the replies of the command table, the order it enforces,
// the delays on the manual clock, the error limit and the hand-over to the
// data plane.
#include "foundation/hmacsha1.h"
#include "foundation/logsink.h"
#include "tests/support/capturelog.h"
#include "tests/tunnels/handshaketesting.h"
#include "tunnels/authfailures.h"
#include "tunnels/channelstatus.h"
#include "tunnels/handshaketext.h"
#include "tunnels/masterchannelauththread.h"
#include "tunnels/remoteserialclaims.h"
#include "tunnels/tunnelchannel.h"
#include "tunnels/vpnclientdialogue.h"
#include "tunnels/vpnclientsettings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>

namespace corvalin::test
{

namespace
{

// The channel's latency at the moment its status says data mode, which is
// when the supervision on its own thread may first read it. Lines go on to
// the sink that was there before.
class TLatencyAtDataMode : public TLogSink
{
public:
  explicit TLatencyAtDataMode(const TTunnelChannel& Channel)
      : FChannel(Channel), FLine("Status changed to " + std::string(ChannelStatusText(csConnectedPingTest)))
  {
    FPrevious = SetLogSink(this);
  }
  ~TLatencyAtDataMode() override { SetLogSink(FPrevious); }

  void Add(TLogSeverity Severity, std::string_view Message) override
  {
    if (Message.find(FLine) != std::string_view::npos)
      FSeen.store(FChannel.GetChannelLatency(), std::memory_order_relaxed);
    if (FPrevious)
      FPrevious->Add(Severity, Message);
  }
  // -1 while the status never said data mode.
  int64_t Seen() const { return FSeen.load(std::memory_order_relaxed); }

private:
  const TTunnelChannel& FChannel;
  const std::string FLine;
  TLogSink* FPrevious = nullptr;
  std::atomic<int64_t> FSeen{-1};
};

class MasterHandshakeTest : public ::testing::Test, protected THandshakeFixture
{
protected:
  void SetUp() override
  {
    ASSERT_TRUE(Pair.Opened);
    Node.SetSocket(std::move(Pair.Node));
    Hub =
        std::make_unique<TMasterChannelAuthThread>(Environment, "node.test", "127.0.0.1", 0, 0x0100007fu, -1);
    Hub->TakeOverSocket(std::move(Pair.Hub), FirstLine);
    Hub->Start();
  }

  // The reply lines to Line: the first, and the value lines it announces.
  static std::vector<std::string> Ask(TTestChat& Peer, const std::string& Line)
  {
    std::vector<std::string> Reply;
    if (!Peer.SendLine(Line, 5000))
      return Reply;
    Reply.push_back(Peer.ReadLine(5000));
    int Count = 0;
    if (std::sscanf(Reply[0].c_str(), "+OK %d line", &Count) == 1)
      for (int I = 0; I < Count; ++I)
        Reply.push_back(Peer.ReadLine(5000));
    return Reply;
  }
  static std::string Value(TTestChat& Peer, const std::string& Line)
  {
    auto Reply = Ask(Peer, Line);
    return Reply.size() == 2 && Reply[0] == "+OK 1 line following" ? Reply[1] : "<" + Reply[0] + ">";
  }
  std::vector<std::string> Ask(const std::string& Line) { return Ask(Node, Line); }
  std::string Value(const std::string& Line) { return Value(Node, Line); }
  void Authenticate(const std::string& Serial = "2222")
  {
    ASSERT_EQ(Value("SERIAL " + Serial), "1111");
    ASSERT_EQ(Ask("TUNNEL hq")[0], "+OK Tunnel chosen");
    const std::string Challenge = Value("CHALLENGE HMAC-SHA1");
    ASSERT_EQ(Ask("AUTHENTICATE " + HMACSHA1Hex(Challenge, "secret"))[0], "+OK You are now authenticated");
  }
  // The hub has ended; its sleeps may be read.
  void Finish() { Hub->WaitFor(); }
  bool Closed() { return Node.ReadLine(200).empty() && Node.Socket()->HasError(); }

  std::string FirstLine;
  TCaptureLog Capture;
  TOpenTLSPair Pair;
  TTestChat Node;
  std::unique_ptr<TMasterChannelAuthThread> Hub;
};

TEST_F(MasterHandshakeTest, FullDialogueHandsTheChannelToTheDataPlane)
{
  // What the channel's last connection left: the age of a probe its dead
  // link never answered, over twice the channel's latency limit.
  Channel(Hq(), "wan1").SetLatency(2600);
  ASSERT_GE(Channel(Hq(), "wan1").GetChannelLatency(), 2 * Channel(Hq(), "wan1").GetMaxLatency());
  const TLatencyAtDataMode AtDataMode(Channel(Hq(), "wan1"));
  ASSERT_EQ(Ask("VERSION 6")[0], "+OK Protocol version 6 chosen");
  ASSERT_EQ(Value("SERIAL 2222"), "1111");
  ASSERT_EQ(Ask("TUNNEL hq")[0], "+OK Tunnel chosen");
  const std::string Challenge = Value("CHALLENGE HMAC-SHA1");
  // A 24-character token from the secure source, the local time, our serial.
  ASSERT_EQ(Challenge.size(), 24u + 1 + 14 + 5) << Challenge;
  EXPECT_EQ(Challenge.substr(24), ".20261214120000@1111");
  const std::string Response = HMACSHA1Hex(Challenge, "secret");
  EXPECT_EQ(Ask("AUTHENTICATE " + Response)[0], "+OK You are now authenticated");
  EXPECT_EQ(Ask("CHANNEL wan1")[0], "+OK Channel selected");
  EXPECT_EQ(Channel(Hq(), "wan1").GetStatus(), csConnecting);
  EXPECT_EQ(Value("BOOTID node-boot"), Hq().GetBootID());
  EXPECT_EQ(Value("HUBIP"), "192.168.7.1");
  EXPECT_EQ(Value("MAXCRYPTOMODE 64"), "64");
  EXPECT_EQ(Ask("CHANNELPROPERTY Speed 100")[0], "+OK Setting option");
  EXPECT_EQ(Value("FIRMWARE 7.0/2026-11-01"), "7.1/2026-12-01");
  EXPECT_EQ(Value("MTU 1400"), "1500");
  EXPECT_EQ(Ask("DATA")[0], "+OK Switching to data mode");
  Finish();

  EXPECT_TRUE(Hub->Succeeded());
  EXPECT_TRUE(Clock.Sleeps.empty());
  auto Connection = DataPlane.Take();
  ASSERT_NE(Connection, nullptr);
  EXPECT_EQ(Connection->ProtocolVersion, 6);
  EXPECT_EQ(Connection->PeerBootID, "node-boot");
  EXPECT_EQ(Connection->Channel, &Channel(Hq(), "wan1"));
  EXPECT_EQ(Connection->Tunnel, &Hq());
  EXPECT_EQ(Connection->PendingCommand, 20);
  EXPECT_EQ(Connection->Socket->Mode(), rm64KB);
  EXPECT_EQ(Channel(Hq(), "wan1").GetStatus(), csConnectedPingTest);
  // The new connection starts with no latency of its own: the supervision
  // would have shut it down for the old one's.
  EXPECT_EQ(Channel(Hq(), "wan1").GetLatency(), 0u);
  EXPECT_EQ(Channel(Hq(), "wan1").GetChannelLatency(), 0u);
  // Nor for a moment: set after the status, the old figure was there to read.
  EXPECT_EQ(AtDataMode.Seen(), 0);
  EXPECT_EQ(Hq().GetMTU(), 1400);
  EXPECT_EQ(Hq().GetRemoteSerial(), "2222");
  EXPECT_EQ(Hq().GetRemoteFirmware(), "7.0/2026-11-01");
  EXPECT_TRUE(Capture.Contains("[VPN] [hq] [wan1] Handshake completed, switching to data mode"));
  EXPECT_TRUE(Capture.Contains("[VPN] [hq] [wan1] Channel security level: Encrypted using "));
  // Neither the password nor the proof of it reaches the log.
  EXPECT_FALSE(Capture.Contains("secret"));
  EXPECT_FALSE(Capture.Contains(Response));

  // Both ends now speak data-mode records.
  Node.Socket()->SetTunnelMode(rm64KB);
  Node.Socket()->SetNonBlocking();
  auto HubSide =
      std::async(std::launch::async, [&] { return PumpPackets(*Connection->Socket, 200, 1, 2, 0, 20000); });
  TPumpResult NodeSide = PumpPackets(*Node.Socket(), 200, 2, 1, 0, 20000);
  TPumpResult HubResult = HubSide.get();
  EXPECT_FALSE(NodeSide.Failed);
  EXPECT_FALSE(HubResult.Failed);
  EXPECT_EQ(NodeSide.Received, 200u);
  EXPECT_EQ(HubResult.Received, 200u);
}

TEST_F(MasterHandshakeTest, OrderAndArgumentRefusalsUntilTheErrorLimit)
{
  struct TCase
  {
    const char* Line;
    const char* Reply;
  };
  const TCase Cases[] = {
      {"CHANNEL wan1", "-ERROR You are not authenticated"},
      {"CHALLENGE HMAC-SHA1", "-ERROR Tunnel name must be set first"},
      {"AUTHENTICATE 00", "-ERROR Tunnel name must be set first"},
      {"DATA", "-ERROR You are not authenticated"},
      {"MTU 1400", "-ERROR You are not authenticated"},
      {"TUNNEL nosuch", "-ERROR Tunnel does not exist"},
      {"TUNNEL hq", "+OK Tunnel chosen"},
      {"CHALLENGE HMAC-SHA1", "-ERROR A remote serial must be given before starting authentication"},
      {"SERIAL 2222", "+OK 1 line following"},
      {"AUTHENTICATE 00", "-ERROR Unsupported authentication type"},
      {"CHALLENGE MD5", "-ERROR This authentication method is not supported"},
      {"version 7", "-ERROR Unsupported protocol version requested"},
  };
  for (const TCase& C : Cases)
    EXPECT_EQ(Ask(C.Line)[0], C.Reply) << C.Line;
  // The tenth refusal is followed by the end of the connection.
  EXPECT_EQ(Node.ReadLine(5000), "-ERROR TooManyErrors");
  EXPECT_TRUE(Closed());
  Finish();
  EXPECT_FALSE(Hub->Succeeded());
  EXPECT_EQ(DataPlane.Count(), 0u);
  // Only the unknown tunnel waited: 3 s and up to 1 s more.
  ASSERT_EQ(Clock.Sleeps.size(), 1u);
  EXPECT_GE(Clock.Sleeps[0], 3000u);
  EXPECT_LT(Clock.Sleeps[0], 4000u);
  EXPECT_TRUE(Capture.Contains("[VPN-Init] 127.0.0.1: Connection dropped due to too many errors"));
}

TEST_F(MasterHandshakeTest, NineRefusalsAreTolerated)
{
  for (int I = 0; I < 9; ++I)
    ASSERT_EQ(Ask("NONSENSE")[0], "-ERROR Unknown command");
  EXPECT_EQ(Ask("version 5")[0], "+OK Protocol version 5 chosen");
  EXPECT_EQ(Ask("NONSENSE")[0], "-ERROR Unknown command");
  EXPECT_EQ(Node.ReadLine(5000), "-ERROR TooManyErrors");
  Finish();
}

TEST_F(MasterHandshakeTest, WrongPasswordWaitsASecondAndTheRightOneStillPasses)
{
  ASSERT_EQ(Value("SERIAL 2222"), "1111");
  ASSERT_EQ(Ask("TUNNEL hq")[0], "+OK Tunnel chosen");
  const std::string Challenge = Value("CHALLENGE HMAC-SHA1");
  std::string Upper = HMACSHA1Hex(Challenge, "secret");
  for (char& C : Upper)
    C = static_cast<char>(std::toupper(static_cast<unsigned char>(C)));
  EXPECT_EQ(Ask("AUTHENTICATE " + Upper)[0], "-ERROR Wrong password");
  EXPECT_EQ(Ask("AUTHENTICATE " + HMACSHA1Hex(Challenge, "wrong"))[0], "-ERROR Wrong password");
  EXPECT_EQ(Ask("AUTHENTICATE " + HMACSHA1Hex(Challenge, "secret"))[0], "+OK You are now authenticated");
  Node.Socket()->Close();
  Finish();
  EXPECT_EQ(Clock.Sleeps, (std::vector<uint32_t>{1000, 1000}));
  EXPECT_TRUE(Capture.Contains("[VPN-Init] 127.0.0.1: Wrong password; Authentication not passed"));
}

TEST_F(MasterHandshakeTest, ChoosingAnotherTunnelAsksForTheProofAgain)
{
  AddTunnel("branch", {"wan1"});
  Channel(static_cast<TTunnel&>(*List->FindTunnel("branch")), "wan1").Setenabled(true);
  Authenticate();
  EXPECT_EQ(Ask("TUNNEL branch")[0], "+OK Tunnel chosen");
  EXPECT_EQ(Ask("CHANNEL wan1")[0], "-ERROR You are not authenticated");
  EXPECT_EQ(Ask("DATA")[0], "-ERROR You are not authenticated");
  Node.Socket()->Close();
  Finish();
  EXPECT_EQ(DataPlane.Count(), 0u);
}

TEST_F(MasterHandshakeTest, ChannelSelectionAndRecordModes)
{
  Authenticate();
  Channel(Hq(), "wan2").Setenabled(false);
  EXPECT_EQ(Ask("MAXCRYPTOMODE 64")[0], "-ERROR No Channel selected");
  EXPECT_EQ(Ask("CHANNEL wan2")[0], "-ERROR This channel is not enabled");
  Hq().SetAutocreateChannels(false);
  EXPECT_EQ(Ask("CHANNEL wan9")[0], "-ERROR Channel does not exist");
  Hq().SetAutocreateChannels(true);
  // A name that could not be a channel's is never created.
  EXPECT_EQ(Ask("CHANNEL wan9;rm")[0], "-ERROR Channel does not exist");
  EXPECT_EQ(Ask("CHANNEL wan9")[0], "+OK New Channel created and selected");
  TTunnelChannel* Created = Hq().GetTunnelChannelList()->FindChannel("wan9");
  ASSERT_NE(Created, nullptr);
  EXPECT_TRUE(Created->Getenabled());
  EXPECT_EQ(Created->GetStatus(), csConnecting);
  EXPECT_EQ(Saves, 1);

  struct TCase
  {
    const char* Size;
    const char* Reply;
    uint8_t Mode;
  };
  const TCase Cases[] = {
      {"16", "Unsupported", rm64KB}, {"0", "0", rmUnencrypted},     {"abc", "Unsupported", rmUnencrypted},
      {"1024", "64", rm64KB},        {"-1", "Unsupported", rm64KB},
  };
  for (const TCase& C : Cases)
  {
    EXPECT_EQ(Value(std::string("MAXCRYPTOMODE ") + C.Size), C.Reply) << C.Size;
    EXPECT_EQ(Created->GetRecordMode(), C.Mode) << C.Size;
  }
  // Selecting another channel gives the first one back.
  EXPECT_EQ(Ask("CHANNEL wan1")[0], "+OK Channel selected");
  EXPECT_EQ(Created->GetStatus(), csDisconnected);
  Node.Socket()->Close();
  Finish();
  // The connection ended before DATA: the selected channel is free again.
  EXPECT_EQ(Channel(Hq(), "wan1").GetStatus(), csDisconnected);
  EXPECT_EQ(Clock.Sleeps.size(), 1u); // the disabled channel
}

TEST_F(MasterHandshakeTest, ConnectedChannelIsRefusedAfterWaiting)
{
  Authenticate();
  Channel(Hq(), "wan1").SetStatus(csConnected);
  EXPECT_EQ(Ask("CHANNEL wan1")[0], "-ERROR Channel already is connected");
  Node.Socket()->Close();
  Finish();
  // Ten polls for the channel to go, then the penalty.
  ASSERT_EQ(Clock.Sleeps.size(), 11u);
  EXPECT_GE(Clock.Sleeps.back(), 3000u);
  EXPECT_EQ(Channel(Hq(), "wan1").GetStatus(), csConnected);
}

TEST_F(MasterHandshakeTest, MTUAndFirmwareAfterAuthentication)
{
  Authenticate();
  struct TCase
  {
    const char* Argument;
    const char* Reply;
    int32_t TunnelMTU;
  };
  const TCase Cases[] = {
      {"1400", "1500", 1400},
      {"9000", "1500", 1500},
      {"511", "<-ERROR Invalid MTU requested>", 1500},
      {"65536", "<-ERROR Invalid MTU requested>", 1500},
      {"x", "<-ERROR Invalid MTU requested>", 1500},
  };
  for (const TCase& C : Cases)
  {
    EXPECT_EQ(Value(std::string("MTU ") + C.Argument), C.Reply) << C.Argument;
    EXPECT_EQ(Hq().GetMTU(), C.TunnelMTU) << C.Argument;
  }
  EXPECT_EQ(Ask("FIRMWARE")[0], "-ERROR No Firmwareversion transfered");
  Node.Socket()->Close();
  Finish();
}

TEST_F(MasterHandshakeTest, IdenticalSerialEndsTheConnectionAfterThePenalty)
{
  ASSERT_EQ(Ask("TUNNEL hq")[0], "+OK Tunnel chosen");
  EXPECT_EQ(Ask("SERIAL 1111")[0], "-ERROR Your serial is identical to mine");
  EXPECT_TRUE(Closed());
  Finish();
  ASSERT_EQ(Clock.Sleeps.size(), 1u);
  EXPECT_GE(Clock.Sleeps[0], 3000u);
}

TEST_F(MasterHandshakeTest, SecondNodeOfATunnelIsRefused)
{
  Hq().SetRemoteSerial("3333");
  Hq().SetConnectedChannels(1);
  ASSERT_EQ(Value("SERIAL 2222"), "1111");
  EXPECT_EQ(Ask("TUNNEL hq")[0],
            "-ERROR A channel of this tunnel is already connected to a different VPN Node");
  EXPECT_TRUE(Closed());
  Finish();
  EXPECT_EQ(Hq().GetRemoteSerial(), "3333");
}

TEST_F(MasterHandshakeTest, DisabledTunnelIsRefused)
{
  Hq().Setenabled(false);
  EXPECT_EQ(Ask("TUNNEL hq")[0], "-ERROR This VPN Tunnel is not enabled");
  EXPECT_TRUE(Closed());
  Finish();
}

TEST_F(MasterHandshakeTest, RemoteErrorsAndUnknownClients)
{
  EXPECT_EQ(Value("ERROR something broke"), "Noted error");
  EXPECT_EQ(Ask("CLIENT alice")[0], "-ERROR Client does not exist");
  EXPECT_EQ(Ask("CLIENTGETROUTES")[0], "-ERROR You are not authenticated");
  EXPECT_EQ(Ask("RESUME")[0], "-ERROR No authenticated session available, please re-authenticate");
  // A reported error gets no reply: the next reply is the next command's.
  Node.SendLine("-ERROR from the node", 5000);
  EXPECT_EQ(Value("BOOTID x"), "20261214110000@1111");
  Node.Socket()->Close();
  Finish();
  EXPECT_TRUE(Capture.Contains("[VPN-Init] 127.0.0.1: Remote router has reported an error: something broke"));
  EXPECT_TRUE(Capture.Contains("[VPN-Init] 127.0.0.1: Remote has reported an error: from the node"));
}

// VPN client accounts: the settings a client is given after its proof, and
// the address that a second channel of the same client keeps.
class ClientHandshakeTest : public MasterHandshakeTest
{
protected:
  ClientHandshakeTest()
  {
    TVPNClientSettingsLinks Links;
    Links.Environment.RouteTargets = &Targets;
    Clients = std::make_unique<TVPNClientSettings>(std::move(Links));
    Clients->Loaded();
    Clients->SetIPPool("10.10.0.0/29");
    auto* Alice = static_cast<TClientTunnel*>(Clients->GetAccounts()->AddNewItem("alice", true));
    Alice->Setpassword("secret");
    TVPNClientRoutingSettings& Routing = *Clients->GetClientRouting();
    Routing.GetRoutes()->Add("10.1.0.0/16");
    Routing.GetRoutes()->Add("172.16.0.0/12");
    Routing.SetPrimaryDNS("192.0.2.53");
    Routing.SetDefaultGateway(false);
    Environment.Clients = Clients.get();
  }
  ~ClientHandshakeTest() override { Environment.Clients = nullptr; }
  TClientTunnel& Alice() { return *Clients->FindClient("alice"); }

  std::unique_ptr<TVPNClientSettings> Clients;
};

TEST_F(ClientHandshakeTest, AnAuthenticatedClientGetsItsAddressRoutesAndDNS)
{
  ASSERT_EQ(Value("SERIAL laptop-1"), "1111");
  EXPECT_EQ(Ask("CLIENTASSIGNIP")[0], "-ERROR You are not authenticated");
  ASSERT_EQ(Ask("CLIENT alice")[0], "+OK Client chosen");
  const std::string Challenge = Value("CHALLENGE HMAC-SHA1");
  EXPECT_EQ(Ask("AUTHENTICATE " + HMACSHA1Hex(Challenge, "wrong"))[0], "-ERROR Wrong password");
  EXPECT_EQ(Alice().GetAssignedIPv4(), 0u);
  ASSERT_EQ(Ask("AUTHENTICATE " + HMACSHA1Hex(Challenge, "secret"))[0], "+OK You are now authenticated");
  EXPECT_EQ(Value("CLIENTASSIGNIP"), "10.10.0.2/29");
  EXPECT_EQ(Value("CLIENTASSIGNIP"), "10.10.0.2/29");
  EXPECT_EQ(Ask("CLIENTGETROUTES"),
            (std::vector<std::string>{"+OK 2 lines following", "10.1.0.0/16", "172.16.0.0/12"}));
  EXPECT_EQ(Value("CLIENTGETDEFAULTGATEWAY"), "False");
  EXPECT_EQ(Value("CLIENTGETALLOWOVERRIDE"), "False");
  EXPECT_EQ(Ask("CLIENTGETDNS"), (std::vector<std::string>{"+OK 1 lines following", "192.0.2.53"}));
  const std::vector<std::string> Classes = Ask("CLIENTGETQOSCLASSES");
  ASSERT_GE(Classes.size(), 2u);
  EXPECT_EQ(Classes[1], "<CONFIGURATION>");
  EXPECT_EQ(Clients->Pool().InUse(), 1);
  // A client that goes before data mode does not keep the address.
  Node.Socket()->Close();
  Finish();
  EXPECT_EQ(Alice().GetAssignedIP(), "");
  EXPECT_EQ(Clients->Pool().InUse(), 0);
  EXPECT_TRUE(Capture.Contains("[VPN-Init] Assigned IP address 10.10.0.2/29 to VPN Client alice"));
  EXPECT_TRUE(Capture.Contains("[VPN-Init] IP address 10.10.0.2/29 already assigned to VPN Client alice"));
  EXPECT_TRUE(Capture.Contains(
      "[VPN-Init] Returning IP address 10.10.0.2/29 of VPN Client alice as its handshake did not finish"));
}

TEST_F(ClientHandshakeTest, AClientInDataModeKeepsItsAddressUntilItsLastChannelGoes)
{
  ASSERT_EQ(Value("SERIAL laptop-1"), "1111");
  ASSERT_EQ(Ask("CLIENT alice")[0], "+OK Client chosen");
  const std::string Challenge = Value("CHALLENGE HMAC-SHA1");
  ASSERT_EQ(Ask("AUTHENTICATE " + HMACSHA1Hex(Challenge, "secret"))[0], "+OK You are now authenticated");
  EXPECT_EQ(Value("CLIENTASSIGNIP"), "10.10.0.2/29");
  // Client software names its channel; the account creates it, credited as
  // a channel without a configured bandwidth (no autotuning from a start
  // value), with the hybrid test should autotuning be switched on.
  EXPECT_EQ(Ask("CHANNEL laptop")[0], "+OK New Channel created and selected");
  TTunnelChannel* Laptop = Alice().GetTunnelChannelList()->FindChannel("laptop");
  ASSERT_NE(Laptop, nullptr);
  EXPECT_FALSE(Laptop->GetBandwidthAutotuning());
  EXPECT_EQ(Laptop->GetMaxBandwidthToWAN(), 0u);
  EXPECT_EQ(Laptop->GetFinetuning()->GetAutotuningAlgorithm(), atHybrid);
  EXPECT_EQ(Value("MAXCRYPTOMODE 64"), "64");
  EXPECT_EQ(Ask("DATA")[0], "+OK Switching to data mode");
  Finish();
  ASSERT_EQ(DataPlane.Count(), 1u);
  EXPECT_EQ(Alice().GetAssignedIP(), "10.10.0.2/29");
  EXPECT_EQ(Clients->Pool().InUse(), 1);
  Alice().SetConnected(true);
  Alice().SetConnected(false);
  EXPECT_EQ(Alice().GetAssignedIP(), "");
  EXPECT_EQ(Clients->Pool().InUse(), 0);
}

// The client program's side of the dialogue against the hub's.
TEST_F(ClientHandshakeTest, TheClientDialogueTakesTheGrantAndEntersDataMode)
{
  TVPNClientRequest Request;
  Request.Account = "alice";
  Request.Password = "secret";
  Request.Serial = "laptop-1";
  TVPNClientGrant Grant;
  EXPECT_EQ(RunVPNClientDialogue(Node, Request, Grant, 5000), "");
  EXPECT_EQ(Grant.Address, "10.10.0.2/29");
  EXPECT_EQ(Grant.Routes, (std::vector<std::string>{"10.1.0.0/16", "172.16.0.0/12"}));
  EXPECT_EQ(Grant.DNSServers, std::vector<std::string>{"192.0.2.53"});
  EXPECT_FALSE(Grant.DefaultGateway);
  Finish();
  EXPECT_EQ(DataPlane.Count(), 1u);
  EXPECT_EQ(Clients->Pool().InUse(), 1);
}

TEST_F(ClientHandshakeTest, TheClientDialogueReportsTheHubsRefusal)
{
  TVPNClientRequest Request;
  Request.Account = "alice";
  Request.Password = "wrong";
  Request.Serial = "laptop-1";
  TVPNClientGrant Grant;
  EXPECT_EQ(RunVPNClientDialogue(Node, Request, Grant, 5000), "AUTHENTICATE: -ERROR Wrong password");
  EXPECT_EQ(Grant.Address, "");
  Node.Socket()->Close();
  Finish();
  EXPECT_EQ(Clients->Pool().InUse(), 0);
}

TEST_F(ClientHandshakeTest, UnknownAndDisabledAccountsAreRefusedAfterThePenalty)
{
  Alice().Setenabled(false);
  ASSERT_EQ(Value("SERIAL laptop-1"), "1111");
  EXPECT_EQ(Ask("CLIENT bob")[0], "-ERROR Client does not exist");
  EXPECT_EQ(Ask("CHALLENGE HMAC-SHA1")[0], "-ERROR Tunnel name must be set first");
  EXPECT_EQ(Ask("CLIENT alice")[0], "-ERROR This VPN Client is not enabled");
  EXPECT_TRUE(Closed());
  Finish();
  EXPECT_EQ(Clock.Sleeps.size(), 2u);
  for (uint32_t Sleep : Clock.Sleeps)
    EXPECT_GE(Sleep, 3000u);
  EXPECT_EQ(Clients->Pool().InUse(), 0);
  EXPECT_TRUE(Capture.Contains(
      "[VPN-Init] 127.0.0.1: The VPN Client account alice is disabled in our configuration."));
}

// The serial a proof records on an account marks which node holds it; a
// connection that moves on to another account must not leave its mark, or
// the account's own client would be refused as another node.
TEST_F(ClientHandshakeTest, SwitchingAccountsLeavesTheFirstAccountsSerialAsItWas)
{
  auto* Bob = static_cast<TClientTunnel*>(Clients->GetAccounts()->AddNewItem("bob", true));
  Bob->Setpassword("other");
  for (const std::string Before : {"", "laptop-2"})
  {
    SCOPED_TRACE("serial before: '" + Before + "'");
    Alice().SetRemoteSerial(Before);
    ASSERT_EQ(Value("SERIAL laptop-1"), "1111");
    ASSERT_EQ(Ask("CLIENT alice")[0], "+OK Client chosen");
    const std::string Challenge = Value("CHALLENGE HMAC-SHA1");
    ASSERT_EQ(Ask("AUTHENTICATE " + HMACSHA1Hex(Challenge, "secret"))[0], "+OK You are now authenticated");
    EXPECT_EQ(Alice().GetRemoteSerial(), "laptop-1");
    ASSERT_EQ(Ask("CLIENT bob")[0], "+OK Client chosen");
    EXPECT_EQ(Alice().GetRemoteSerial(), Before);
    EXPECT_EQ(Bob->GetRemoteSerial(), "");
  }
  // Once the account carries a channel the serial is its node's and stays.
  ASSERT_EQ(Ask("CLIENT alice")[0], "+OK Client chosen");
  const std::string Challenge = Value("CHALLENGE HMAC-SHA1");
  ASSERT_EQ(Ask("AUTHENTICATE " + HMACSHA1Hex(Challenge, "secret"))[0], "+OK You are now authenticated");
  Alice().SetConnectedChannels(1);
  ASSERT_EQ(Ask("CLIENT bob")[0], "+OK Client chosen");
  EXPECT_EQ(Alice().GetRemoteSerial(), "laptop-1");
  Node.Socket()->Close();
  Finish();
}

// A second connection to the same hub, beside the fixture's.
struct TSecondConnection
{
  explicit TSecondConnection(const THandshakeEnvironment& Environment)
  {
    Node.SetSocket(std::move(Pair.Node));
    Hub = std::make_unique<TMasterChannelAuthThread>(Environment, "node2.test", "127.0.0.1", 0, 0x0100007fu,
                                                     -1);
    Hub->TakeOverSocket(std::move(Pair.Hub), "");
    Hub->Start();
  }
  ~TSecondConnection()
  {
    Node.Socket()->Close();
    Hub->WaitFor();
  }

  TOpenTLSPair Pair;
  TTestChat Node;
  std::unique_ptr<TMasterChannelAuthThread> Hub;
};

// A proof whose connection ends before data mode takes its serial back: the
// account is nobody's again, as before the proof.
TEST_F(ClientHandshakeTest, AProofThatEndsBeforeDataModeTakesItsSerialBack)
{
  ASSERT_EQ(Value("SERIAL laptop-1"), "1111");
  ASSERT_EQ(Ask("CLIENT alice")[0], "+OK Client chosen");
  const std::string Challenge = Value("CHALLENGE HMAC-SHA1");
  ASSERT_EQ(Ask("AUTHENTICATE " + HMACSHA1Hex(Challenge, "secret"))[0], "+OK You are now authenticated");
  EXPECT_EQ(Value("CLIENTASSIGNIP"), "10.10.0.2/29");
  EXPECT_EQ(Alice().GetRemoteSerial(), "laptop-1");
  Node.Socket()->Close();
  Finish();
  EXPECT_EQ(Alice().GetRemoteSerial(), "");
  EXPECT_EQ(Alice().GetRemoteModelIndex(), 0);
}

// Three connections live at once here, and each waits for its next command
// while the test talks to the others (a TLS pair is set up in between), so
// the fixture's 100 ms command wait would end one of them under load.
class PatientClientHandshakeTest : public ClientHandshakeTest
{
protected:
  PatientClientHandshakeTest() { Environment.ReadTimeoutMs = 10000; }
};

// Two connections of one client proved the password; the first moving on or
// ending leaves the account to the second, which goes on to data mode.
TEST_F(PatientClientHandshakeTest, AnotherConnectionsProofKeepsTheSerialWhenTheFirstGoes)
{
  auto* Bob = static_cast<TClientTunnel*>(Clients->GetAccounts()->AddNewItem("bob", true));
  Bob->Setpassword("other");
  const auto Prove = [](TTestChat& Peer, const std::string& Serial)
  {
    ASSERT_EQ(Value(Peer, "SERIAL " + Serial), "1111");
    ASSERT_EQ(Ask(Peer, "CLIENT alice")[0], "+OK Client chosen");
    const std::string Challenge = Value(Peer, "CHALLENGE HMAC-SHA1");
    ASSERT_EQ(Ask(Peer, "AUTHENTICATE " + HMACSHA1Hex(Challenge, "secret"))[0],
              "+OK You are now authenticated");
  };
  struct TCase
  {
    const char* Name;
    const char* SecondSerial;
    bool FirstEnds; // else it switches to bob
  };
  for (const TCase& Case : {TCase{"same client, first switches", "laptop-1", false},
                            TCase{"same client, first ends", "laptop-1", true},
                            TCase{"another client, first switches", "laptop-2", false},
                            TCase{"another client, first ends", "laptop-2", true}})
  {
    SCOPED_TRACE(Case.Name);
    Alice().SetRemoteSerial("");
    auto First = std::make_unique<TSecondConnection>(Environment);
    TSecondConnection Second(Environment);
    ASSERT_NO_FATAL_FAILURE(Prove(First->Node, "laptop-1"));
    ASSERT_NO_FATAL_FAILURE(Prove(Second.Node, Case.SecondSerial));
    if (Case.FirstEnds)
      First.reset();
    else
      ASSERT_EQ(Ask(First->Node, "CLIENT bob")[0], "+OK Client chosen");
    EXPECT_EQ(Alice().GetRemoteSerial(), Case.SecondSerial);
    // The channel is created by the first case's proof and chosen again later.
    EXPECT_EQ(Ask(Second.Node, "CHANNEL laptop")[0].rfind("+OK ", 0), 0u);
    EXPECT_EQ(Ask(Second.Node, "CHANNEL laptop")[0], "+OK Channel selected");
    First.reset();
  }
  // The second proof ends too: nobody holds the account, and no record of
  // a proof is left.
  EXPECT_EQ(Alice().GetRemoteSerial(), "");
  Node.Socket()->Close();
  Finish();
  EXPECT_EQ(TRemoteSerialClaimRegistry::Shared().TunnelCount(), 0u);
}

TEST_F(MasterHandshakeTest, HTTPRequestIsAnsweredForbiddenAndClosed)
{
  ASSERT_TRUE(Node.SendLine("GET / HTTP/1.1", 5000));
  EXPECT_EQ(Node.ReadLine(5000), "HTTP/1.0 403 Forbidden");
  EXPECT_EQ(Node.ReceiveLine(5000), "\r\n");
  EXPECT_TRUE(Closed());
  Finish();
  EXPECT_TRUE(Capture.Contains("127.0.0.1: Refusing real HTTP connect from a non-Router"));
}

TEST_F(MasterHandshakeTest, SilenceEndsWithTimeout)
{
  EXPECT_EQ(Node.ReadLine(5000), "-ERROR Timeout");
  Finish();
  EXPECT_FALSE(Hub->Succeeded());
  EXPECT_TRUE(Capture.Contains("[VPN-Init] 127.0.0.1: Connection dropped due to command timeout"));
}

class HandedOverHandshakeTest : public MasterHandshakeTest
{
protected:
  HandedOverHandshakeTest() { FirstLine = "VERSION 6"; }
};

TEST_F(HandedOverHandshakeTest, FirstLineFromHTTPSIsAnsweredFirst)
{
  EXPECT_EQ(Node.ReadLine(5000), "+OK Protocol version 6 chosen");
  EXPECT_EQ(Value("SERIAL 2222"), "1111");
  Node.Socket()->Close();
  Finish();
  EXPECT_EQ(Hub->ProtocolVersion(), 6);
}

TEST(HandshakeTextTest, Decimals)
{
  EXPECT_EQ(ChatDecimal("64", -1), 64);
  EXPECT_EQ(ChatDecimal("-3", 0), -3);
  EXPECT_EQ(ChatDecimal("", -1), -1);
  EXPECT_EQ(ChatDecimal("12x", -1), -1);
  EXPECT_EQ(ChatDecimal(" 12", -1), -1);
  EXPECT_EQ(ChatDecimal("99999999999", -1), -1);
}

TEST_F(MasterHandshakeTest, ChoosingATunnelAgainDropsTheChannelChosenUnderTheOldProof)
{
  AddTunnel("branch", {"lan"});
  auto& Branch = static_cast<TTunnel&>(*List->FindTunnel("branch"));
  Channel(Branch, "lan").Setenabled(true);
  Branch.Setpassword("secret2");
  Authenticate();
  ASSERT_EQ(Ask("CHANNEL wan1")[0], "+OK Channel selected");
  // A peer that knows both passwords must not carry hq's channel into the
  // other tunnel.
  ASSERT_EQ(Ask("TUNNEL branch")[0], "+OK Tunnel chosen");
  EXPECT_EQ(Channel(Hq(), "wan1").GetStatus(), csDisconnected);
  const std::string Challenge = Value("CHALLENGE HMAC-SHA1");
  ASSERT_EQ(Ask("AUTHENTICATE " + HMACSHA1Hex(Challenge, "secret2"))[0], "+OK You are now authenticated");
  EXPECT_EQ(Ask("DATA")[0], "-ERROR No Channel selected");
  Node.Socket()->Close();
  Finish();
  EXPECT_EQ(DataPlane.Count(), 0u);
}

TEST_F(MasterHandshakeTest, RefusalsThePeerReportsCountTowardsTheErrorLimit)
{
  for (int I = 0; I < 9; ++I)
    ASSERT_TRUE(Node.SendLine("-ERROR x", 5000));
  // The hub answers none of them; the tenth refusal ends the connection.
  EXPECT_EQ(Ask("NONSENSE")[0], "-ERROR Unknown command");
  EXPECT_EQ(Node.ReadLine(5000), "-ERROR TooManyErrors");
  EXPECT_TRUE(Closed());
  Finish();
}

TEST_F(MasterHandshakeTest, OverLongLineIsRefusedWithItsOwnReason)
{
  const std::string Flood(DefaultChatLineLimit + 10, 'A');
  auto Sent = std::async(std::launch::async, [&]
                         { return Node.Socket()->Send(Flood.data(), static_cast<int32_t>(Flood.size())); });
  EXPECT_EQ(Node.ReadLine(5000), "-ERROR Line too long");
  Sent.get();
  Finish();
  EXPECT_TRUE(Capture.Contains("[VPN-Init] 127.0.0.1: Connection dropped due to an over-long command line"));
  EXPECT_FALSE(Capture.Contains("command timeout"));
}

TEST_F(MasterHandshakeTest, ALineTrickledByteByByteEndsAtTheLinesTimeNotLater)
{
  // Six times the 100 ms reading time for the whole line; each byte comes
  // within that time, but the line does not.
  const std::string Line = "VERSION 6\r\n";
  for (char C : Line)
  {
    if (!Node.Socket() || Node.Socket()->Send(&C, 1) != 1)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    if (Hub->Finished())
      break;
  }
  EXPECT_EQ(Node.ReadLine(5000), "-ERROR Timeout");
  Finish();
  EXPECT_FALSE(Hub->Succeeded());
}

class BoundedHandshakeTest : public MasterHandshakeTest
{
protected:
  BoundedHandshakeTest()
  {
    Environment.ReadTimeoutMs = 2000;
    Environment.HandshakeDeadlineMs = 1500;
  }
};

class TrackedFailuresHandshakeTest : public MasterHandshakeTest
{
protected:
  TrackedFailuresHandshakeTest() { Environment.AuthFailures = &Failures; }
  TAuthFailureTracker Failures{&Clock};
};

TEST_F(BoundedHandshakeTest, AcceptedCommandsDoNotKeepTheConnectionPastTheDeadline)
{
  const auto Start = std::chrono::steady_clock::now();
  std::string Last;
  // BOOTID is answered at any time; a peer repeating it still has to finish.
  while (std::chrono::steady_clock::now() - Start < std::chrono::seconds(20))
  {
    const auto Reply = Ask("BOOTID x");
    if (Reply.empty() || Reply[0] != "+OK 1 line following")
    {
      Last = Reply.empty() ? "" : Reply[0];
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(Last, "-ERROR Timeout");
  Finish();
  EXPECT_TRUE(Capture.Contains("[VPN-Init] 127.0.0.1: Connection dropped as the handshake did not finish "
                               "within 1 s"));
}

TEST_F(TrackedFailuresHandshakeTest, WrongPasswordsOfOneAddressWaitLongerEachTime)
{
  // An earlier connection from the same address failed already.
  Failures.Failed(0x0100007fu);
  ASSERT_EQ(Value("SERIAL 2222"), "1111");
  ASSERT_EQ(Ask("TUNNEL hq")[0], "+OK Tunnel chosen");
  const std::string Challenge = Value("CHALLENGE HMAC-SHA1");
  EXPECT_EQ(Ask("AUTHENTICATE " + HMACSHA1Hex(Challenge, "wrong"))[0], "-ERROR Wrong password");
  EXPECT_EQ(Ask("AUTHENTICATE " + HMACSHA1Hex(Challenge, "secret"))[0], "+OK You are now authenticated");
  Node.Socket()->Close();
  Finish();
  EXPECT_EQ(Clock.Sleeps, (std::vector<uint32_t>{2000}));
  // The passed authentication forgets the address's failures.
  EXPECT_EQ(Failures.Failures(0x0100007fu), 0);
}

} // namespace

} // namespace corvalin::test
