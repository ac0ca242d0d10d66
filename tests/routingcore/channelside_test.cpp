#include "routingcore/channelside.h"

#include "foundation/ipaddress.h"
#include "tests/routingcore/channelsidefixture.h"
#include "tests/support/capturelog.h"
#include "tests/support/seededrandom.h"
#include "tunnels/channelfinetuning.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>

namespace corvalin
{
namespace
{

using test::Command;
using test::TunnelPacket;

std::vector<uint8_t> Join(const std::vector<std::vector<uint8_t>>& Parts)
{
  std::vector<uint8_t> All;
  for (const auto& P : Parts)
    All.insert(All.end(), P.begin(), P.end());
  return All;
}

bool HasLine(const test::TCaptureLog& Log, const std::string& Text)
{
  for (const auto& M : Log.Messages())
    if (M.find(Text) != std::string::npos)
      return true;
  return false;
}

// The lines about dropped channels.
std::vector<std::string> Dropping(const test::TCaptureLog& Log)
{
  std::vector<std::string> Out;
  for (const auto& M : Log.Messages())
    if (M.find("Dropping") != std::string::npos)
      Out.push_back(M);
  return Out;
}

// The commands in a stream of control packets, as code and arguments.
std::vector<std::vector<uint32_t>> Commands(const std::vector<uint8_t>& Stream)
{
  std::vector<std::vector<uint32_t>> Out;
  size_t P = 0;
  while (P + 8 <= Stream.size())
  {
    const uint32_t Payload = Stream[P] | (Stream[P + 1] << 8);
    std::vector<uint32_t> Words;
    for (size_t W = P + 4; W + 4 <= P + 4 + Payload && Words.size() < 4; W += 4)
      Words.push_back(Stream[W] | (Stream[W + 1] << 8) | (Stream[W + 2] << 16) |
                      (uint32_t(Stream[W + 3]) << 24));
    Out.push_back(Words);
    P += 4 + Payload;
  }
  return Out;
}

class ChannelSideTest : public ::testing::Test, public test::TChannelSideFixture
{
protected:
  bool Receive() { return Side->ReceiveChannelData(*Connection); }
  // Flushes after the idle millisecond has passed.
  bool Flush()
  {
    Clock.Advance(2);
    return Side->FlushChannel(*Connection);
  }
};

TEST_F(ChannelSideTest, ThreePacketsOfOneUnitAreHandledAndCounted)
{
  PeerWrite(Join({TunnelPacket(thFlowID, 100, 7), Command(ccPingRequest, {9}), TunnelPacket(0, 40)}));
  ASSERT_TRUE(Receive());
  ASSERT_EQ(Group.Slices.size(), 1u);
  EXPECT_EQ(Group.Slices[0], std::make_pair(7u, 100u));
  EXPECT_EQ(Connection->PingReplyQueue.Count(), 1);
  EXPECT_EQ(Connection->BytesReceivedThisTick, 100 + 8 + 40);
  EXPECT_EQ(Dsl.GetLastActivity(), 100u);
  // The control packet is counted from the tunnel to Control.
  ASSERT_EQ(Hooks.Traffic.size(), 1u);
  EXPECT_EQ(Hooks.Traffic[0].Source, 42);
  EXPECT_EQ(Hooks.Traffic[0].Destination, 2);
  EXPECT_EQ(Hooks.Traffic[0].Bytes, 8);
}

TEST_F(ChannelSideTest, ControlCommandsCountAsPacketsWithoutUserBytes)
{
  PeerWrite(Join({Command(ccPingRequest, {9}), Command(ccSpeedTestStarted), TunnelPacket(thFlowID, 100, 7)}));
  ASSERT_TRUE(Receive());
  Side->SendControlCommands(*Connection);
  Dsl.SetSpeedTestRunning(true);
  Connection->FillerBytesOwed = 3000;
  ASSERT_TRUE(Side->SendSpeedTestFiller(*Connection));
  // In: the two commands (the data slice is counted where it is delivered);
  // out: the ping reply and one filler packet.
  const TTrafficTotals Tunnel = Totals.Totals(42);
  EXPECT_EQ(Tunnel.InPackets, 2u);
  EXPECT_EQ(Tunnel.OutPackets, 2u);
  EXPECT_EQ(Tunnel.InBytes, 0u);
  EXPECT_EQ(Tunnel.OutBytes, 0u);
  const TTrafficTotals Control = Totals.Totals(2);
  EXPECT_EQ(Control.OutPackets, 2u);
  EXPECT_EQ(Control.InPackets, 2u);
  EXPECT_EQ(Control.InBytes + Control.OutBytes, 0u);
  // The hooks still see every command with its bytes.
  ASSERT_EQ(Hooks.Traffic.size(), 4u);
  EXPECT_EQ(Hooks.Traffic[2].Bytes, 12);
  EXPECT_EQ(Hooks.Traffic[3].Bytes, 1308);
}

TEST_F(ChannelSideTest, AHealthySocketWithoutDataIsFine)
{
  EXPECT_TRUE(Receive());
  EXPECT_EQ(Connection->BytesReceivedThisTick, 0);
}

TEST_F(ChannelSideTest, CorruptUnitsEndTheChannelWithTheirLine)
{
  struct TCase
  {
    std::vector<uint8_t> Tail;
    std::string Line;
  };
  // A ping reply that names a second packet's worth of bytes, a capacity
  // report missing two arguments, an acknowledgement without its count.
  std::vector<uint8_t> ShortReport = Command(ccCapacityReport, {1});
  std::vector<uint8_t> ShortAck = Command(ccFlowAcknowledgements);
  const TCase Cases[] = {
      {Command(ccPingReply, {1}), ""},
      {ShortReport, "Got corrupted data inside unencrypted VPN stream (4) 8 12"},
      {ShortAck, "Got corrupted data inside unencrypted VPN stream (4) 4 8"},
  };
  for (const TCase& C : Cases)
  {
    test::TChannelSideFixture F;
    test::TCaptureLog Log;
    std::vector<uint8_t> Unit = Join({TunnelPacket(thFlowID, 20, 3), C.Tail});
    if (C.Line.empty())
    {
      // Truncate the last packet: the unencrypted reader hands out whole
      // packets only, so the length field is raised instead.
      Unit[Unit.size() - 12] = 200;
      F.PeerWrite(Unit);
      F.PeerWrite(std::vector<uint8_t>(200, 0));
      // The reader waits for 200 bytes; the unit it gives has them.
      EXPECT_TRUE(F.Side->ReceiveChannelData(*F.Connection));
      continue;
    }
    F.PeerWrite(Unit);
    EXPECT_FALSE(F.Side->ReceiveChannelData(*F.Connection)) << C.Line;
    EXPECT_EQ(F.Group.Slices.size(), 1u) << "packets before the corrupt one are handled";
    EXPECT_TRUE(HasLine(Log, "Previous packet internal command")) << C.Line;
    EXPECT_TRUE(HasLine(Log, C.Line)) << C.Line;
  }
}

TEST_F(ChannelSideTest, APacketLongerThanItsRecordLogsTheLengths)
{
  // In a record mode a record's plaintext is the unit: a packet that claims
  // more than the record holds is caught by the split.
  test::TChannelSideFixture F(rm16KB);
  test::TCaptureLog Log;
  int Pair[2];
  // A second socket with the same keys writes the record.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, Pair), 0);
  uint8_t Keys[TStaticKeyVPNSocket::StaticKeyBlockSize] = {};
  TStaticKeyVPNSocket Writer(Pair[0], Keys, false);
  Writer.SetTunnelMode(rm16KB);
  std::vector<uint8_t> Good = TunnelPacket(thFlowID, 16, 5);
  std::vector<uint8_t> Bad = TunnelPacket(0, 12);
  Bad[0] = 40; // claims 40 payload bytes, holds 12
  const auto Send = [&](const std::vector<std::vector<uint8_t>>& Packets)
  {
    for (const auto& P : Packets)
      ASSERT_TRUE(Writer.QueuePacket(P.data(), int32_t(P.size()), 0));
    const uint8_t* Data = nullptr;
    const int32_t Length = Writer.TakeSendData(Data);
    ASSERT_GT(Length, 0);
    F.PeerWrite(std::vector<uint8_t>(Data, Data + Length));
  };
  Send({Good, Good});
  EXPECT_TRUE(F.Side->ReceiveChannelData(*F.Connection));
  EXPECT_EQ(F.Group.Slices.size(), 2u);
  Send({Good, Bad});
  close(Pair[1]);
  EXPECT_FALSE(F.Side->ReceiveChannelData(*F.Connection));
  EXPECT_EQ(F.Group.Slices.size(), 3u);
  EXPECT_EQ(Log.Messages(),
            std::vector<std::string>{"Got corrupted data inside unencrypted VPN stream (3) 40 4 40"})
      << "a unit of 24 + 16 bytes";
}

// Records that reach the socket together arrive in one read of the kernel,
// and the kernel reports nothing readable for the ones left in the socket's
// buffer: each must be handed on at once, not when the next bytes come in
// (a probe in the second record was answered up to 100 ms late). A read
// takes at most UnitsPerRead records; the rest wait in the socket, which
// says so, and the next pass takes them without a ready event.
TEST_F(ChannelSideTest, EveryRecordOfOneReadIsHandledWithoutWaitingForTheWire)
{
  struct TCase
  {
    const char* Name;
    TTunnelRecordMode Mode;
    int32_t Records;
  };
  const TCase Cases[] = {
      {"two records", rm64KB, 2},
      {"two records of 16 KiB mode", rm16KB, 2},
      {"more records than one read takes", rm64KB, TChannelSide::UnitsPerRead + 4},
  };
  for (const TCase& C : Cases)
  {
    SCOPED_TRACE(C.Name);
    test::TChannelSideFixture F(C.Mode);
    int Pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, Pair), 0);
    uint8_t Keys[TStaticKeyVPNSocket::StaticKeyBlockSize] = {};
    TStaticKeyVPNSocket Writer(Pair[0], Keys, false);
    Writer.SetTunnelMode(C.Mode);
    // One probe per record, all of them written to the wire at once.
    std::vector<uint8_t> Burst;
    for (int32_t I = 0; I < C.Records; ++I)
    {
      const std::vector<uint8_t> Probe = Command(ccPingRequest, {uint32_t(I)});
      ASSERT_TRUE(Writer.QueuePacket(Probe.data(), int32_t(Probe.size()), 0));
      const uint8_t* Data = nullptr;
      const int32_t Length = Writer.TakeSendData(Data);
      ASSERT_GT(Length, 0);
      Burst.insert(Burst.end(), Data, Data + Length);
    }
    F.PeerWrite(Burst);
    const int64_t Start = F.Clock.Milliseconds();
    // The one read a ready event makes.
    ASSERT_TRUE(F.Side->ReceiveChannelData(*F.Connection));
    const int32_t FirstRead = std::min(C.Records, TChannelSide::UnitsPerRead);
    EXPECT_EQ(F.Connection->PingReplyQueue.Count(), FirstRead);
    EXPECT_EQ(F.Connection->Socket()->HasBufferedInput(), C.Records > FirstRead);
    // The loop's next pass, with nothing new on the wire.
    EXPECT_FALSE(F.Side->ReceiveBufferedInput());
    EXPECT_EQ(F.Connection->PingReplyQueue.Count(), C.Records);
    EXPECT_FALSE(F.Connection->Socket()->HasBufferedInput());
    // Every probe is answered in the flush that follows, no later.
    F.Clock.Advance(2);
    ASSERT_TRUE(F.Side->FlushChannel(*F.Connection));
    EXPECT_EQ(F.Connection->PingReplyQueue.Count(), 0);
    EXPECT_EQ(F.Clock.Milliseconds() - Start, 2) << "the burst waited for nothing but the flush";
    close(Pair[1]);
  }
}

