// Two channel sockets over loopback: TLS handshake, a line each way in the
// session's own records, then data mode in every record mode with packets
// carried both ways and their contents checked.
#include "foundation/sslserverenvironment.h"
#include "tests/foundation/tlstestpeer.h"
#include "tests/support/capturelog.h"
#include "tests/tunnels/channeltesting.h"
#include "tunnels/recordprotection.h"
#include "tunnels/sbbsslvpnsocket.h"

#include <gtest/gtest.h>

#include <future>

namespace corvalin::test
{

namespace
{

// Takes whatever certificate the server shows, so these tests depend on the channel alone.
TSSLValidationCallback AcceptAnyPeer()
{
  return [](TElSSLEngine&, const TElX509Certificate&, bool& Validate) { Validate = true; };
}

class ChannelSocketTest : public ::testing::Test
{
protected:
  ChannelSocketTest()
  {
    LoadTLSDHParameters();
    Certificates.LoadInto(Storage, "server");
  }

  // Connects and runs the handshake on both sides.
  void Connect()
  {
    // The kernel finishes the connection from the listen queue, so connecting before accepting
    // works on one thread.
    int ClientDescriptor = ConnectLoopback(Listener.Port());
    int ServerDescriptor = Listener.Accept();
    ASSERT_GT(ServerDescriptor, 0);
    LimitBlocking(ServerDescriptor);
    Server = TSBBSSLVPNSocket::CreateServerSocket(ServerDescriptor, &Storage, nullptr, false);
    Client = TSBBSSLVPNSocket::CreateClientSocket(ClientDescriptor, nullptr, AcceptAnyPeer(), {}, nullptr);
    ASSERT_TRUE(Server && Client);
    // Neither side can finish the handshake without the other's messages, so the server runs on
    // its own thread while the client runs here.
    auto ServerSide = std::async(std::launch::async, [this] { return Server->OpenServerSession(); });
    bool ClientOpen = Client->OpenClientSession(false);
    ASSERT_TRUE(ServerSide.get());
    ASSERT_TRUE(ClientOpen);
  }

  // A command and its reply in the line chat, through the session's own records.
  void ExchangeLines()
  {
    // The chats take the sockets over, leaving Client and Server null until ReleaseSocket hands
    // them back below; callers go on using both afterwards.
    TTestChat Node(std::move(Client));
    TTestChat Hub(std::move(Server));
    ASSERT_TRUE(Node.SendLine("DATA 3", 5000));
    std::string Command = Hub.ReadLine(2000);
    EXPECT_EQ(GetChatCommand(Command), "DATA");
    EXPECT_EQ(GetChatArguments(Command), "3");
    Hub.SendOK("Data mode 3");
    EXPECT_EQ(Node.ReadLine(2000), "+OK Data mode 3");
    Client = Node.ReleaseSocket();
    Server = Hub.ReleaseSocket();
  }

  // Sets one mode on both ends before making them non-blocking. It belongs after the handshake and
  // the line chat, since the reads that follow poll for data and may find none yet.
  void EnterDataMode(TTunnelRecordMode Mode)
  {
    Server->SetTunnelMode(Mode);
    Client->SetTunnelMode(Mode);
    Server->SetNonBlocking();
    Client->SetNonBlocking();
  }

