// The record reader and the send queue of a channel socket in data mode, on
// a socket pair with fixed keys, byte by byte where it matters.
#include "tests/support/capturelog.h"
#include "tests/tunnels/channeltesting.h"
#include "tunnels/statickeyvpnsocket.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace corvalin::test
{

namespace
{

class RecordFramingTest : public ::testing::Test
{
protected:
  void Open(TTunnelRecordMode Mode)
  {
    int Pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, Pair), 0);
    uint8_t Keys[TStaticKeyVPNSocket::StaticKeyBlockSize];
    for (size_t I = 0; I < sizeof Keys; ++I)
      Keys[I] = static_cast<uint8_t>(I * 13 + 5);
    Sender = std::make_unique<TStaticKeyVPNSocket>(Pair[0], Keys, false);
    Receiver = std::make_unique<TStaticKeyVPNSocket>(Pair[1], Keys, true);
    Sender->SetTunnelMode(Mode);
    Receiver->SetTunnelMode(Mode);
    Receiver->SetNonBlocking();
  }

  // One record (or, unencrypted, the packets) of the given packets, as bytes.
  std::vector<uint8_t> Record(const std::vector<std::vector<uint8_t>>& Packets)
  {
    for (const auto& P : Packets)
      EXPECT_TRUE(Sender->QueuePacket(P.data(), static_cast<int32_t>(P.size()), 1));
    const uint8_t* Data = nullptr;
    int32_t Length = Sender->TakeSendData(Data);
    return std::vector<uint8_t>(Data, Data + Length);
  }

  void Write(const uint8_t* Data, size_t Length)
  {
    ASSERT_EQ(Sender->RawSend(Data, static_cast<int32_t>(Length)), static_cast<int32_t>(Length));
  }
  void Write(const std::vector<uint8_t>& Bytes) { Write(Bytes.data(), Bytes.size()); }

  // The next unit as bytes; empty when there is none.
  std::vector<uint8_t> Unit()
  {
    const uint8_t* Data = nullptr;
    int32_t Length = 0;
    if (!Receiver->ReadUnit(Data, Length))
      return {};
    return std::vector<uint8_t>(Data, Data + Length);
  }

  int Unread() const
  {
    int Count = 0;
    ioctl(Receiver->Handle(), FIONREAD, &Count);
    return Count;
  }

  std::unique_ptr<TStaticKeyVPNSocket> Sender;
  std::unique_ptr<TStaticKeyVPNSocket> Receiver;
};

std::vector<uint8_t> Join(const std::vector<std::vector<uint8_t>>& Parts)
{
  std::vector<uint8_t> All;
  for (const auto& P : Parts)
    All.insert(All.end(), P.begin(), P.end());
  return All;
}

TEST_F(RecordFramingTest, TwoRecordsInOneReadAndAPartialThirdReadExactly)
{
  Open(rm64KB);
  auto P1 = MakeTunnelPacket(1, 0, 100);
  auto P2 = MakeTunnelPacket(2, 0, 200);
  auto P3 = MakeTunnelPacket(3, 0, 300);
  auto P4 = MakeTunnelPacket(4, 0, 400);
  auto R1 = Record({P1});
  auto R2 = Record({P2});
  auto R3 = Record({P3});
  auto R4 = Record({P4});
  std::vector<uint8_t> First = Join({R1, R2});
  First.insert(First.end(), R3.begin(), R3.begin() + 10);
  Write(First);
  EXPECT_EQ(Unit(), P1);
  EXPECT_EQ(Unit(), P2);
  EXPECT_TRUE(Unit().empty());
  // The rest of the third record and all of the fourth arrive together; the
  // reader takes the third exactly to its end.
  Write(Join({std::vector<uint8_t>(R3.begin() + 10, R3.end()), R4}));
  EXPECT_EQ(Unit(), P3);
  EXPECT_EQ(Unread(), static_cast<int>(R4.size()));
  EXPECT_EQ(Unit(), P4);
  EXPECT_FALSE(Receiver->HasError());
}

TEST_F(RecordFramingTest, UnencryptedRunKeepsTheHalfPacket)
{
  Open(rmUnencrypted);
  auto P1 = MakeTunnelPacket(1, 0, 100);
  auto P2 = MakeTunnelPacket(2, 0, 200);
  auto P3 = MakeTunnelPacket(3, 0, 300);
  auto Bytes = Join({P1, P2, P3});
  Write(Bytes.data(), P1.size() + P2.size() + 150);
  EXPECT_EQ(Unit(), Join({P1, P2}));
  EXPECT_TRUE(Unit().empty());
  Write(Bytes.data() + P1.size() + P2.size() + 150, P3.size() - 150);
  EXPECT_EQ(Unit(), P3);
  EXPECT_FALSE(Receiver->HasError());
}