// The loop's epoll is level-triggered: a channel whose last read of the
// kernel came back short is read from the kernel again only at its next
// ready event, while the units its socket holds are handed on at once.
TEST_F(ChannelSideTest, AnEmptiedKernelQueueIsReadAgainOnlyAtTheNextReadyEvent)
{
  test::TChannelSideFixture F(rm64KB);
  int Pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, Pair), 0);
  uint8_t Keys[TStaticKeyVPNSocket::StaticKeyBlockSize] = {};
  TStaticKeyVPNSocket Writer(Pair[0], Keys, false);
  Writer.SetTunnelMode(rm64KB);
  const auto Records = [&](uint32_t First, int32_t Count)
  {
    std::vector<uint8_t> Burst;
    for (int32_t I = 0; I < Count; ++I)
    {
      const std::vector<uint8_t> Probe = Command(ccPingRequest, {First + uint32_t(I)});
      EXPECT_TRUE(Writer.QueuePacket(Probe.data(), int32_t(Probe.size()), 0));
      const uint8_t* Data = nullptr;
      const int32_t Length = Writer.TakeSendData(Data);
      Burst.insert(Burst.end(), Data, Data + Length);
    }
    return Burst;
  };
  const int32_t Held = 4;
  F.PeerWrite(Records(0, TChannelSide::UnitsPerRead + Held));
  ASSERT_TRUE(F.Side->ReceiveChannelData(*F.Connection));
  EXPECT_EQ(F.Connection->PingReplyQueue.Count(), TChannelSide::UnitsPerRead);
  // A record that reached the kernel after that read: the pass hands on the
  // held units and leaves the new one to the kernel's report.
  F.PeerWrite(Records(100, 1));
  EXPECT_FALSE(F.Side->ReceiveBufferedInput());
  EXPECT_EQ(F.Connection->PingReplyQueue.Count(), TChannelSide::UnitsPerRead + Held);
  ASSERT_TRUE(F.Side->ReceiveChannelData(*F.Connection));
  EXPECT_EQ(F.Connection->PingReplyQueue.Count(), TChannelSide::UnitsPerRead + Held + 1);
  close(Pair[1]);
}

TEST_F(ChannelSideTest, FlushKeepsWhatTheKernelRefuses)
{
  struct TCase
  {
    const char* Name;
    ssize_t Answer;
    bool Result;
    int32_t Pending;
    int32_t Flushes;
    int32_t Sent;
    const char* Line;
  };
  const TCase Cases[] = {
      {"EAGAIN keeps the whole unit", -EAGAIN, true, 5000, 1, 0, nullptr},
      {"partial write keeps the rest", 1000, true, 4000, 1, 1000, nullptr},
      {"all written", 5000, true, 0, 0, 5000, nullptr},
      {"EPIPE ends the channel silently", -EPIPE, false, 0, 0, 0, nullptr},
      {"ECONNRESET ends the channel", -ECONNRESET, false, 0, 0, 0, nullptr},
      {"EIO is only reported", -EIO, true, 0, 0, 0, "Channel dsl has signalled spurious error 5"},
  };
  for (const TCase& C : Cases)
  {
    test::TChannelSideFixture F;
    test::TCaptureLog Log;
    const std::vector<uint8_t> P = TunnelPacket(0, 4996);
    ASSERT_TRUE(F.Connection->WriteTunnelPacket(P.data(), 5000, 1));
    F.Script = {C.Answer};
    F.Clock.Advance(2);
    EXPECT_EQ(F.Side->FlushChannel(*F.Connection), C.Result) << C.Name;
    EXPECT_EQ(F.Connection->PendingLength, C.Pending) << C.Name;
    EXPECT_EQ(F.Connection->PendingOffset, 0) << C.Name;
    EXPECT_EQ(F.Connection->FlushesThisTick, C.Flushes) << C.Name;
    EXPECT_EQ(F.Connection->BytesSentThisTick, C.Sent) << C.Name;
    if (C.Line != nullptr)
    {
      EXPECT_TRUE(HasLine(Log, C.Line)) << C.Name;
    }
    else
      EXPECT_TRUE(Log.Messages().empty()) << C.Name;
    // What stayed pending goes first in the next flush, then the new output.
    if (C.Pending > 0)
    {
      std::vector<uint8_t> Wire = F.PeerRead();
      const std::vector<uint8_t> Next = TunnelPacket(0, 96);
      ASSERT_TRUE(F.Connection->WriteTunnelPacket(Next.data(), 100, 1));
      F.Clock.Advance(2);
      EXPECT_TRUE(F.Side->FlushChannel(*F.Connection));
      EXPECT_EQ(F.Connection->PendingLength, 0) << C.Name;
      const std::vector<uint8_t> Rest = F.PeerRead();
      Wire.insert(Wire.end(), Rest.begin(), Rest.end());
      EXPECT_EQ(Wire, Join({P, Next})) << C.Name;
    }
  }
}