  // Declared ahead of the sockets and so destroyed after them: the server socket is given the
  // address of Storage.
  TTestCertificates Certificates;
  TElMemoryCertStorage Storage;
  TLoopbackListener Listener;
  std::unique_ptr<TSBBSSLVPNSocket> Server;
  std::unique_ptr<TSBBSSLVPNSocket> Client;
};

TEST_F(ChannelSocketTest, NodeSessionIsTLS11WithTheSingleSuite)
{
  Connect();
  EXPECT_EQ(Client->GetSSLConnectionInfoText(), "TLS 1.1 with ECDHE_RSA_AES256_SHA");
  EXPECT_EQ(Server->GetSSLConnectionInfoText(), "TLS 1.1 with ECDHE_RSA_AES256_SHA");
  EXPECT_EQ(Client->Mode(), rmDisabled);
}

class ChannelSocketModeTest : public ChannelSocketTest,
                              public ::testing::WithParamInterface<TTunnelRecordMode>
{
};

TEST_P(ChannelSocketModeTest, CarriesTenThousandPacketsEachWay)
{
  Connect();
  ExchangeLines();
  EnterDataMode(GetParam());
  EXPECT_EQ(Client->Encrypted(), GetParam() != rmUnencrypted);
  constexpr uint32_t Count = 10000;
  // Each pump counts what the other sends, so they have to run at the same time. The numbers 11
  // and 22 are swapped between the ends, the client's third argument being the server's fourth.
  auto ServerSide = std::async(std::launch::async, [this] { return PumpPackets(*Server, Count, 11, 22); });
  TPumpResult ClientResult = PumpPackets(*Client, Count, 22, 11);
  TPumpResult ServerResult = ServerSide.get();
  EXPECT_FALSE(ClientResult.Failed);
  EXPECT_FALSE(ServerResult.Failed);
  EXPECT_EQ(ClientResult.Received, Count);
  EXPECT_EQ(ServerResult.Received, Count);
  EXPECT_EQ(ClientResult.Mismatches + ServerResult.Mismatches, 0u);
  EXPECT_FALSE(Client->HasError());
  EXPECT_FALSE(Server->HasError());
}

INSTANTIATE_TEST_SUITE_P(Modes, ChannelSocketModeTest,
                         ::testing::Values(rmUnencrypted, rm16KB, rm64KB, rm1MB),
                         [](const auto& Info) { return "Mode" + std::to_string(Info.param); });

// 17 03 02 00 00 has no room for an IV, a MAC or padding.
TEST_F(ChannelSocketTest, EmptyRecordEndsTheChannelWithALogLine)
{
  Connect();
  EnterDataMode(rm64KB);
  TCaptureLog Capture;
  const uint8_t Record[] = {0x17, 0x03, 0x02, 0x00, 0x00};
  ASSERT_EQ(Server->RawSend(Record, sizeof Record), 5);
  const uint8_t* Data = nullptr;
  // Starts at -1 so that the 0 expected below proves that ReadUnit wrote it.
  int32_t Length = -1;
  bool Got = false;
  // The socket is non-blocking, so the record may not be there on the first read. 200 rounds of a
  // 10 ms poll bound the wait to about 2 s, and the loop ends early once the error is set.
  for (int I = 0; I < 200 && !Client->HasError(); ++I)
  {
    Got = Client->ReadUnit(Data, Length) || Got;
    pollfd P{Client->Handle(), POLLIN, 0};
    poll(&P, 1, 10);
  }
  EXPECT_FALSE(Got);
  EXPECT_EQ(Length, 0);
  EXPECT_TRUE(Client->HasError());
  EXPECT_TRUE(Capture.Contains("record length does not fit the cipher"));
}

TEST_F(ChannelSocketTest, TamperedRecordEndsTheChannelAndAlertsThePeer)
{
  Connect();
  EnterDataMode(rm64KB);
  TCaptureLog Capture;
  std::vector<uint8_t> Packet = MakeTunnelPacket(0, 1, 1400);
  ASSERT_TRUE(Server->QueuePacket(Packet.data(), 1400, 1));
  const uint8_t* Record = nullptr;
  int32_t Length = Server->TakeSendData(Record);
  ASSERT_GT(Length, 1400);
  std::vector<uint8_t> Tampered(Record, Record + Length);
  // Offset 100 leaves the 5-byte header intact, so type and length still fit. Behind the header
  // and the 16-byte IV it is byte 79 of the ciphertext, in block 4 counted from 0; one flipped bit
  // there garbles that block and flips a bit in the next, which the MAC check catches.
  Tampered[100] ^= 1;
  ASSERT_EQ(Server->RawSend(Tampered.data(), Length), Length);
  const uint8_t* Data = nullptr;
  int32_t Got = 0;
  for (int I = 0; I < 200 && !Client->HasError(); ++I)
  {
    EXPECT_FALSE(Client->ReadUnit(Data, Got));
    pollfd P{Client->Handle(), POLLIN, 0};
    poll(&P, 1, 10);
  }
  EXPECT_TRUE(Client->HasError());
  EXPECT_TRUE(Capture.Contains("record integrity check failed"));
  // The alert that went back is not a data record: the hub ends too.
  for (int I = 0; I < 200 && !Server->HasError(); ++I)
  {
    EXPECT_FALSE(Server->ReadUnit(Data, Got));
    pollfd P{Server->Handle(), POLLIN, 0};
    poll(&P, 1, 10);
  }
  EXPECT_TRUE(Server->HasError());
}

TEST_F(ChannelSocketTest, DataModeRecordsAreThoseOfTheSession)
{
  // A record made by hand is read by the library's own record layer, and one
  // made by the library is opened by hand: same keys, same sequence numbers.
  Connect();
  // Moves the sequence numbers on first, so the records handled below have to use the engine's
  // current numbers and not those right after the handshake.
  ExchangeLines();
  std::string Why;
  auto ClientSide = TRecordProtection::FromEngine(*Client->Engine(), Why);
  auto ServerSide = TRecordProtection::FromEngine(*Server->Engine(), Why);
  ASSERT_TRUE(ClientSide && ServerSide) << Why;
  const std::string Line = "hand-made record\r\n";
  // RecordLength is the whole size on the wire, header included. For the 18 characters here the
  // smallest fit is 5 header, 16 IV and 48 encrypted bytes (18 text, 20 MAC, 10 padding), 69 in
  // all.
  std::vector<uint8_t> Record(
      static_cast<size_t>(ClientSide->RecordLength(static_cast<int32_t>(Line.size()))));
  int32_t Length = ClientSide->Seal(RecordTypeApplicationData, reinterpret_cast<const uint8_t*>(Line.data()),
                                    static_cast<int32_t>(Line.size()), Record.data(),
                                    Client->Engine()->WriteSequenceNumber());
  ASSERT_EQ(Length, static_cast<int32_t>(Record.size()));
  ASSERT_EQ(Client->RawSend(Record.data(), Length), Length);
  EXPECT_EQ(ReadUntil(*Server, "\r\n"), Line);

  // Taken before the server's record is fetched: the MAC covers this number, and Open needs the
  // one that belongs to this record.
  uint64_t Sequence = Client->Engine()->ReadSequenceNumber();
  ASSERT_EQ(Server->Send("from the library", 16), 16);
  uint8_t Raw[256];
  ASSERT_EQ(Client->ReadExact(Raw, 5, 5000, true), 5);
  // The length is big-endian: 0x00 0x40 gives 64, the smallest body for 16 characters (16 IV, 16
  // text, 20 MAC, 12 padding). The limit of 250 keeps header and body, at most 254 bytes, inside
  // Raw.
  int32_t Body = (Raw[3] << 8) | Raw[4];
  ASSERT_LT(Body, 250);
  ASSERT_EQ(Client->ReadExact(Raw + 5, Body, 5000, true), Body);
  uint8_t* Plaintext = nullptr;
  int32_t PlaintextLength = 0;
  ASSERT_EQ(ClientSide->Open(Raw + 5, Body, Sequence, Plaintext, PlaintextLength), rrNone);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(Plaintext), static_cast<size_t>(PlaintextLength)),
            "from the library");
}

