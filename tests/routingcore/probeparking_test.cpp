// A channel that only awaits its probe's answer is parked instead of walked
// at every millisecond step. Two sides go through the same random runs of
// probes, answers (early, late, never), the peer's own probes, writes and
// sleeping stretches of the loop: one walks every awaiting channel at every
// step, the other parks them. Every millisecond both must agree on what the
// steps decided: the latency fed, the silences, what went out and when, the
// last flush time of each listed channel, which channels have work, and when
// the loop may sleep until.
#include "routingcore/channelsupervision.h"
#include "tests/routingcore/channelsidefixture.h"

#include <gtest/gtest.h>

#include <array>
#include <random>

namespace corvalin
{
namespace
{

using test::Command;
using test::TChannelSideFixture;
using test::TunnelPacket;

constexpr int32_t Channels = 2;

struct TRunSide
{
  explicit TRunSide(bool Park)
      : F(rmUnencrypted, Park), Supervision(*F.Side,
                                            [&]
                                            {
                                              TChannelSupervisionOptions Options;
                                              Options.Clock = &F.Clock;
                                              return Options;
                                            }())
  {
    Connections[0] = F.Connection;
    Peers[0] = F.Peer;
    Connections[1] = F.Open(rmUnencrypted, F.Lte);
    Peers[1] = F.Peer;
    F.Group.Members.push_back(Connections[1]);
  }

  // The loop's pass: reads, the flush of pending output, the tick's
  // requests, the millisecond step; then the peers take what arrived.
  void Read(int32_t Index, const std::vector<uint8_t>& Bytes)
  {
    F.Peer = Peers[size_t(Index)];
    F.PeerWrite(Bytes);
    ASSERT_TRUE(F.Side->ReceiveChannelData(*Connections[size_t(Index)]));
  }
  void FlushPending()
  {
    const TChannelDueList& due = F.Side->DueChannels();
    for (size_t i = 0; i < due.Size(); ++i)
    {
      TChannelConnection* c = due.At(i);
      if (c != nullptr && (c->PendingLength > 0 || c->CoalescedLength > 0 || c->Socket()->Queued() > 0))
      {
        ASSERT_TRUE(F.Side->FlushChannel(*c));
      }
    }
  }
  void Drain()
  {
    for (int32_t i = 0; i < Channels; ++i)
      Received[size_t(i)] += F.PeerRead(Peers[size_t(i)]).size();
  }