TEST_F(ChannelSideTest, AFlushWithinAMillisecondDoesNothingUnlessSomethingPresses)
{
  const std::vector<uint8_t> P = TunnelPacket(0, 96);
  ASSERT_TRUE(Connection->WriteTunnelPacket(P.data(), 100, 1));
  ASSERT_TRUE(Flush());
  EXPECT_EQ(PeerRead().size(), 100u);
  ASSERT_TRUE(Connection->WriteTunnelPacket(P.data(), 100, 1));
  Clock.Advance(1);
  EXPECT_TRUE(Side->FlushChannel(*Connection));
  EXPECT_TRUE(PeerRead().empty()) << "not yet 2 ms since the last flush";
  Clock.Advance(1);
  EXPECT_TRUE(Side->FlushChannel(*Connection));
  EXPECT_EQ(PeerRead().size(), 100u);
}

TEST_F(ChannelSideTest, AFastChannelGathersRecordsIntoOneWrite)
{
  for (int I = 0; I < 60; ++I)
    Dsl.SetCurrentBandwidthToWAN(200000);
  ASSERT_GT(Dsl.GetSmoothedBandwidthToWAN(), 100000);
  Script = {100000, 100000}; // records every write
  ASSERT_TRUE(Flush());      // timer reset
  Sends.clear();
  Script = {100000, 100000};
  // A full send buffer within the millisecond: the output is gathered.
  LeaveSendRoom(1000);
  ASSERT_TRUE(Connection->Socket()->SendBufferFull());
  const int32_t First = Connection->Socket()->Queued();
  EXPECT_TRUE(Side->FlushChannel(*Connection));
  EXPECT_TRUE(Sends.empty());
  EXPECT_EQ(Connection->CoalescedLength, First);
  // The next flush after the millisecond adds the new output and writes all.
  const std::vector<uint8_t> P = TunnelPacket(0, 296);
  ASSERT_TRUE(Connection->WriteTunnelPacket(P.data(), 300, 1));
  EXPECT_TRUE(Flush());
  ASSERT_EQ(Sends.size(), 1u);
  EXPECT_EQ(Sends[0].size(), size_t(First + 300));
  EXPECT_EQ(Connection->CoalescedLength, 0);
}

// The egress flushes a channel whose record counts as full after each packet
// it writes. A 16 KB record holds less than the largest packet; had that been
// the measure of full, the record would count as full even empty, and every
// packet would leave in a record of its own (and the speed-test filler would
// write one packet a pass).
TEST_F(ChannelSideTest, SmallPacketsShareARecordInEveryRecordMode)
{
  for (const TTunnelRecordMode Mode : {rm16KB, rm64KB})
  {
    SCOPED_TRACE(TunnelRecordModeName(Mode));
    test::TChannelSideFixture F(Mode);
    test::TPeerUnits Peer(F.Peer, Mode);
    std::vector<int32_t> Units;
    auto Drain = [&]
    { EXPECT_TRUE(Peer.Drain([&](const uint8_t*, int32_t Length) { Units.push_back(Length); })); };
    F.Clock.Advance(2);
    ASSERT_TRUE(F.Side->FlushChannel(*F.Connection)); // the flush timer starts

    const std::vector<uint8_t> P = TunnelPacket(0, 196);
    for (int I = 0; I < 10; ++I)
    {
      ASSERT_TRUE(F.Connection->WriteTunnelPacket(P.data(), 200, 1));
      EXPECT_FALSE(F.Connection->Socket()->SendBufferFull());
      ASSERT_TRUE(F.Side->FlushFullChannel(*F.Connection));
    }
    Drain();
    EXPECT_TRUE(Units.empty()) << "sealed before the flush interval";
    F.Clock.Advance(2);
    ASSERT_TRUE(F.Side->FlushChannel(*F.Connection));
    Drain();
    EXPECT_EQ(Units, std::vector<int32_t>{2000});

    // A record that fills is sealed at once, and its receiver takes it.
    Units.clear();
    int32_t Queued = 0;
    while (!F.Connection->Socket()->SendBufferFull())
    {
      ASSERT_TRUE(F.Connection->WriteTunnelPacket(P.data(), 200, 1));
      Queued += 200;
    }
    ASSERT_TRUE(F.Side->FlushFullChannel(*F.Connection));
    Drain();
    EXPECT_EQ(Units, std::vector<int32_t>{Queued});
  }
}

TEST_F(ChannelSideTest, GatheredOutputLeavesWithinTwoMillisecondsOfTheLastWrite)
{
  for (int I = 0; I < 60; ++I)
    Dsl.SetCurrentBandwidthToWAN(200000);
  Script = {100000, 100000};
  ASSERT_TRUE(Flush());
  Sends.clear();
  Script = {1000000, 1000000};
  // A steady stream: a full send buffer at every millisecond's flush.
  int32_t Gathered = 0;
  for (int Ms = 1; Ms <= 2; ++Ms)
  {
    LeaveSendRoom(1000);
    Gathered += Connection->Socket()->Queued();
    Clock.Advance(1);
    EXPECT_TRUE(Side->FlushChannel(*Connection));
  }
  ASSERT_EQ(Sends.size(), 1u) << "held until the gathering buffer fills";
  EXPECT_EQ(Sends[0].size(), size_t(Gathered));
  EXPECT_EQ(Connection->CoalescedLength, 0);
}