TEST_F(ChannelSocketTest, SettingModeZeroKeepsEngineMode)
{
  Connect();
  TCaptureLog Capture;
  Client->SetTunnelMode(rmDisabled);
  EXPECT_EQ(Client->Mode(), rmDisabled);
  EXPECT_TRUE(
      Capture.Contains("Internal Error - Code 912E232D823F12A2; Message: Tunnel mode can not be disabled"));
  // The chat still works, so the refused call left the engine's record layer in use.
  ExchangeLines();
}

TEST_F(ChannelSocketTest, ResetReadiesAReconnectInEngineMode)
{
  Connect();
  EnterDataMode(rm64KB);
  auto FirstPump = std::async(std::launch::async, [this] { return PumpPackets(*Server, 10, 1, 2); });
  EXPECT_EQ(PumpPackets(*Client, 10, 2, 1).Received, 10u);
  EXPECT_EQ(FirstPump.get().Received, 10u);
  std::vector<uint8_t> Packet = MakeTunnelPacket(0, 1, 100);
  // Left unsent on purpose: Reset has to drop a queued packet, or it could go out on the next
  // connection.
  ASSERT_TRUE(Client->QueuePacket(Packet.data(), 100, 1));
  Client->Reset();
  EXPECT_EQ(Client->Mode(), rmDisabled);
  EXPECT_EQ(Client->Queued(), 0);
  EXPECT_FALSE(Client->HasError());

  ASSERT_TRUE(Client->ConnectIPv4(htonl(INADDR_LOOPBACK), htons(Listener.Port())));
  int ServerDescriptor = Listener.Accept();
  ASSERT_GT(ServerDescriptor, 0);
  LimitBlocking(ServerDescriptor);
  LimitBlocking(Client->Handle());
  Server = TSBBSSLVPNSocket::CreateServerSocket(ServerDescriptor, &Storage, nullptr, false);
  auto ServerSide = std::async(std::launch::async, [this] { return Server->OpenServerSession(); });
  EXPECT_TRUE(Client->OpenClientSession(true));
  ASSERT_TRUE(ServerSide.get());
  ExchangeLines();
  // A different mode from the first round, so nothing set up for rm64KB can carry over unnoticed.
  EnterDataMode(rm16KB);
  auto ServerPump = std::async(std::launch::async, [this] { return PumpPackets(*Server, 100, 5, 6); });
  TPumpResult Result = PumpPackets(*Client, 100, 6, 5);
  EXPECT_EQ(Result.Received, 100u);
  EXPECT_EQ(ServerPump.get().Received, 100u);
}

TEST_F(ChannelSocketTest, BufferSizesFollowTheMode)
{
  Connect();
  struct TCase
  {
    TTunnelRecordMode Mode;
    int32_t Free;
    int32_t Receive;
    bool Full;
  };
  // The sizes follow the record size: room to send is 1024 bytes less, the receive buffer 256
  // more. For rm16KB, 16384 gives 15360 and 16640. An unencrypted channel has the figures of
  // rm64KB.
  for (const TCase& C : {TCase{rmUnencrypted, 64512, 65792, false}, TCase{rm16KB, 15360, 16640, false},
                         TCase{rm64KB, 64512, 65792, false}, TCase{rm1MB, 1047552, 1048832, false}})
  {
    Client->SetTunnelMode(C.Mode);
    EXPECT_EQ(Client->GetSendBufferFree(), C.Free) << TunnelRecordModeName(C.Mode);
    EXPECT_EQ(Client->GetReceiveBufferSize(), C.Receive);
    EXPECT_EQ(Client->SendBufferFull(), C.Full);
    const uint8_t* Data = nullptr;
    EXPECT_EQ(Client->TakeSendData(Data), 0);
  }
}

} // namespace

} // namespace corvalin::test
