// A channel that falls silent (its link died, nothing it carries arrives):
// the other channels carry its traffic at once and what it may have
// swallowed goes out again on them, without waiting for the retransmission
// timer; the only channel of a tunnel keeps its traffic.
#include "routingcore/channelsilence.h"
#include "tests/bonding/enginepeers.h"
#include "tests/support/capturelog.h"

#include <gtest/gtest.h>

#include <set>

#include <sys/ioctl.h>

namespace corvalin::test
{
namespace
{

constexpr uint16_t Port = 1001;

TChannelConnection& ChannelOf(TEngineSide& Side, const std::string& Name)
{
  if (TChannelConnection* C = FindChannel(Side, Name))
    return *C;
  ADD_FAILURE() << "no channel " << Name;
  return *Side.Side->Channels().front();
}

void Silence(TChannelConnection& C, int32_t UnconfirmedMs)
{
  BeginChannelSilence(C, UnconfirmedMs);
}

int Unread(const TChannelConnection& C)
{
  int Bytes = 0;
  ioctl(C.Socket()->Handle(), FIONREAD, &Bytes);
  return Bytes;
}

// Tcp: the reliable class takes the flow; UDP goes to the unreliable one.
void SendSome(TEnginePeers& Peers, uint32_t From, uint32_t Count, bool Tcp = true)
{
  for (uint32_t Seq = From; Seq < From + Count; ++Seq)
  {
    ASSERT_TRUE(Peers.A.Send(SequencedPacket(Tcp, Port, Seq, 300)));
    if (Seq % 4 == 3)
      Peers.Step();
  }
}

// wan1 dies at once in both directions; the hub notices its silence (or
// not) 60 ms later. Returns how many packets had arrived 20 ms after that.
size_t ArrivedAfterSilence(bool Noticed)
{
  TEnginePeers Peers(pmNone, 2);
  TChannelConnection& Wan1 = ChannelOf(Peers.A, "wan1");
  TChannelConnection& PeerWan1 = ChannelOf(Peers.B, "wan1");
  Peers.Cut = {&Wan1, &PeerWan1};
  SendSome(Peers, 0, 200);
  for (int I = 0; I < 10; ++I)
    Peers.Step();
  // Some of it went into the dead channel: the flow waits for that.
  EXPECT_GT(Unread(PeerWan1), 0);
  EXPECT_LT(Peers.B.Sink.Received[Port].size(), 200u);
  if (Noticed)
    Silence(Wan1, 60);
  const int Swallowed = Unread(PeerWan1);
  SendSome(Peers, 200, 40);
  for (int I = 0; I < 10; ++I)
    Peers.Step();
  if (Noticed)
  {
    // Nothing more went into the silent channel.
    EXPECT_EQ(Unread(PeerWan1), Swallowed);
  }
  const auto& Got = Peers.B.Sink.Received[Port];
  for (size_t I = 0; I < Got.size(); ++I)
    EXPECT_EQ(Got[I], I);
  return Got.size();
}

TEST(SilentChannel, WhatItSwallowedArrivesOverTheOthersAtOnce)
{
  test::TCaptureLog Log;
  EXPECT_EQ(ArrivedAfterSilence(true), 240u);
  EXPECT_TRUE(
      Log.Contains("[VPN] [hq] [wan1] The other channels carry this channel's traffic until it answers; "));
  // Unnoticed, the flow still waits for the retransmission timer.
  EXPECT_LT(ArrivedAfterSilence(false), 240u);
}

// The same for a flow of the unreliable class, in the class's parity modes:
// nobody acknowledges its pieces, yet what the dead channel swallowed must
// not cost the inner flow its own timeout. Returns the distinct packets that
// arrived of 240.
size_t UnreliableArrivedAfterSilence(TParityMode Mode, bool Noticed)
{
  TEnginePeers Peers(Mode, 3);
  TChannelConnection& Wan1 = ChannelOf(Peers.A, "wan1");
  TChannelConnection& PeerWan1 = ChannelOf(Peers.B, "wan1");
  Peers.Cut = {&Wan1, &PeerWan1};
  SendSome(Peers, 0, 200, false);
  for (int I = 0; I < 5; ++I)
    Peers.Step();
  EXPECT_GT(Unread(PeerWan1), 0);
  if (Noticed)
    Silence(Wan1, 60);
  SendSome(Peers, 200, 40, false);
  for (int I = 0; I < 20; ++I)
    Peers.Step();
  const auto& Got = Peers.B.Sink.Received[Port];
  std::set<uint32_t> Distinct(Got.begin(), Got.end());
  EXPECT_EQ(Distinct.size(), Got.size()) << "a packet delivered twice";
  return Distinct.size();
}

TEST(SilentChannel, AnUnreliableFlowGetsWhatItSwallowedAgain)
{
  for (TParityMode Mode : {pmNone, pmSingleParity, pmDuplicate})
  {
    SCOPED_TRACE(static_cast<int>(Mode));
    EXPECT_EQ(UnreliableArrivedAfterSilence(Mode, true), 240u);
  }
  // Unnoticed, the swallowed packets stay lost (the flow skips them).
  EXPECT_LT(UnreliableArrivedAfterSilence(pmNone, false), 240u);
}

// How many pieces the onset line says go out again, -1 without the line.
int32_t PiecesSentAgain(const test::TCaptureLog& Log)
{
  const std::string Marker = "until it answers; ";
  for (const std::string& Line : Log.Messages())
    if (const size_t At = Line.find(Marker); At != std::string::npos)
      return std::stoi(Line.substr(At + Marker.size()));
  return -1;
}

// Only what the peer cannot have from the channels that answer goes again:
// a packet with a whole copy or a parity slice on another channel is rebuilt
// there. Resending the whole group's span as well flooded the remaining
// links for as long as that span (up to a second when the last answered
// probe was that old) while the inner flow waited behind it. Per parity
// mode: the packets that arrive and the most pieces sent again.
TEST(SilentChannel, OnlyWhatThePeerCannotRebuildGoesAgain)
{
  struct TCase
  {
    TParityMode Mode;
    bool Tcp;
    int32_t MostAgain;
  };
  // Without parity every packet is cut over the three channels with no
  // slice to spare: each of the 200 packets of the span had a slice on wan1,
  // and goes again with all three slices (the peer may have let go of the
  // two that arrived), as before.
  const TCase Cases[] = {
      {pmNone, false, 600},      {pmSingleParity, false, 0}, {pmDuplicate, false, 0},    {pmNone, true, 600},
      {pmSingleParity, true, 0}, {pmDuplicate, true, 0},     {pmDoubleParity, false, 0},
  };
  for (const TCase& Case : Cases)
  {
    SCOPED_TRACE(::testing::Message() << "mode " << int(Case.Mode) << (Case.Tcp ? " tcp" : " udp"));
    test::TCaptureLog Log;
    TEnginePeers Peers(Case.Mode, 3);
    TChannelConnection& Wan1 = ChannelOf(Peers.A, "wan1");
    TChannelConnection& PeerWan1 = ChannelOf(Peers.B, "wan1");
    Peers.Cut = {&Wan1, &PeerWan1};
    SendSome(Peers, 0, 200, Case.Tcp);
    for (int I = 0; I < 5; ++I)
      Peers.Step();
    ASSERT_GT(Unread(PeerWan1), 0);
    Silence(Wan1, 60);
    SendSome(Peers, 200, 40, Case.Tcp);
    for (int I = 0; I < 20; ++I)
      Peers.Step();
    const auto& Got = Peers.B.Sink.Received[Port];
    EXPECT_EQ(std::set<uint32_t>(Got.begin(), Got.end()).size(), 240u);
    const int32_t Again = PiecesSentAgain(Log);
    EXPECT_LE(Again, Case.MostAgain);
    EXPECT_GE(Again, Case.Mode == pmNone ? 1 : 0);
  }
}

TEST(SilentChannel, TheOnlyChannelKeepsItsTraffic)
{
  TEnginePeers Peers(pmNone, 1);
  Silence(ChannelOf(Peers.A, "wan1"), 60);
  SendSome(Peers, 0, 100);
  for (int I = 0; I < 10; ++I)
    Peers.Step();
  Peers.RunTick();
  SendSome(Peers, 100, 100);
  for (int I = 0; I < 10; ++I)
    Peers.Step();
  EXPECT_EQ(Peers.B.Sink.Received[Port].size(), 200u);
}

} // namespace
} // namespace corvalin::test