// Gathered output that the kernel takes only part of stays pending where it
// was gathered, and the records sealed straight into the gathering buffer
// reach the peer whole and in order, through two rounds so that both buffers
// serve each role.
TEST_F(ChannelSideTest, GatheredOutputTheKernelPartlyTakesLeavesWholeAndInOrder)
{
  for (const TTunnelRecordMode Mode : {rmUnencrypted, rm64KB})
  {
    const char* Name = Mode == rmUnencrypted ? "unencrypted" : "64 KB records";
    test::TChannelSideFixture F(Mode);
    for (int I = 0; I < 60; ++I)
      F.Dsl.SetCurrentBandwidthToWAN(200000);
    // The peer reads units as they come, so the socket pair never fills.
    test::TPeerUnits Peer(F.Peer, Mode);
    std::vector<uint8_t> Stream;
    auto Drain = [&]
    {
      EXPECT_TRUE(Peer.Drain([&](const uint8_t* Data, int32_t Length)
                             { Stream.insert(Stream.end(), Data, Data + Length); }))
          << Name;
    };
    std::vector<std::vector<uint8_t>> Queued;
    uint8_t Seed = 0;
    auto Queue = [&](uint32_t Size)
    {
      std::vector<uint8_t> P = TunnelPacket(0, Size - 4);
      for (size_t I = 4; I < P.size(); ++I)
        P[I] = uint8_t(Seed + I * 7);
      ++Seed;
      ASSERT_TRUE(F.Connection->WriteTunnelPacket(P.data(), Size, 1)) << Name;
      Queued.push_back(std::move(P));
    };
    F.Script = {100000};
    Queue(1000);
    F.Clock.Advance(2);
    ASSERT_TRUE(F.Side->FlushChannel(*F.Connection)) << Name;
    for (int Round = 0; Round < 2; ++Round)
    {
      // Full records within the millisecond are gathered, not written.
      for (int Record = 0; Record < 3; ++Record)
      {
        while (!F.Connection->Socket()->SendBufferFull())
          Queue(3000);
        const size_t Sends = F.Sends.size();
        EXPECT_TRUE(F.Side->FlushChannel(*F.Connection)) << Name;
        EXPECT_EQ(F.Sends.size(), Sends) << Name;
      }
      const int32_t Gathered = F.Connection->CoalescedLength;
      ASSERT_GT(Gathered, 3 * 30000) << Name;
      Queue(300);
      F.Script = {2500};
      F.Clock.Advance(2);
      ASSERT_TRUE(F.Side->FlushChannel(*F.Connection)) << Name;
      ASSERT_FALSE(F.Sends.empty()) << Name;
      EXPECT_GT(F.Sends.back().size(), size_t(Gathered)) << Name << ": one write of all";
      EXPECT_EQ(F.Connection->PendingOffset, 2500) << Name;
      EXPECT_EQ(F.Connection->PendingLength, int32_t(F.Sends.back().size())) << Name;
      EXPECT_EQ(F.Connection->CoalescedLength, 0) << Name;
      EXPECT_EQ(F.Connection->FlushesThisTick, Round + 1) << Name;
      // The rest leaves first, then what came after it.
      Queue(500);
      F.Clock.Advance(2);
      ASSERT_TRUE(F.Side->FlushChannel(*F.Connection)) << Name;
      EXPECT_EQ(F.Connection->PendingLength, 0) << Name;
      EXPECT_EQ(F.Connection->Socket()->Queued(), 0) << Name;
      Drain();
    }
    const std::vector<uint8_t> All = Join(Queued);
    EXPECT_TRUE(Stream == All) << Name << ": " << Stream.size() << " bytes of " << All.size();
  }
}

TEST_F(ChannelSideTest, TheMegabyteModeNeverGathers)
{
  test::TChannelSideFixture F(rm1MB);
  for (int I = 0; I < 60; ++I)
    F.Dsl.SetCurrentBandwidthToWAN(200000);
  const std::vector<uint8_t> P = TunnelPacket(0, 996);
  ASSERT_TRUE(F.Connection->WriteTunnelPacket(P.data(), 1000, 1));
  F.Clock.Advance(2);
  ASSERT_TRUE(F.Side->FlushChannel(*F.Connection));
  F.LeaveSendRoom(1000);
  EXPECT_TRUE(F.Side->FlushChannel(*F.Connection));
  EXPECT_EQ(F.Connection->CoalescedLength, 0);
  EXPECT_EQ(F.Connection->Socket()->Queued(), 0) << "written at once";
}

TEST_F(ChannelSideTest, CommandsFollowTheFlushInTheirOrder)
{
  Connection->PingReplyQueue.Push(3);
  Connection->PingReplyQueue.Push(4);
  Connection->PendingCommand = ccPingTestStarted;
  Connection->ProbeID = 17;
  Connection->ProbePending = true;
  Connection->ReportedCapacityToWAN = 5000;
  Connection->ReportedCapacityFromWAN = 20000;
  Connection->CapacityReportPending = true;
  Dsl.SetMaxBandwidthToWAN(4500);
  ASSERT_TRUE(Flush());
  ASSERT_TRUE(Flush());
  const auto Got = Commands(PeerRead());
  const std::vector<std::vector<uint32_t>> Expected = {
      {2, 3}, {2, 4}, {20}, {1, 17}, {31, 5000, 20000, 4500}};
  EXPECT_EQ(Got, Expected);
  EXPECT_EQ(Connection->ProbeSendTimes[17], uint16_t(Clock.Milliseconds() - 2));
  EXPECT_EQ(Connection->PendingCommand, 0);
  EXPECT_FALSE(Connection->ProbePending);
  EXPECT_FALSE(Connection->CapacityReportPending);
}

TEST_F(ChannelSideTest, SendRoomDecidesWhichCommandsGo)
{
  struct TCase
  {
    int32_t Room;
    size_t Replies;
    bool Others;
  };
  // Two replies need 24 bytes; the rest needs 52 after them.
  const TCase Cases[] = {{11, 0, false}, {12, 1, false}, {75, 2, false}, {76, 2, true}, {52, 2, false}};
  for (const TCase& C : Cases)
  {
    test::TChannelSideFixture F;
    F.LeaveSendRoom(C.Room);
    F.Connection->PingReplyQueue.Push(1);
    F.Connection->PingReplyQueue.Push(2);
    F.Connection->PendingCommand = ccSpeedTestEnded;
    F.Connection->ProbePending = true;
    const int32_t Before = F.Connection->Socket()->Queued();
    F.Side->SendControlCommands(*F.Connection);
    const int32_t Added = F.Connection->Socket()->Queued() - Before;
    EXPECT_EQ(Added, int32_t(C.Replies * 12 + (C.Others ? 20 : 0))) << C.Room;
    EXPECT_EQ(F.Connection->PingReplyQueue.Count(), int32_t(2 - C.Replies)) << C.Room;
    EXPECT_EQ(F.Connection->ProbePending, !C.Others) << C.Room;
  }
}

TEST_F(ChannelSideTest, PingRepliesMeasureTheRoundTrip)
{
  struct TCase
  {
    int64_t After;
    uint32_t Latency;
  };
  // 70 s wraps the 16-bit stamp (70000 - 65536); more than 32767 ms reads
  // negative and is not taken.
  const TCase Cases[] = {{37, 37}, {0, 0}, {32767, 32767}, {40000, 0}, {70000, 4464}};
  for (const TCase& C : Cases)
  {
    test::TChannelSideFixture F;
    F.Connection->ProbeID = 200;
    F.Connection->ProbePending = true;
    F.Side->SendControlCommands(*F.Connection);
    F.Clock.Advance(C.After);
    F.PeerWrite(Command(ccPingReply, {200}));
    ASSERT_TRUE(F.Side->ReceiveChannelData(*F.Connection));
    EXPECT_EQ(F.Connection->AnsweredProbeID, 200u);
    EXPECT_EQ(F.Dsl.GetLatency(), C.Latency) << C.After;
  }
}

// A starved routing core reads a probe's answer late, and its own lateness
// is no latency of the channel's: the sample keeps the whole round trip, the
// figure the latency shutdown reads leaves out the loop's lag during the
// probe's flight (and only that).
TEST_F(ChannelSideTest, TheRoutingCoresOwnLagInARoundTripIsNotTheChannels)
{
  struct TCase
  {
    const char* Name;
    int64_t StallBeforeSend; // ms without a tick, then a tick, before the probe goes
    int64_t OnTimeTicks;     // ticks of 100 ms in the probe's flight
    int64_t Stall;           // then ms without a tick
    bool TickAfterStall;
    int64_t After; // then ms until the answer is read
    uint32_t Latency, ChannelLatency;
  };
  const TCase Cases[] = {
      {"a loop on time", 0, 3, 0, false, 20, 320, 320},
      {"a stall before the send is not the probe's", 2000, 0, 0, false, 50, 50, 50},
      {"the loop stalls while the probe is out", 0, 0, 1600, false, 0, 1600, 100},
      {"the stall ended with a late tick", 0, 1, 1600, true, 30, 1730, 230},
  };
  for (const TCase& C : Cases)
  {
    test::TChannelSideFixture F;
    if (C.StallBeforeSend > 0)
    {
      F.Clock.Advance(C.StallBeforeSend);
      F.Lag.TickRan(F.Clock.Milliseconds());
    }
    F.Connection->ProbeID = 200;
    F.Connection->ProbePending = true;
    F.Side->SendControlCommands(*F.Connection);
    for (int64_t I = 0; I < C.OnTimeTicks; ++I)
    {
      F.Clock.Advance(100);
      F.Lag.TickRan(F.Clock.Milliseconds());
    }
    F.Clock.Advance(C.Stall);
    if (C.TickAfterStall)
      F.Lag.TickRan(F.Clock.Milliseconds());
    F.Clock.Advance(C.After);
    F.PeerWrite(Command(ccPingReply, {200}));
    ASSERT_TRUE(F.Side->ReceiveChannelData(*F.Connection));
    EXPECT_EQ(F.Dsl.GetLatency(), C.Latency) << C.Name;
    EXPECT_EQ(F.Dsl.GetChannelLatency(), C.ChannelLatency) << C.Name;
  }
}