  TChannelSideFixture F;
  TChannelSupervision Supervision;
  std::array<TChannelConnection*, Channels> Connections{};
  std::array<int, Channels> Peers{};
  std::array<size_t, Channels> Received{};
};

struct TRunCase
{
  const char* Name;
  uint32_t Seed;
  int32_t Latency;       // smoothed at the start
  uint32_t OptimalBelow; // x 4: the silence limit (at least 100 ms)
  int32_t MaxAnswerMs;   // answers come 0..this after the request
  int32_t NeverPercent;  // probes never answered
  int32_t SleepPercent;  // milliseconds in which the loop does not run
  int32_t WritePercent;  // milliseconds with a write on one channel
  bool Fast;             // channels above the gathering threshold
};

void Expect(const TRunSide& Walked, const TRunSide& Parked, int64_t Ms)
{
  for (int32_t i = 0; i < Channels; ++i)
  {
    SCOPED_TRACE(testing::Message() << "millisecond " << Ms << ", channel " << i);
    const TChannelConnection& w = *Walked.Connections[size_t(i)];
    const TChannelConnection& p = *Parked.Connections[size_t(i)];
    ASSERT_EQ(w.Channel()->GetLatency(), p.Channel()->GetLatency());
    ASSERT_EQ(w.Channel()->GetSmoothedLatency(), p.Channel()->GetSmoothedLatency());
    ASSERT_EQ(w.Silent, p.Silent);
    ASSERT_EQ(w.SilenceCount, p.SilenceCount);
    ASSERT_EQ(w.UnconfirmedMs, p.UnconfirmedMs);
    ASSERT_EQ(w.PendingLength, p.PendingLength);
    ASSERT_EQ(w.ProbePending, p.ProbePending);
    ASSERT_EQ(Walked.Received[size_t(i)], Parked.Received[size_t(i)]);
    ASSERT_EQ(w.ParkedNode, nullptr);
    ASSERT_EQ(w.Due, p.Due || p.ParkedNode != nullptr) << "the same channels have work";
    // A parked channel's time is brought up to date when it comes back.
    if (p.ParkedNode == nullptr)
    {
      ASSERT_EQ(w.LastFlush, p.LastFlush);
    }
  }
  int64_t walkedCheck = 0;
  int64_t parkedCheck = 0;
  const bool walkedRests = Walked.F.Side->MayRest(walkedCheck);
  ASSERT_EQ(walkedRests, Parked.F.Side->MayRest(parkedCheck)) << "millisecond " << Ms;
  if (walkedRests)
  {
    ASSERT_EQ(walkedCheck, parkedCheck) << "millisecond " << Ms;
  }
}

TEST(ProbeParking, ParkedChannelsMeetTheSameDecisionsAsWalkedOnes)
{
  const TRunCase Cases[] = {
      {"quick answers", 1, 3, 250, 6, 0, 0, 5, false},
      {"answers around the latency", 2, 20, 250, 40, 5, 10, 10, false},
      {"a sleeping loop", 3, 10, 250, 30, 5, 60, 10, false},
      {"silences and late answers", 4, 15, 30, 400, 30, 20, 5, false},
      {"never answered, long limit", 5, 40, 250, 1, 90, 30, 5, false},
      {"fast channels gathering", 6, 5, 250, 20, 10, 10, 40, true},
      {"busy, every other millisecond asleep", 7, 8, 250, 15, 10, 50, 50, true},
      {"high latency, quiet", 8, 200, 500, 300, 20, 40, 2, false},
  };
  for (const TRunCase& C : Cases)
  {
    SCOPED_TRACE(C.Name);
    TRunSide Walked(false);
    TRunSide Parked(true);
    for (TRunSide* S : {&Walked, &Parked})
      for (TTunnelChannel* Channel : {&S->F.Dsl, &S->F.Lte})
      {
        Channel->ResetLatencyAverage(C.Latency);
        Channel->SetLatency(uint32_t(C.Latency));
        Channel->SetOptimalLatencyBelow(C.OptimalBelow);
        if (C.Fast)
          for (int32_t i = 0; i < 30; ++i)
            Channel->SetCurrentBandwidthToWAN(4 * TChannelSide::FastChannelKBit);
      }
    std::mt19937 Random(C.Seed);
    const auto Percent = [&](int32_t P) { return int32_t(Random() % 100) < P; };
    std::array<int64_t, Channels> AnswerAt{-1, -1};
    std::array<uint32_t, Channels> Answer{};
    int32_t ParkedSteps = 0;
    for (int64_t Ms = 1; Ms <= 3000; ++Ms)
    {
      for (TRunSide* S : {&Walked, &Parked})
        S->F.Clock.Advance(1);
      const bool Tick = Ms % 100 == 0;
      if (!Tick && Percent(C.SleepPercent))
      {
        Expect(Walked, Parked, Ms);
        continue;
      }
      // The pass's reads: answers due now, now and then a probe of the peer.
      for (int32_t i = 0; i < Channels; ++i)
      {
        std::vector<uint8_t> Bytes;
        if (AnswerAt[size_t(i)] == Ms)
          Bytes = Command(ccPingReply, {Answer[size_t(i)]});
        else if (Percent(1))
          Bytes = Command(ccPingRequest, {uint32_t(Random() % 256)});
        if (Bytes.empty())
          continue;
        for (TRunSide* S : {&Walked, &Parked})
          ASSERT_NO_FATAL_FAILURE(S->Read(i, Bytes));
      }
      if (Percent(C.WritePercent))
      {
        const int32_t i = int32_t(Random() % Channels);
        const std::vector<uint8_t> Data = TunnelPacket(0, 20 + Random() % 3000);
        for (TRunSide* S : {&Walked, &Parked})
          S->Connections[size_t(i)]->WriteTunnelPacket(Data.data(), uint32_t(Data.size()), 1);
      }
      for (TRunSide* S : {&Walked, &Parked})
        ASSERT_NO_FATAL_FAILURE(S->FlushPending());
      if (Tick)
        for (int32_t i = 0; i < Channels; ++i)
        {
          const bool Probe = !Walked.Connections[size_t(i)]->ProbePending && Percent(70);
          const int64_t Delay =
              Percent(C.NeverPercent) ? -1 : int64_t(Random() % uint32_t(C.MaxAnswerMs + 1));
          for (TRunSide* S : {&Walked, &Parked})
          {
            TChannelConnection& c = *S->Connections[size_t(i)];
            if (Probe)
            {
              c.ProbeID = c.NextProbeID();
              c.ProbeSendTimes[c.ProbeID & 0xFF] = uint16_t(uint64_t(S->F.Clock.Milliseconds()) & 0xFFFF);
              c.ProbePending = true;
            }
            // The tick's visit lists every channel with work.
            if (TChannelSide::HasWork(c))
              S->F.Side->MarkDue(c);
          }
          if (Probe)
          {
            Answer[size_t(i)] = Walked.Connections[size_t(i)]->ProbeID & 0xFF;
            AnswerAt[size_t(i)] = Delay < 0 ? -1 : Ms + 1 + Delay;
          }
        }
      for (TRunSide* S : {&Walked, &Parked})
      {
        S->Supervision.ServiceChannels();
        S->Drain();
      }
      ASSERT_NO_FATAL_FAILURE(Expect(Walked, Parked, Ms));
      ParkedSteps += Parked.F.Side->DueChannels().ParkedCount() > 0 ? 1 : 0;
    }
    EXPECT_GT(ParkedSteps, 0) << "the run never parked a channel";
  }
}

// What the skipped steps leave as a connection's last flush time: a flush
// without output moves it to the step's millisecond once more than one has
// passed, so along consecutive steps every second one moves it.
TEST(ProbeParking, TheLastFlushTimeFollowsTheSkippedSteps)
{
  struct TCase
  {
    const char* Name;
    int64_t LastFlush, ParkedAt, RunStart, LastStep, Expected;
  };
  const TCase Cases[] = {
      {"no step since", 99, 100, 90, 100, 99},
      {"one step, too soon", 100, 100, 90, 101, 100},
      {"one step after a step's flush one before", 99, 100, 90, 101, 101},
      {"two steps", 100, 100, 90, 102, 102},
      {"three steps", 100, 100, 90, 103, 102},
      {"three steps from one before", 99, 100, 90, 103, 103},
      {"a gap, then a run of one", 100, 100, 150, 150, 150},
      {"a gap, then a run of two", 100, 100, 150, 151, 150},
      {"a gap, then a run of three", 99, 100, 150, 152, 152},
      {"a gap of one", 100, 100, 102, 105, 104},
      {"parked without its step's flush", 40, 100, 90, 101, 101},
  };
  for (const TCase& C : Cases)
    EXPECT_EQ(TChannelDueList::LastFlushAfterSteps(C.LastFlush, C.ParkedAt, C.RunStart, C.LastStep),
              C.Expected)
        << C.Name;
}

} // namespace
} // namespace corvalin