TEST_F(RecordFramingTest, TooFewBytesAreNeverAUnit)
{
  for (auto [Mode, Bytes] : {std::pair{rmUnencrypted, 3}, std::pair{rm16KB, 4}})
  {
    Open(Mode);
    auto R = Record({MakeTunnelPacket(1, 0, 64)});
    Write(R.data(), static_cast<size_t>(Bytes));
    EXPECT_TRUE(Unit().empty()) << TunnelRecordModeName(Mode);
    EXPECT_FALSE(Receiver->HasError());
    Write(R.data() + Bytes, R.size() - static_cast<size_t>(Bytes));
    EXPECT_EQ(Unit(), MakeTunnelPacket(1, 0, 64));
  }
}

TEST_F(RecordFramingTest, CorruptHeadersEndTheStream)
{
  struct TCase
  {
    TTunnelRecordMode Mode;
    std::vector<uint8_t> Bytes;
    const char* Why;
  };
  const std::vector<TCase> Cases = {
      {rm16KB, {0x16, 0x03, 0x02, 0x00, 0x30}, "handshake type"},
      {rm16KB, {0x15, 0x03, 0x02, 0x00, 0x30}, "alert type"},
      {rm16KB, {0x17, 0x02, 0x02, 0x00, 0x30}, "major version 2"},
      {rm16KB, {0x17, 0x03, 0x03, 0x00, 0x30}, "TLS 1.2 minor version"},
      {rm16KB, {0x17, 0x03, 0x00, 0x00, 0x30}, "minor version 0"},
      {rm16KB, {0x17, 0x03, 0x02, 0x3F, 0xFC}, "type 23 one byte above the record size"},
      {rm64KB, {0xDF, 0x03, 0x01, 0x00, 0x00}, "type 223 above the record size"},
      {rm64KB, {0xDF, 0x04, 0x00, 0x00, 0x30}, "type 223 with major version 4"},
      {rmUnencrypted, {0xFF, 0xFF, 0x00, 0xF0}, "packet longer than a record"},
  };
  for (const TCase& C : Cases)
  {
    Open(C.Mode);
    TCaptureLog Capture;
    Write(C.Bytes);
    EXPECT_TRUE(Unit().empty()) << C.Why;
    EXPECT_TRUE(Receiver->HasError()) << C.Why;
    EXPECT_TRUE(Capture.Contains("Channel stream refused")) << C.Why;
  }
}

TEST_F(RecordFramingTest, RecordsThatDoNotFitTheCipherEndTheStream)
{
  // Lengths: none, below one IV block plus a MAC block, not whole blocks.
  for (uint16_t Length : {0, 16, 32, 47, 49})
  {
    Open(rm64KB);
    std::vector<uint8_t> Bytes = {0x17, 0x03, 0x02, static_cast<uint8_t>(Length >> 8),
                                  static_cast<uint8_t>(Length)};
    Bytes.resize(5 + Length, 0xAB);
    Write(Bytes);
    EXPECT_TRUE(Unit().empty()) << Length;
    EXPECT_TRUE(Receiver->HasError()) << Length;
  }
}

TEST_F(RecordFramingTest, LargeRecordFormIsReadAndWrittenInTheMegabyteMode)
{
  Open(rm1MB);
  std::vector<std::vector<uint8_t>> Packets;
  for (uint32_t I = 0; I < 100; ++I)
    Packets.push_back(MakeTunnelPacket(I, 3, 1400));
  auto R = Record(Packets);
  ASSERT_EQ(R[0], 223);
  EXPECT_EQ((R[2] << 16 | R[3] << 8 | R[4]) + 5, static_cast<int>(R.size()));
  Receiver->SetBlocking();
  std::thread Writer([this, &R] { Write(R); });
  std::vector<uint8_t> Got;
  for (int I = 0; I < 1000 && Got.empty() && !Receiver->HasError(); ++I)
    Got = Unit();
  Writer.join();
  EXPECT_EQ(Got, Join(Packets));
}