// The same for a probe still unanswered when the loop comes back.
TEST_F(ChannelSideTest, ALateProbeFoundByAStalledLoopKeepsTheLoopsLagOut)
{
  test::TChannelSideFixture F;
  F.Dsl.SetLatency(20);
  F.Connection->ProbeID = 9;
  F.Connection->AnsweredProbeID = 8;
  F.Connection->ProbePending = true;
  F.Side->SendControlCommands(*F.Connection);
  F.Clock.Advance(3000);
  F.Side->CheckProbeTimeout(*F.Connection);
  EXPECT_EQ(F.Dsl.GetLatency(), 3000u);
  EXPECT_EQ(F.Dsl.GetChannelLatency(), 100u);
}

TEST_F(ChannelSideTest, ProbeIdentifiersOutsideOneByteAreIgnored)
{
  PeerWrite(Join({Command(ccPingRequest, {256}), Command(ccPingReply, {70000})}));
  ASSERT_TRUE(Receive());
  EXPECT_EQ(Connection->PingReplyQueue.Count(), 0);
  EXPECT_EQ(Connection->AnsweredProbeID, 0u);
}

TEST_F(ChannelSideTest, APeerCannotQueueMoreRepliesThanProbeIdentifiers)
{
  std::vector<std::vector<uint8_t>> Flood;
  for (uint32_t I = 0; I < 300; ++I)
    Flood.push_back(Command(ccPingRequest, {I & 0xFF}));
  PeerWrite(Join(Flood));
  ASSERT_TRUE(Receive());
  EXPECT_EQ(Connection->PingReplyQueue.Count(), TChannelConnection::MaxPingReplies);
}

TEST_F(ChannelSideTest, RemoteFlagsFollowTheirCommandsAndOthersChangeNothing)
{
  PeerWrite(Join({Command(ccPingTestStarted), Command(ccSpeedTestStarted)}));
  ASSERT_TRUE(Receive());
  EXPECT_TRUE(Dsl.GetRemotePingTestRunning());
  EXPECT_TRUE(Dsl.GetRemoteSpeedTestRunning());
  test::TCaptureLog Log;
  std::vector<uint8_t> Filler(Side->FillerPacket(), Side->FillerPacket() + FillerCommandBytes);
  PeerWrite(Join({Filler, Command(77, {}), Command(ccDataPlanReport, {512})}));
  ASSERT_TRUE(Receive());
  EXPECT_TRUE(Dsl.GetRemotePingTestRunning());
  EXPECT_EQ(Connection->PingReplyQueue.Count(), 0);
  EXPECT_EQ(Connection->RemoteCapacityToWAN, 0u);
  EXPECT_EQ(Log.Messages(),
            std::vector<std::string>{"[VPN] [hub] [dsl] Remote side has reported 512 MB left on "
                                     "the data plan assigned to the WAN module used"});
  PeerWrite(Join({Command(ccPingTestEnded), Command(ccSpeedTestEnded)}));
  ASSERT_TRUE(Receive());
  EXPECT_FALSE(Dsl.GetRemotePingTestRunning());
  EXPECT_FALSE(Dsl.GetRemoteSpeedTestRunning());
}

class TFixedWANLink : public TChannelWANLink
{
public:
  std::string Name() const override { return "wan1"; }
  uint32_t CapacityToWAN() const override { return To; }
  uint32_t CapacityFromWAN() const override { return From; }
  uint32_t To = 0, From = 0;
};

TEST_F(ChannelSideTest, CapacityReportsTurnRoundAndReplaceLargerLocalCapacities)
{
  struct TCase
  {
    uint32_t LocalTo;
    uint32_t Effective; // before
    uint32_t PeerFrom;  // limits our sending
    uint32_t Expected;
  };
  const TCase Cases[] = {
      {10000, 10000, 10000, 10000}, // equal to the local one: not taken
      {10000, 7000, 10000, 7000},   // equal to local, different effective: kept
      {10000, 10000, 6000, 6000},   // lower: taken
      {0, 10000, 30000, 30000},     // nothing configured: any change is taken
      {5000, 5000, 8000, 5000},     // higher than local: not taken
  };
  for (const TCase& C : Cases)
  {
    test::TChannelSideFixture F;
    TFixedWANLink Link;
    Link.To = C.LocalTo;
    F.Connection->WANLink = &Link;
    F.Connection->EffectiveCapacityToWAN = C.Effective;
    test::TCaptureLog Log;
    F.PeerWrite(Command(ccCapacityReport, {1, C.PeerFrom, 9000}));
    ASSERT_TRUE(F.Side->ReceiveChannelData(*F.Connection));
    EXPECT_EQ(F.Connection->RemoteCapacityToWAN, C.PeerFrom);
    EXPECT_EQ(F.Connection->RemoteCapacityFromWAN, 1u);
    EXPECT_EQ(F.Connection->EffectiveCapacityToWAN, C.Expected) << C.LocalTo << " " << C.PeerFrom;
    EXPECT_EQ(F.Dsl.GetMaxBandwidthFromWAN(), 9000u);
    EXPECT_TRUE(HasLine(Log, "[VPN] [hub] [dsl] Remote side has reported an expected maximum link capacity "
                             "from/to WAN of " +
                                 std::to_string(C.PeerFrom) +
                                 "/1 KBit/s, and a maximum channel bandwidth of "
                                 "9000 KBit/s to us"));
    EXPECT_EQ(
        HasLine(Log, "[WAN] [wan1] New effective physical link capacity to WAN (based on remote report) is " +
                         std::to_string(C.Expected) + " KBit/s"),
        C.Expected != C.Effective);
  }
}

TEST_F(ChannelSideTest, AReportWithoutCapacitiesOnlySetsTheBandwidth)
{
  TFixedWANLink Link;
  Connection->WANLink = &Link;
  test::TCaptureLog Log;
  PeerWrite(Command(ccCapacityReport, {0, 0, 12345}));
  ASSERT_TRUE(Receive());
  EXPECT_EQ(Dsl.GetMaxBandwidthFromWAN(), 12345u);
  EXPECT_EQ(Connection->EffectiveCapacityToWAN, 0u);
  EXPECT_EQ(Log.Messages(),
            std::vector<std::string>{
                "[VPN] [hub] [dsl] Remote side has reported a maximum channel bandwidth of 12345 "
                "KBit/s to us"});
}

TEST_F(ChannelSideTest, SentCapacityReportsAreLoggedOnlyWhenAsked)
{
  const uint32_t Cases[][3] = {{0, 0, 700}, {5000, 20000, 700}};
  const char* Lines[] = {
      "[VPN] [hub] [dsl] Reported a maximum channel bandwidth of 700 KBit/s from us",
      "[VPN] [hub] [dsl] Reported local link capacity from/to WAN of 20000/5000 KBit/s, and a "
      "maximum channel bandwidth of 700 KBit/s from us"};
  for (int I = 0; I < 2; ++I)
  {
    test::TCaptureLog Log;
    Dsl.GetFinetuning()->SetLogSpeedtests(false);
    Side->LogCapacityReport(*Connection, Cases[I]);
    EXPECT_TRUE(Log.Messages().empty());
    Dsl.GetFinetuning()->SetLogSpeedtests(true);
    Side->LogCapacityReport(*Connection, Cases[I]);
    EXPECT_EQ(Log.Messages(), std::vector<std::string>{Lines[I]});
  }
}

TEST_F(ChannelSideTest, FillerGoesOnlyAboveItsThreshold)
{
  struct TCase
  {
    uint32_t Owed;
    int32_t Packets;
    uint32_t Left;
  };
  const TCase Cases[] = {
      {2854, 0, 2854}, {2855, 1, 1547}, {4162, 1, 2854}, {4163, 2, 1547}, {1000000, 200, 738400}};
  for (const TCase& C : Cases)
  {
    test::TChannelSideFixture F(rm1MB);
    F.Dsl.SetSpeedTestRunning(true);
    F.Connection->FillerBytesOwed = C.Owed;
    F.Script.assign(1000, 1 << 20);
    ASSERT_TRUE(F.Side->SendSpeedTestFiller(*F.Connection));
    const int32_t Flushed = [&]
    {
      int32_t Bytes = 0;
      for (const auto& S : F.Sends)
        Bytes += int32_t(S.size());
      return Bytes;
    }();
    EXPECT_EQ(F.Connection->Socket()->Queued() + Flushed, C.Packets * 1308) << C.Owed;
    EXPECT_EQ(F.Connection->FillerBytesOwed, C.Left) << C.Owed;
  }
}

TEST(ChannelSideFiller, TheFillerIsOneCommandOfDrawnBytes)
{
  auto FillerOf = [](uint32_t Seed)
  {
    TSeededRandom Random(Seed);
    TChannelSideOptions Options;
    Options.Random = &Random;
    TChannelSide Side(Options);
    return std::vector<uint8_t>(Side.FillerPacket(), Side.FillerPacket() + FillerCommandBytes);
  };
  const std::vector<uint8_t> Filler = FillerOf(11);
  ASSERT_EQ(Filler.size(), 1308u);
  EXPECT_EQ(Filler[0] | (Filler[1] << 8), 1304);
  EXPECT_EQ(Filler[2] | (Filler[3] << 8), 0x1);
  TControlCommand Parsed;
  ASSERT_EQ(ParseControlCommand(Filler.data(), uint32_t(Filler.size()), Parsed), crOK);
  EXPECT_EQ(Parsed.Code, uint32_t(ccFiller));
  // The 1300 bytes behind the code are the generator's: the same seed draws
  // the same filler, another seed another one.
  EXPECT_EQ(FillerOf(11), Filler);
  const std::vector<uint8_t> Other = FillerOf(12);
  EXPECT_TRUE(std::equal(Filler.begin(), Filler.begin() + 8, Other.begin()));
  EXPECT_FALSE(std::equal(Filler.begin() + 8, Filler.end(), Other.begin() + 8));
}

TEST_F(ChannelSideTest, NoFillerWithoutASpeedTest)
{
  Connection->FillerBytesOwed = 100000;
  ASSERT_TRUE(Side->SendSpeedTestFiller(*Connection));
  EXPECT_EQ(Connection->Socket()->Queued(), 0);
}

TEST_F(ChannelSideTest, DroppingTwiceReleasesAndLogsOnce)
{
  auto* Second = Open(rmUnencrypted, Lte);
  Group.Members.push_back(Second);
  Dsl.SetStatus(csConnected);
  // The peer's address holds two of the listener's slots, one of them this
  // channel's.
  TConnectionLimiter Limiter;
  const TIPv4orV6Address Peer = IPv4ToAddress(0x0A000001);
  ASSERT_TRUE(Limiter.AllowConnection(Peer, ckVPN));
  ASSERT_TRUE(Limiter.AllowConnection(Peer, ckVPN));
  Connection->Slot = TConnectionSlot::Held(Limiter, Peer, ckVPN);
  test::TCaptureLog Log;
  Side->DropChannel(*Connection);
  Side->DropChannel(*Connection);
  EXPECT_TRUE(HasLine(Log, "[VPN] [hub] [dsl] Status changed to Disconnecting"));
  EXPECT_EQ(Limiter.Count(Peer, ckVPN), 1);
  EXPECT_EQ(Dropping(Log),
            std::vector<std::string>{"[VPN] [hub] Dropping tunnel channel, tunnel now has 1 channels left"});
  EXPECT_EQ(Dsl.GetStatus(), csDisconnecting);
  EXPECT_TRUE(Connection->Dropped);
  EXPECT_EQ(Connection->DropTick, 100u);
  EXPECT_EQ(Side->Channels().size(), 1u);
  EXPECT_TRUE(Hooks.Down.empty());
  EXPECT_FALSE(Side->AllTunnelsDisconnected());

  Clock.Advance(500);
  Side->DropChannel(*Second);
  EXPECT_EQ(Dropping(Log).back(),
            "[VPN] [hub] Dropping tunnel channel, tunnel now has no channels left (waiting up "
            "to 3 minutes for a potential reconnect)");
  EXPECT_EQ(Hooks.Down, std::vector<int32_t>{42});
  EXPECT_EQ(Group.LastDropTime, Clock.Milliseconds());
  EXPECT_TRUE(Side->AllTunnelsDisconnected());
}

TEST_F(ChannelSideTest, AClientGroupLogsAsClientWithoutADownNotification)
{
  test::TFakeChannelGroup Client(&Hub, true);
  Connection->Group = &Client;
  Client.Members.push_back(Connection);
  test::TCaptureLog Log;
  Side->DropChannel(*Connection);
  EXPECT_EQ(Dropping(Log), std::vector<std::string>{"[VPN] [hub] Dropping client channel, client now has no "
                                                    "channels left (waiting up to 3 minutes for a potential "
                                                    "reconnect)"});
  EXPECT_TRUE(Hooks.Down.empty());
}

TEST_F(ChannelSideTest, DroppedChannelsCloseAfterOneSecondInDropOrder)
{
  auto* Second = Open(rmUnencrypted, Lte);
  const int SecondPeer = Peer;
  Dsl.SetStatus(csConnected);
  Lte.SetStatus(csConnected);
  Side->DropChannel(*Connection); // tick 100
  Tick.store(103);
  Side->DropChannel(*Second); // tick 103
  Tick.store(109);
  Side->CloseDroppedChannels();
  EXPECT_EQ(Dsl.GetStatus(), csDisconnecting);
  Tick.store(110);
  Side->CloseDroppedChannels();
  EXPECT_EQ(Dsl.GetStatus(), csDisconnected);
  EXPECT_EQ(Lte.GetStatus(), csDisconnecting);
  Tick.store(113);
  Side->CloseDroppedChannels();
  EXPECT_EQ(Lte.GetStatus(), csDisconnected);
  // The close is a reset: the peer sees the connection end.
  char Byte;
  EXPECT_LE(recv(SecondPeer, &Byte, 1, MSG_DONTWAIT), 0);
}

TEST_F(ChannelSideTest, AYoungerDropWaitsBehindAnOlderOne)
{
  auto* Second = Open(rmUnencrypted, Lte);
  Dsl.SetStatus(csConnected);
  Lte.SetStatus(csConnected);
  Tick.store(105);
  Side->DropChannel(*Second);
  Tick.store(90); // an older stamp behind it would be due, but order holds
  Connection->SetDropped(false, 0);
  Side->DropChannel(*Connection);
  Tick.store(114);
  Side->CloseDroppedChannels();
  EXPECT_EQ(Lte.GetStatus(), csDisconnecting);
  EXPECT_EQ(Dsl.GetStatus(), csDisconnecting) << "due, but behind a younger drop";
  Tick.store(115);
  Side->CloseDroppedChannels();
  EXPECT_EQ(Lte.GetStatus(), csDisconnected);
  EXPECT_EQ(Dsl.GetStatus(), csDisconnected);
}