TEST_F(RecordFramingTest, QueueChecksTaggedPacketsAndOverflow)
{
  Open(rm16KB);
  TCaptureLog Capture;
  auto P = MakeTunnelPacket(1, 0, 100);
  EXPECT_FALSE(Sender->QueuePacket(P.data(), 96, 7));
  EXPECT_TRUE(Capture.Contains("Internal Error - Code AB2332EF823231EC; Message: 7 96 96"));
  EXPECT_FALSE(Sender->HasError());
  EXPECT_EQ(Sender->Queued(), 0);
  // Tag 0 takes the bytes as they are.
  EXPECT_TRUE(Sender->QueuePacket(P.data(), 96, 0));
  // Beyond the send capacity the queue still takes what fits one record
  // that the receiver accepts, and no more.
  std::vector<uint8_t> Big(16384 - 64 - 96, 0);
  EXPECT_TRUE(Sender->QueuePacket(Big.data(), static_cast<int32_t>(Big.size()), 0));
  EXPECT_EQ(Sender->GetSendBufferFree(), 15360 - (16384 - 64));
  const uint8_t* Record = nullptr;
  std::vector<uint8_t> Copy;
  {
    int32_t Length = Sender->TakeSendData(Record);
    EXPECT_LE(Length, 16384);
    Copy.assign(Record, Record + Length);
  }
  Write(Copy);
  EXPECT_EQ(Unit().size(), 16384u - 64);
  EXPECT_FALSE(Receiver->HasError());
  EXPECT_TRUE(Sender->QueuePacket(Big.data(), static_cast<int32_t>(Big.size()), 0));
  EXPECT_TRUE(Sender->QueuePacket(P.data(), 96, 0));
  EXPECT_FALSE(Sender->QueuePacket(P.data(), 4, 0));
  EXPECT_TRUE(Sender->HasError());
}

TEST_F(RecordFramingTest, UnencryptedQueueTakesAWholeRecord)
{
  Open(rmUnencrypted);
  std::vector<uint8_t> Big(65536, 0);
  EXPECT_TRUE(Sender->QueuePacket(Big.data(), 65536, 0));
  EXPECT_FALSE(Sender->QueuePacket(Big.data(), 4, 0));
  EXPECT_TRUE(Sender->HasError());
}

// A reader that reports every ready event of a level-triggered poll: once a
// read of the kernel came back short, its queue was empty, and the socket
// waits for the next report instead of asking again only to hear "try
// again". Bytes given back to the socket are not the kernel's and are read
// at once; the end of the stream still turns into an error.
TEST_F(RecordFramingTest, AReaderOnReadyEventsAsksAnEmptiedKernelOnlyAfterTheNextEvent)
{
  Open(rm64KB);
  std::vector<std::vector<uint8_t>> P, R;
  for (uint32_t I = 1; I <= 4; ++I)
  {
    P.push_back(MakeTunnelPacket(I, 0, 100 * I));
    R.push_back(Record({P.back()}));
  }
  const auto &P1 = P[0], &P2 = P[1], &P3 = P[2], &P4 = P[3];
  const auto &R1 = R[0], &R2 = R[1], &R3 = R[2], &R4 = R[3];
  Receiver->InputReady();
  Write(R1);
  EXPECT_EQ(Unit(), P1);
  Write(R2);
  EXPECT_TRUE(Unit().empty()) << "the short read emptied the kernel's queue; no event since";
  EXPECT_EQ(Unread(), static_cast<int>(R2.size()));
  Receiver->InputReady();
  EXPECT_EQ(Unit(), P2);
  // A record whose rest arrives after a short read.
  Write(R3.data(), 10);
  Receiver->InputReady();
  EXPECT_TRUE(Unit().empty());
  Write(R3.data() + 10, R3.size() - 10);
  EXPECT_TRUE(Unit().empty());
  Receiver->InputReady();
  EXPECT_EQ(Unit(), P3);
  // Given-back bytes without an event.
  Receiver->Unread(R4.data(), static_cast<int32_t>(R4.size()));
  EXPECT_EQ(Unit(), P4);
  EXPECT_FALSE(Receiver->HasError());
  // The end of the stream is reported readable and then read to its error.
  Sender.reset();
  Receiver->InputReady();
  for (int I = 0; I < 3 && !Receiver->HasError(); ++I)
    EXPECT_TRUE(Unit().empty());
  EXPECT_TRUE(Receiver->HasError());
}

TEST_F(RecordFramingTest, EndOfStreamBecomesAnError)
{
  Open(rm64KB);
  Sender.reset();
  const uint8_t* Data = nullptr;
  int32_t Length = 0;
  for (int I = 0; I < 3; ++I)
    EXPECT_FALSE(Receiver->ReadUnit(Data, Length));
  EXPECT_TRUE(Receiver->HasError());
}

} // namespace

} // namespace corvalin::test