TEST_F(ChannelSideTest, AGroupWithoutChannelsIsForgottenForItsReason)
{
  struct TCase
  {
    const char* Name;
    bool Enabled;
    bool Force;
    bool All;
    int64_t After;
    bool Forgotten;
    std::string Line;
  };
  const TCase Cases[] = {
      {"waiting", true, false, false, 179999, false, ""},
      {"three minutes", true, false, false, 180000, true,
       "[VPN] [hub] Forgetting about tunnel as it has no channels connected for over 3 minutes"},
      {"disabled", false, false, false, 1, true,
       "[VPN] [hub] Tunnel got disabled, not waiting for a reconnect"},
      {"forced", true, true, false, 1, true,
       "[VPN] [hub] Forcing to forget about this tunnel, not waiting for a reconnect"},
      {"all going down", true, false, true, 1, true,
       "[VPN] [hub] This tunnel right now will be kept disconnected"},
  };
  for (const TCase& C : Cases)
  {
    test::TChannelSideFixture F;
    F.Side->DropChannel(*F.Connection);
    F.Hub.Setenabled(C.Enabled);
    F.Group.ForceForget = C.Force;
    F.DisconnectAll.store(C.All);
    F.Hub.SetBootID("peerboot");
    F.Clock.Advance(C.After);
    test::TCaptureLog Log;
    F.Side->ForgetGroupIfExpired(F.Group);
    EXPECT_EQ(F.Hooks.Forgotten.size(), C.Forgotten ? 1u : 0u) << C.Name;
    if (C.Forgotten)
    {
      EXPECT_EQ(Log.Messages().at(0), C.Line) << C.Name;
    }
    else
      EXPECT_TRUE(Log.Messages().empty()) << C.Name;
    const std::string Boot = F.Hub.GetBootID();
    if (!C.Enabled)
    {
      EXPECT_EQ(Boot.rfind("ownboot#", 0), 0u) << Boot;
    }
    else
      EXPECT_EQ(Boot, "peerboot") << C.Name;
  }
}

TEST_F(ChannelSideTest, AGroupWithChannelsIsKept)
{
  Hub.Setenabled(false);
  Side->ForgetGroupIfExpired(Group);
  EXPECT_TRUE(Hooks.Forgotten.empty());
}

TEST_F(ChannelSideTest, AFullSocketThatCannotBeWrittenPutsTheChannelInError)
{
  struct TCase
  {
    TChannelStatus Before, After;
  };
  const TCase Cases[] = {{csConnected, csError},
                         {csConnectedTooSlow, csError},
                         {csDisconnecting, csDisconnecting},
                         {csDisconnected, csDisconnected},
                         {csError, csError}};
  for (const TCase& C : Cases)
  {
    test::TChannelSideFixture F;
    F.LeaveSendRoom(1000);
    F.Dsl.SetStatus(C.Before);
    F.Script = {-EPIPE};
    F.Clock.Advance(2);
    EXPECT_FALSE(F.Side->FlushFullChannel(*F.Connection));
    EXPECT_EQ(F.Dsl.GetStatus(), C.After) << C.Before;
  }
  // Room left: nothing to do.
  LeaveSendRoom(40000);
  Script = {-EPIPE};
  EXPECT_TRUE(Side->FlushFullChannel(*Connection));
}

// The loop's walks visit only the listed channels: whatever gives a channel
// work lists it, and it stays listed until it has none left.
TEST_F(ChannelSideTest, AChannelIsListedWhileItHasWork)
{
  const auto listed = [](const TChannelSide& Side, const TChannelConnection* C)
  {
    const TChannelDueList& due = Side.DueChannels();
    int32_t count = 0;
    for (size_t i = 0; i < due.Size(); ++i)
      count += due.At(i) == C ? 1 : 0;
    EXPECT_LE(count, 1) << "listed twice";
    EXPECT_EQ(C->Due, count == 1);
    return count == 1;
  };
  struct TCase
  {
    const char* Name;
    std::function<void(test::TChannelSideFixture&)> Give;   // gives the channel work
    std::function<void(test::TChannelSideFixture&)> Finish; // does it (nothing: the flush does)
  };
  const std::vector<uint8_t> Data = TunnelPacket(0, 100);
  const TCase Cases[] = {
      {"a write",
       [&](auto& F) { F.Connection->WriteTunnelPacket(Data.data(), uint32_t(Data.size()), 1); },
       {}},
      {"a probe from the peer",
       [](auto& F)
       {
         F.PeerWrite(Command(ccPingRequest, {7}));
         ASSERT_TRUE(F.Side->ReceiveChannelData(*F.Connection));
       },
       {}},
      {"a probe of ours requested by the tick",
       [](auto& F)
       {
         F.Connection->ProbeID = F.Connection->NextProbeID();
         F.Connection->ProbePending = true;
         F.Side->MarkAllDue();
       },
       // Sent by the flush, then awaited until the answer comes.
       [](auto& F) { F.Connection->AnsweredProbeID = F.Connection->ProbeID; }},
      {"a command of the ping test",
       [](auto& F)
       {
         F.Connection->PendingCommand = 20;
         F.Side->MarkAllDue();
       },
       {}},
      {"a speed test",
       [](auto& F)
       {
         F.Dsl.SetSpeedTestRunning(true);
         F.Side->MarkAllDue();
       },
       [](auto& F) { F.Dsl.SetSpeedTestRunning(false); }},
  };
  for (const TCase& C : Cases)
  {
    SCOPED_TRACE(C.Name);
    test::TChannelSideFixture F;
    const int DslPeer = F.Peer;
    TChannelConnection* Other = F.Open(rmUnencrypted, F.Lte);
    F.Peer = DslPeer;
    EXPECT_TRUE(listed(*F.Side, F.Connection)) << "listed at the intake";
    F.Side->PruneDueChannels();
    EXPECT_FALSE(listed(*F.Side, F.Connection));
    EXPECT_FALSE(listed(*F.Side, Other));
    EXPECT_EQ(F.Side->DueChannels().Size(), 0u) << "idle channels cost no visit";
    C.Give(F);
    EXPECT_TRUE(listed(*F.Side, F.Connection));
    EXPECT_TRUE(TChannelSide::HasWork(*F.Connection));
    // The flush writes what waits, then queues the commands: the next one
    // writes those.
    for (int I = 0; I < 2; ++I)
    {
      F.Clock.Advance(2);
      ASSERT_TRUE(F.Side->FlushChannel(*F.Connection));
    }
    if (C.Finish)
    {
      F.Side->PruneDueChannels();
      EXPECT_TRUE(listed(*F.Side, F.Connection)) << "still has work";
      C.Finish(F);
    }
    F.Side->PruneDueChannels();
    EXPECT_FALSE(listed(*F.Side, F.Connection));
    EXPECT_FALSE(listed(*F.Side, Other)) << "the other channel was never listed again";
  }
}

// A dropped channel leaves the list at once: a walk holding indexes finds
// its entry empty, and a later write cannot list it again.
TEST_F(ChannelSideTest, ADroppedChannelLeavesTheList)
{
  test::TChannelSideFixture F;
  TChannelConnection* Other = F.Open(rmUnencrypted, F.Lte);
  ASSERT_EQ(F.Side->DueChannels().Size(), 2u);
  F.Side->DropChannel(*F.Connection);
  ASSERT_EQ(F.Side->DueChannels().Size(), 2u);
  EXPECT_EQ(F.Side->DueChannels().At(0), nullptr);
  EXPECT_EQ(F.Side->DueChannels().At(1), Other);
  EXPECT_FALSE(F.Connection->Due);
  const std::vector<uint8_t> Data = TunnelPacket(0, 10);
  F.Connection->WriteTunnelPacket(Data.data(), uint32_t(Data.size()), 1);
  EXPECT_FALSE(F.Connection->Due);
  Other->WriteTunnelPacket(Data.data(), uint32_t(Data.size()), 1);
  F.Side->PruneDueChannels();
  ASSERT_EQ(F.Side->DueChannels().Size(), 1u);
  EXPECT_EQ(F.Side->DueChannels().At(0), Other);
}

// Status: the channel's as the supervision left it. Once it took the
// channel down (its measurements reset, the connection about to be dropped),
// the dead connection's probe age is no figure of the channel's: left there,
// the channel's next connection met it and was shut down at its handshake.
TEST_F(ChannelSideTest, AnUnansweredProbeRaisesTheLatency)
{
  struct TCase
  {
    const char* Name;
    uint32_t Sent, Answered;
    int64_t After;
    uint32_t Latency; // fed, or the 20 ms before
    TChannelStatus Status = csConnected;
  };
  const TCase Cases[] = {
      {"nothing outstanding", 9, 9, 500, 20},
      {"younger than the estimate", 9, 8, 15, 20},
      {"older than the estimate", 9, 8, 500, 500},
      {"wrapped ids: 255 then 0", 0, 255, 300, 300},
      {"stale for over 32767 ms", 9, 8, 40000, 40000},
      {"in the ping test", 9, 8, 500, 500, csConnectedPingTest},
      {"stalled", 9, 8, 2500, 2500, csConnectedStalled},
      {"taken down, not dropped yet", 9, 8, 2500, 20, csDisconnecting},
      {"in error, not dropped yet", 9, 8, 2500, 20, csError},
  };
  for (const TCase& C : Cases)
  {
    test::TChannelSideFixture F;
    F.Dsl.SetLatency(20);
    F.Dsl.SetStatus(C.Status);
    const uint32_t Oldest = (C.Answered + 1) & 0xFF;
    F.Connection->ProbeSendTimes[Oldest] = uint16_t(F.Clock.Milliseconds() & 0xFFFF);
    F.Connection->ProbeID = C.Sent;
    F.Connection->AnsweredProbeID = C.Answered;
    F.Clock.Advance(C.After);
    F.Side->CheckProbeTimeout(*F.Connection);
    EXPECT_EQ(F.Dsl.GetLatency(), C.Latency) << C.Name;
  }
}

// A connection whose first probe goes unanswered falls silent with what it
// carried since it joined in doubt: its answered slot has no probe, and read
// as one sent at the clock's zero it sent the group's every kept copy of the
// last minute again.
TEST_F(ChannelSideTest, ANewConnectionsSilenceDoubtsOnlyWhatItCarried)
{
  test::TChannelSideFixture F;
  F.Dsl.ResetLatencyAverage(20);
  F.Dsl.SetLatency(20);
  F.Dsl.SetOptimalLatencyBelow(20);
  F.Clock.Advance(700);
  F.Connection->ProbeID = 1;
  F.Connection->ProbeSendTimes[1] = uint16_t(F.Clock.Milliseconds() & 0xFFFF);
  F.Clock.Advance(300);
  test::TCaptureLog Log;
  F.Side->CheckProbeTimeout(*F.Connection);
  ASSERT_TRUE(F.Connection->Silent);
  EXPECT_EQ(F.Connection->UnconfirmedMs, 1000);
  EXPECT_TRUE(Log.Contains("nothing it carried in the last 1000ms is known to have arrived"));
}

// The loop sleeps through an awaited probe until its check would act: the
// due millisecond follows the smoothed latency, the silence limit of a
// channel not yet silent, and no probe at all.
TEST_F(ChannelSideTest, AnAwaitedProbeIsCheckedFromTheMillisecondItTurnsLate)
{
  struct TCase
  {
    const char* Name;
    uint32_t Latency;      // smoothed
    uint32_t OptimalBelow; // x 4 = the silence limit, at least 100 ms
    bool Silent;
    bool Sent;         // else still to send: work now, no check
    uint32_t Answered; // of probe 9
    int64_t After;
    int64_t Due; // from the send; NoProbeCheck: none
  };
  constexpr int64_t None = TChannelSide::NoProbeCheck;
  const TCase Cases[] = {
      {"answered", 20, 250, false, true, 9, 5, None},
      {"young: the latency rule first", 20, 250, false, true, 8, 5, 21},
      {"late: checked every millisecond", 20, 250, false, true, 8, 30, 30},
      {"the silence limit first", 5000, 30, false, true, 8, 5, 121},
      {"a silent channel: the latency rule only", 5000, 30, true, true, 8, 5, 5001},
      {"requested, not sent", 20, 250, false, false, 8, 5, None},
  };
  for (const TCase& C : Cases)
  {
    SCOPED_TRACE(C.Name);
    test::TChannelSideFixture F;
    F.Dsl.ResetLatencyAverage(int32_t(C.Latency));
    F.Dsl.SetLatency(C.Latency);
    ASSERT_EQ(F.Dsl.GetSmoothedLatency(), int32_t(C.Latency));
    F.Dsl.SetOptimalLatencyBelow(C.OptimalBelow);
    F.Connection->Silent = C.Silent;
    const int64_t Sent = F.Clock.Milliseconds();
    F.Connection->AnsweredProbeID = C.Answered;
    F.Connection->ProbeID = 9;
    F.Connection->ProbeSendTimes[9] = uint16_t(Sent & 0xFFFF);
    F.Connection->ProbePending = !C.Sent;
    F.Clock.Advance(C.After);
    EXPECT_EQ(F.Side->ProbeCheckDueMs(*F.Connection), C.Due == None ? None : Sent + C.Due);
    EXPECT_EQ(TChannelSide::HasWorkNow(*F.Connection), !C.Sent);
    EXPECT_EQ(TChannelSide::HasWork(*F.Connection), C.Answered != 9);
  }
}

// Checking an awaited probe only from its due millisecond, as the sleeping
// loop does, ends every millisecond as checking it every millisecond: the
// same latency, the same silence, with answers early, late or never.
TEST_F(ChannelSideTest, CheckingAProbeOnlyWhenDueChangesNothing)
{
  struct TCase
  {
    const char* Name;
    uint32_t OptimalBelow;
    int64_t AnswerAt; // -1: never
  };
  const TCase Cases[] = {
      {"answered on time", 250, 12},
      {"answered late", 250, 60},
      {"answered after a silence", 30, 400},
      {"never answered", 30, -1},
      {"never answered, a long silence limit", 250, -1},
  };
  for (const TCase& C : Cases)
  {
    SCOPED_TRACE(C.Name);
    test::TChannelSideFixture Every;
    test::TChannelSideFixture WhenDue;
    for (test::TChannelSideFixture* F : {&Every, &WhenDue})
    {
      F->Dsl.ResetLatencyAverage(20);
      F->Dsl.SetLatency(20);
      F->Dsl.SetOptimalLatencyBelow(C.OptimalBelow);
      F->Connection->AnsweredProbeID = 29;
      F->Connection->ProbeID = 30;
      F->Connection->ProbePending = true;
      F->Side->SendControlCommands(*F->Connection);
    }
    int32_t Checks = 0;
    for (int64_t Ms = 1; Ms <= 1500; ++Ms)
    {
      for (test::TChannelSideFixture* F : {&Every, &WhenDue})
      {
        F->Clock.Advance(1);
        if (Ms == C.AnswerAt)
        {
          F->PeerWrite(Command(ccPingReply, {30}));
          ASSERT_TRUE(F->Side->ReceiveChannelData(*F->Connection));
        }
      }
      Every.Side->CheckProbeTimeout(*Every.Connection);
      if (WhenDue.Side->ProbeCheckDueMs(*WhenDue.Connection) <= WhenDue.Clock.Milliseconds())
      {
        WhenDue.Side->CheckProbeTimeout(*WhenDue.Connection);
        ++Checks;
      }
      ASSERT_EQ(Every.Dsl.GetLatency(), WhenDue.Dsl.GetLatency()) << "millisecond " << Ms;
      ASSERT_EQ(Every.Dsl.GetSmoothedLatency(), WhenDue.Dsl.GetSmoothedLatency()) << "millisecond " << Ms;
      ASSERT_EQ(Every.Connection->Silent, WhenDue.Connection->Silent) << "millisecond " << Ms;
      ASSERT_EQ(Every.Connection->SilenceCount, WhenDue.Connection->SilenceCount) << "millisecond " << Ms;
    }
    if (C.AnswerAt == 12)
    {
      EXPECT_EQ(Checks, 0) << "an answer on time needs no check";
    }
    EXPECT_LT(Checks, 1500);
  }
}

} // namespace
} // namespace corvalin
