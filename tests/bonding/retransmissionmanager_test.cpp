#include "bonding/reorderstatistics.h"
#include "bonding/retransmissionmanager.h"
#include "foundation/dictionarymemorycachemanagers.h"
#include "tests/support/manualclock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <tuple>
#include <vector>

namespace corvalin
{
namespace
{

using TBytes = std::vector<uint8_t>;

class RetransmissionManagerTest : public ::testing::Test
{
protected:
  void Keep(uint32_t Seq, uint32_t Slice = 0)
  {
    const TBytes Piece(40, uint8_t(Seq + Slice));
    ASSERT_TRUE(Manager.Add(Piece.data(), uint32_t(Piece.size()), Seq, Slice));
  }
  // A record with base and entries (skip, run, mask as written).
  void Ack(uint32_t Base, const TBytes& Map, uint32_t Entries)
  {
    TBytes Record(16, 0);
    PutLE32(Record.data() + 4, Base);
    PutLE32(Record.data() + 8, Entries);
    PutLE16(Record.data() + 12, uint16_t((Map.size() + 3) & ~size_t(3)));
    Record.insert(Record.end(), Map.begin(), Map.end());
    Record.resize(16 + ((Map.size() + 3) & ~size_t(3)), 0);
    TAckRecordView View;
    ASSERT_TRUE(ReadAckRecord(Record.data(), uint32_t(Record.size()), View));
    Manager.ProcessAckRecord(View);
  }
  // (sequence, slice) of every copy due now, each resent once.
  std::vector<std::pair<uint32_t, uint8_t>> ResendDue()
  {
    std::vector<std::pair<uint32_t, uint8_t>> Out;
    const uint8_t* Piece;
    uint32_t Length;
    while (Manager.PeekDue(Piece, Length))
    {
      Out.emplace_back(uint32_t(Out.size()), Piece[0]);
      Manager.RescheduleHead();
    }
    return Out;
  }

  // The first byte (sequence + slice) of every copy due now, in the order
  // they go out, each resent once (on the channel Carrier).
  std::vector<uint32_t> ResendDueFirstBytes(uint32_t Carrier = UntrackedCarrier)
  {
    std::vector<uint32_t> Out;
    const uint8_t* Piece;
    uint32_t Length;
    while (Manager.PeekDue(Piece, Length))
    {
      Out.push_back(Piece[0]);
      Manager.RescheduleHead(Carrier);
    }
    return Out;
  }

  uint64_t Now() const { return uint64_t(Clock.Milliseconds()); }

  TManualClock Clock;
  TPacketMemoryCacheManagers Pools{0, 0};
  TRetransmissionManager Manager{&Pools, Clock};
};

// T = 500 ms at first: due at 2T, then 4T, 6T, 8T, 10T, 12T after each
// resend, each plus the receiver's pause; dropped at the sixth reschedule.
TEST_F(RetransmissionManagerTest, ScheduleWithoutAcknowledgements)
{
  Keep(0);
  const uint64_t T = 500;
  std::vector<uint64_t> Resends;
  for (Clock.Set(0); Now() <= 30000; Clock.Advance(1))
  {
    const uint8_t* Piece;
    uint32_t Length;
    if (Manager.PeekDue(Piece, Length))
    {
      EXPECT_EQ(Length, 40u);
      Resends.push_back(Now());
      Manager.RescheduleHead();
    }
  }
  const uint64_t P = TRetransmissionManager::AckPause;
  EXPECT_EQ(Resends, (std::vector<uint64_t>{2 * T + P, 6 * T + 2 * P, 12 * T + 3 * P, 20 * T + 4 * P,
                                            30 * T + 5 * P, 42 * T + 6 * P}));
  EXPECT_EQ(Manager.CopyCount(), 0);
  EXPECT_EQ(Manager.QueuedCount(), 0);
}

TEST_F(RetransmissionManagerTest, AcknowledgedCopyIsNeverResent)
{
  Keep(0);
  Keep(1);
  Clock.Set(10);
  Ack(0, {0x01, 0x01, 0x01}, 1); // skip 1, run 1, whole packet: seq 1
  EXPECT_EQ(Manager.CopyCount(), 1);
  TLatencyEstimate Expected;
  InitLatencyEstimate(Expected, 500);
  EXPECT_EQ(Manager.Timeout(), UpdateLatencyEstimate(Expected, 25));
  Clock.Set(1000 + TRetransmissionManager::AckPause);
  const auto Due = ResendDue();
  ASSERT_EQ(Due.size(), 1u);
  EXPECT_EQ(Due[0].second, 0); // the piece of seq 0
  EXPECT_EQ(Manager.QueuedCount(), 1);
}

TEST_F(RetransmissionManagerTest, BaseReleasesEverythingBelowIt)
{
  for (uint32_t Seq = 90; Seq < 110; ++Seq)
    Keep(Seq);
  Ack(100, {}, 0);
  Clock.Set(1000 + TRetransmissionManager::AckPause);
  const auto Due = ResendDue();
  EXPECT_EQ(Due.size(), 10u);
  EXPECT_EQ(Manager.CopyCount(), 10);
}

// The peer's records travel on more than one channel: an older one that
// arrives after a newer one neither takes the base back nor brings back the
// copies the newer one released.
TEST_F(RetransmissionManagerTest, ALateRecordDoesNotTakeTheBaseBack)
{
  for (uint32_t Seq = 90; Seq < 110; ++Seq)
    Keep(Seq);
  Ack(100, {}, 0);
  Ack(95, {}, 0);
  EXPECT_EQ(Manager.AcknowledgedBase(), 100u);
  Clock.Set(1000 + TRetransmissionManager::AckPause);
  EXPECT_EQ(ResendDue().size(), 10u);
  Ack(105, {}, 0);
  EXPECT_EQ(Manager.AcknowledgedBase(), 105u);
}

// Serial-number order: a base just before the wrap keeps the copies after
// it, one after the wrap releases those before it; before the first record
// no copy counts as below a base.
TEST_F(RetransmissionManagerTest, BaseComparesAcrossTheWrap)
{
  Keep(0xFFFFFFFEu);
  Keep(0xFFFFFFFFu);
  Keep(0);
  Keep(1);
  Ack(0xFFFFFFFFu, {}, 0);
  Clock.Set(1000 + TRetransmissionManager::AckPause);
  EXPECT_EQ(ResendDue().size(), 3u);
  Ack(1, {}, 0);
  Clock.Set(10000);
  EXPECT_EQ(ResendDue().size(), 1u);
}

TEST_F(RetransmissionManagerTest, MapEntriesAcknowledgeSlices)
{
  struct TCase
  {
    TBytes Map;
    std::vector<std::pair<uint32_t, uint32_t>> Acknowledged;
  };
  const std::vector<TCase> Cases = {
      {{0x03, 0x02, 0x05}, {{13, 0}, {13, 2}, {14, 0}, {14, 2}}},  // skip 3, run 2, mask 0b101
      {{0x00, 0x01, 0x00}, {{10, 0}, {10, 1}, {10, 2}, {10, 15}}}, // mask 0: all 16 slices
      {{0x01, 0x01, 0x80, 0x80, 0x03}, {{11, 14}, {11, 15}}},      // mask 0xC000 in 3 bytes
  };
  for (const TCase& C : Cases)
  {
    TManualClock LocalClock;
    TRetransmissionManager M(&Pools, LocalClock);
    std::vector<std::pair<uint32_t, uint32_t>> All;
    for (uint32_t Seq = 10; Seq < 16; ++Seq)
      for (uint32_t Slice : {0u, 1u, 2u, 14u, 15u})
      {
        const TBytes Piece(8, 0);
        M.Add(Piece.data(), 8, Seq, Slice);
        All.emplace_back(Seq, Slice);
      }
    TBytes Record(16, 0);
    PutLE32(Record.data() + 4, 10);
    PutLE32(Record.data() + 8, 1);
    PutLE16(Record.data() + 12, 8);
    Record.insert(Record.end(), C.Map.begin(), C.Map.end());
    Record.resize(24, 0);
    TAckRecordView View;
    ASSERT_TRUE(ReadAckRecord(Record.data(), 24, View));
    std::vector<std::pair<uint32_t, uint32_t>> Seen;
    ForEachAcknowledgedSlice(View,
                             [&](uint32_t Seq, uint32_t Slice)
                             {
                               if (Slice <= 2 || Slice >= 14)
                                 Seen.emplace_back(Seq, Slice);
                             });
    if (C.Map[2] == 0)
    {
      EXPECT_EQ(Seen.size(), 5u);
    }
    else
      EXPECT_EQ(Seen, C.Acknowledged);
    M.ProcessAckRecord(View);
    EXPECT_EQ(M.CopyCount(), int32_t(All.size() - Seen.size()));
  }
}

TEST_F(RetransmissionManagerTest, HostileRecordsStayInTheirBounds)
{
  Keep(5);
  // An entry cut by the map's end, and a run far past the window.
  const std::vector<TBytes> Maps = {{0x80, 0x80, 0x80, 0x80}, {0x00, 0xFF, 0xFF, 0xFF, 0x0F, 0x01}};
  for (const TBytes& Map : Maps)
  {
    TBytes Record(16, 0);
    PutLE32(Record.data() + 8, 1);
    PutLE16(Record.data() + 12, uint16_t((Map.size() + 3) & ~3u));
    Record.insert(Record.end(), Map.begin(), Map.end());
    Record.resize(16 + ((Map.size() + 3) & ~3u), 0);
    TAckRecordView View;
    ASSERT_TRUE(ReadAckRecord(Record.data(), uint32_t(Record.size()), View));
    EXPECT_FALSE(ForEachAcknowledgedSlice(View, [](uint32_t, uint32_t) {}));
    Manager.ProcessAckRecord(View);
  }
  EXPECT_EQ(Manager.CopyCount(), 1);
  // A map length beyond the bytes there is refused.
  TBytes Short(16, 0);
  PutLE16(Short.data() + 12, 4);
  TAckRecordView View;
  EXPECT_FALSE(ReadAckRecord(Short.data(), 16, View));
}

TEST_F(RetransmissionManagerTest, The5001stCopyPushesOutTheEarliestDue)
{
  for (uint32_t Seq = 0; Seq < 5000; ++Seq)
  {
    Clock.Set(Seq);
    Keep(Seq);
  }
  EXPECT_EQ(Manager.CopyCount(), 5000);
  Clock.Set(5000);
  Keep(5000);
  EXPECT_EQ(Manager.CopyCount(), 5000);
  Clock.Set(1000 + TRetransmissionManager::AckPause);
  EXPECT_FALSE(Manager.HasDueCandidate()); // seq 1 is due at 1 + 2T + the pause
  Clock.Set(1001 + TRetransmissionManager::AckPause);
  EXPECT_TRUE(Manager.HasDueCandidate());
  Clock.Set(100000);
  const uint8_t* Piece;
  uint32_t Length;
  ASSERT_TRUE(Manager.PeekDue(Piece, Length));
  EXPECT_EQ(Piece[0], 1); // seq 0 is gone
}

// Only kept copies released to make room count as pushed out; those the
// base acknowledged first do not (nor those the map did, see
// AcknowledgedCopiesNeverPushOutAKeptOne), and keeping never stops at the
// limit.
TEST(RetransmissionManagerLimit, CountsTheCopiesPushedOutUnprotected)
{
  constexpr uint32_t Limit = TRetransmissionManager::MaxCopies;
  struct TCase
  {
    uint32_t Kept;   // sequence numbers 0 .. Kept-1, one piece each
    uint32_t BaseAt; // after this many are kept, the base moves ...
    uint32_t Base;   // ... to here (0: never)
    uint64_t PushedOut;
  };
  const TCase Cases[] = {
      {Limit, 0, 0, 0},
      {Limit + 1, 0, 0, 1},
      {Limit + 300, 0, 0, 300},
      {3 * Limit, 0, 0, 2 * Limit},
      {Limit + 300, Limit, 300, 0},   // the oldest 300 acknowledged in time
      {Limit + 300, Limit, 100, 200}, // only 100 of them
  };
  // One total across the managers, as a group's statistics keep it.
  uint64_t Total = 0;
  uint64_t Expected = 0;
  for (const TCase& Case : Cases)
  {
    TManualClock Clock;
    TPacketMemoryCacheManagers Pools{0, 0};
    TRetransmissionManager Manager{&Pools, Clock, &Total};
    const TBytes Piece(40, 1);
    for (uint32_t Seq = 0; Seq < Case.Kept; ++Seq)
    {
      if (Case.Base != 0 && Seq == Case.BaseAt)
      {
        TBytes Record(16, 0);
        PutLE32(Record.data() + 4, Case.Base);
        TAckRecordView View;
        ASSERT_TRUE(ReadAckRecord(Record.data(), uint32_t(Record.size()), View));
        Manager.ProcessAckRecord(View);
      }
      Clock.Set(Seq);
      ASSERT_TRUE(Manager.Add(Piece.data(), uint32_t(Piece.size()), Seq, 0)) << Case.Kept << " at " << Seq;
    }
    EXPECT_EQ(Manager.PushedOut(), Case.PushedOut) << Case.Kept << " base " << Case.Base;
    EXPECT_LE(Manager.CopyCount(), int32_t(Limit)) << Case.Kept;
    Expected += Case.PushedOut;
    EXPECT_EQ(Total, Expected) << Case.Kept << " base " << Case.Base;
  }
}

// The statistics line names the pushed-out copies and the pieces sent
// beside their packets' data only when there were any since the last line.
TEST(RetransmissionManagerLimit, StatisticsLineNamesThePushedOutCopies)
{
  struct TCase
  {
    uint64_t Resends, PushedOutBefore, PushedOut, RedundantBefore = 0, Redundant = 0;
    const char* Line = "";
  };
  const TCase Cases[] = {
      {3, 0, 0, 0, 0, "3 resent (by channel 3)"},
      {0, 0, 40, 0, 0, "0 resent (by channel 0); 40 copies pushed out unacknowledged"},
      {2, 40, 40, 0, 0, "2 resent (by channel 2)"},
      {1, 40, 45, 0, 0, "1 resent (by channel 1); 5 copies pushed out unacknowledged"},
      {0, 0, 0, 10, 22, "0 resent (by channel 0); 12 pieces sent beside their packets' data"},
      {1, 0, 5, 22, 22, "1 resent (by channel 1); 5 copies pushed out unacknowledged"},
  };
  for (const TCase& Case : Cases)
  {
    TReorderStatistics Before;
    Before.PushedOut = Case.PushedOutBefore;
    Before.Redundant = Case.RedundantBefore;
    TReorderStatistics Now = Before;
    for (uint64_t I = 0; I < Case.Resends; ++I)
      Now.CountResend(0);
    Now.PushedOut = Case.PushedOut;
    Now.Redundant = Case.Redundant;
    EXPECT_EQ(Now.DescribeResends(Before), Case.Line);
  }
}

// With a long timeout acknowledged copies wait in the heap until their due
// time; the limit counts only the kept ones, so the one copy the peer still
// waits for stays, and the heap sheds the acknowledged ones at twice the
// limit.
TEST_F(RetransmissionManagerTest, AcknowledgedCopiesNeverPushOutAKeptOne)
{
  constexpr uint32_t Limit = TRetransmissionManager::MaxCopies;
  Keep(0); // lost: never acknowledged, due first
  Clock.Set(1000);
  for (uint32_t Seq = 1; Seq < 2 * Limit + 100; ++Seq)
  {
    Keep(Seq);
    if (Seq % 1000 == 0) // the last thousand, slice 0
    {
      TBytes Map(16);
      uint32_t Length = PutBase128(Map.data(), Seq - 999);
      Length += PutBase128(Map.data() + Length, 1000);
      Length += PutBase128(Map.data() + Length, 1);
      Map.resize(Length);
      Ack(0, Map, 1);
    }
    ASSERT_LE(Manager.QueuedCount(), 2 * int32_t(Limit)) << Seq;
  }
  EXPECT_EQ(Manager.CopyCount(), 100); // 0 and the last 99
  EXPECT_EQ(Manager.PushedOut(), 0u);
  Clock.Set(2 * TRetransmissionManager::InitialTimeout + TRetransmissionManager::AckPause);
  const auto Resent = ResendDue();
  EXPECT_EQ(Resent.size(), 1u);
  EXPECT_TRUE(std::any_of(Resent.begin(), Resent.end(), [](const auto& R) { return R.second == 0; }));
}

// A copy acknowledged and kept again under the same numbers (a new one) is
// resent on its own schedule only, never from the old one's place.
TEST_F(RetransmissionManagerTest, AcknowledgedCopyDoesNotStandInForItsSuccessor)
{
  Keep(7);
  Ack(0, {0x07, 0x01, 0x01}, 1);
  Clock.Set(1000);
  Keep(7);
  const uint64_t T = uint64_t(Manager.Timeout());
  Clock.Set(2 * TRetransmissionManager::InitialTimeout +
            TRetransmissionManager::AckPause); // the old one's time
  EXPECT_TRUE(ResendDue().empty());
  Clock.Set(1000 + 2 * T + TRetransmissionManager::AckPause);
  EXPECT_EQ(ResendDue().size(), 1u);
}

TEST_F(RetransmissionManagerTest, EarlyAcknowledgementFeedsA25msSample)
{
  Keep(0);
  Clock.Set(10);
  Ack(1, {}, 0); // base alone acknowledges nothing by the map
  EXPECT_EQ(Manager.Timeout(), 500);
  Keep(1);
  Clock.Set(20);
  Ack(1, {0x00, 0x01, 0x01}, 1);
  TLatencyEstimate Expected;
  InitLatencyEstimate(Expected, 500);
  EXPECT_EQ(Manager.Timeout(), UpdateLatencyEstimate(Expected, 25));
}

// A channel fell silent at 200: the copies sent since then and not yet
// acknowledged fall due at once; the older ones keep their schedule, in
// order of their due times. A resend is a sending like the first.
// Expedited copies go oldest first.
TEST_F(RetransmissionManagerTest, ExpeditedCopiesFallDueAtOnceTheOthersKeepTheirTime)
{
  for (uint32_t Seq = 0; Seq < 40; ++Seq)
  {
    Clock.Set(Seq * 10);
    Keep(Seq);
  }
  Clock.Set(395);
  Ack(0, {25, 1, 1}, 1); // skip 25, run 1, slice 0: sequence 25
  Clock.Set(400);
  EXPECT_TRUE(ResendDue().empty());
  EXPECT_EQ(Manager.ExpediteSince(200), 19);
  std::vector<uint32_t> Resent = ResendDueFirstBytes();
  const uint8_t* Piece;
  uint32_t Length;
  // Oldest first, as the peer delivers them.
  std::vector<uint32_t> Expected;
  for (uint32_t Seq = 20; Seq < 40; ++Seq)
    if (Seq != 25)
      Expected.push_back(Seq);
  EXPECT_EQ(Resent, Expected);
  // Sent at 400: nothing to do for a silence since 401; a silence since 400
  // (another channel) may have swallowed the resends.
  EXPECT_EQ(Manager.ExpediteSince(401), 0);
  Clock.Set(450);
  EXPECT_EQ(Manager.ExpediteSince(400), 19);
  EXPECT_EQ(ResendDue().size(), 19u);
  // The older copies come when their own time does, earliest first.
  Resent.clear();
  for (Clock.Set(401); Now() <= 1190 + TRetransmissionManager::AckPause; Clock.Advance(1))
    while (Manager.PeekDue(Piece, Length))
    {
      Resent.push_back(Piece[0]);
      Manager.RescheduleHead();
    }
  Expected.clear();
  for (uint32_t Seq = 0; Seq < 20; ++Seq)
    Expected.push_back(Seq);
  EXPECT_EQ(Resent, Expected);
}

// The oldest copies of a silent channel's span are often due already when
// the silence is noticed: they count as owed like the rest and go first, as
// the peer holds everything behind them. Left at their own due time they
// went out after the younger ones (and, uncounted, one per pass).
// An unreliable flow's pieces: never due on their own, released when their
// keep runs out; expedited, each goes out once, oldest first, and is gone.
TEST_F(RetransmissionManagerTest, RecentCopiesGoOutOnlyWhenExpeditedAndOnlyOnce)
{
  const TBytes Piece(40, 0);
  for (uint32_t Seq = 0; Seq < 20; ++Seq)
  {
    Clock.Set(Seq * 50);
    const TBytes Numbered(40, uint8_t(Seq));
    ASSERT_TRUE(Manager.Add(Numbered.data(), 40, Seq, 0, true));
  }
  // At 1200 the copies sent before 200 are past their keep.
  for (Clock.Set(950); Now() <= 1200; Clock.Advance(1))
    EXPECT_TRUE(ResendDue().empty()) << Now();
  Manager.Add(Piece.data(), 40, 20, 0, true);
  EXPECT_EQ(Manager.CopyCount(), 21 - 5);
  // A silence since 700: sequences 14..20 (sent at 700..950 and 1201).
  EXPECT_EQ(Manager.ExpediteSince(700), 7);
  EXPECT_EQ(ResendDueFirstBytes(), (std::vector<uint32_t>{14, 15, 16, 17, 18, 19, 0}));
  EXPECT_EQ(Manager.CopyCount(), 21 - 5 - 7);
  EXPECT_TRUE(ResendDue().empty());
  EXPECT_EQ(Manager.ExpediteSince(700), 0);
  // The rest runs out with its keep.
  Clock.Set(2000);
  Manager.Add(Piece.data(), 40, 21, 0, true);
  EXPECT_EQ(Manager.CopyCount(), 1);
}

// A silence brings back only the copies whose carriers all fell in doubt
// and whose packet's parity cannot make up for them; a resend's channel is
// the one that counts from then on.
TEST_F(RetransmissionManagerTest, ASilenceExpeditesOnlyWhatItsChannelsMayHaveSwallowed)
{
  constexpr uint32_t W1 = 1, W2 = 2, W3 = 4;
  // (carriers, redundancy) of sequences 0..5.
  const std::pair<uint32_t, uint32_t> Sent[] = {{W1, 0}, {W2, 0}, {W1 | W2, 0}, {W1, 1}, {W3, 1}, {0, 0}};
  for (uint32_t Seq = 0; Seq < 6; ++Seq)
  {
    Clock.Set(100 + Seq);
    Keep(Seq);
    if (Sent[Seq].first != 0)
      Manager.NoteCarrier(Seq, 0, Sent[Seq].first, Sent[Seq].second);
  }
  Clock.Set(200);
  // wan1 silent: its lone whole copy and the copy never sent.
  EXPECT_EQ(Manager.ExpediteSince(100, W1), 2);
  EXPECT_EQ(ResendDueFirstBytes(W2), (std::vector<uint32_t>{0, 5}));
  // Resent on wan2 at 200; now wan2 falls silent as well, with wan1 still
  // in doubt: the resends, the copies on either and the slice whose parity
  // covers one lost piece only; not the slice on wan3.
  EXPECT_EQ(Manager.ExpediteSince(100, W1 | W2), 5);
  Clock.Set(300);
  std::vector<uint32_t> Again = ResendDueFirstBytes(W3);
  std::sort(Again.begin(), Again.end());
  EXPECT_EQ(Again, (std::vector<uint32_t>{0, 1, 2, 3, 5}));
  // Those five went on wan3 at 300: its silence alone brings them back.
  EXPECT_EQ(Manager.ExpediteSince(300, W1 | W2), 0);
  EXPECT_EQ(Manager.ExpediteSince(300, W3), 5);
}

TEST_F(RetransmissionManagerTest, ExpeditedSpanIncludesCopiesAlreadyDueOldestFirst)
{
  constexpr uint64_t FirstDue = 2 * TRetransmissionManager::InitialTimeout + TRetransmissionManager::AckPause;
  const std::vector<std::pair<uint32_t, uint64_t>> Sent = {{7, 50}, {0, 100}, {1, 150}, {2, 1000}, {3, 1050}};
  for (const auto& [Seq, At] : Sent)
  {
    Clock.Set(At);
    Keep(Seq);
  }
  // Sequence 0 is due, sequence 1 not yet; 7 was sent before the silence.
  Clock.Set(100 + FirstDue + 20);
  EXPECT_EQ(Manager.ExpediteSince(100), 4);
  // 7, before the span, is due by its own time, after the span's sendings.
  EXPECT_EQ(ResendDueFirstBytes(), (std::vector<uint32_t>{0, 1, 2, 3, 7}));
}

// The receiver acknowledges every 50 ms what came in since its last record:
// a piece waits up to that pause plus the round trip, and the record lists
// the pieces oldest first, so the mean follows the quickest. Steady traffic
// of this kind must see no resend of a piece that is only waiting for its
// record.
TEST_F(RetransmissionManagerTest, PiecesAwaitingTheNextRecordAreNotResent)
{
  constexpr uint32_t Pause = 50, RoundTrip = 10;
  size_t Resent = 0;
  for (Clock.Set(0); Now() < 3000; Clock.Advance(1))
  {
    Keep(uint32_t(Now()));
    // Sequences Now() - 60 .. Now() - 11: skip 0, run 50, slice 0.
    if (Now() >= Pause + RoundTrip && Now() % Pause == RoundTrip)
      Ack(uint32_t(Now() - Pause - RoundTrip), {0x00, uint8_t(Pause), 0x01}, 1);
    Resent += ResendDue().size();
  }
  EXPECT_EQ(Resent, 0u);
  EXPECT_LT(Manager.Timeout(), int32_t(Pause)) << "the mean alone would not cover the pause";
}

// Nine pieces in ten take a fast channel (acknowledged after 12 ms), every
// tenth a slow one whose queue holds it 150 ms. The mean follows the fast
// ones; the slow pieces are never lost and must not be resent. Once the slow
// channel has carried nothing for two windows, a piece that is not
// acknowledged falls due on the mean again.
TEST_F(RetransmissionManagerTest, PiecesOfASlowerChannelAreNotResent)
{
  auto AckOne = [this](uint32_t Seq)
  {
    uint8_t Map[8];
    uint32_t N = PutBase128(Map, Seq); // skip from base 0
    Map[N++] = 1;                      // run 1
    Map[N++] = 1;                      // whole packet
    Ack(0, TBytes(Map, Map + N), 1);
  };
  size_t Resent = 0;
  for (Clock.Set(0); Now() < 3000; Clock.Advance(1))
  {
    Keep(uint32_t(Now()));
    if (Now() >= 12 && (Now() - 12) % 10 != 0)
      AckOne(uint32_t(Now() - 12));
    if (Now() >= 150 && (Now() - 150) % 10 == 0)
      AckOne(uint32_t(Now() - 150));
    // Before the first slow acknowledgement nothing tells of the slow
    // channel: those pieces go out again.
    const size_t Due = ResendDue().size();
    Resent += Now() >= 300 ? Due : 0;
  }
  EXPECT_EQ(Resent, 0u);
  EXPECT_LT(2 * Manager.Timeout() + int32_t(TRetransmissionManager::AckPause), 150);

  // Fast pieces only from now on; piece 5000 is never acknowledged.
  for (Clock.Set(3000); Now() < 5000; Clock.Advance(1))
  {
    Keep(uint32_t(Now()));
    AckOne(uint32_t(Now() - 12));
    ResendDue();
  }
  Keep(5000);
  const uint64_t Due = 5000 + 2 * uint64_t(Manager.Timeout()) + TRetransmissionManager::AckPause;
  for (; Now() < Due; Clock.Advance(1))
  {
    if (Now() < 5012)
      AckOne(uint32_t(Now() - 12));
    const auto Early = ResendDue();
    ASSERT_TRUE(Early.empty()) << Now();
  }
  EXPECT_EQ(ResendDue().size(), 1u);
}

// Every copy goes out exactly when its schedule says, once per due time,
// never after its acknowledgement, while the timeout first falls (later
// copies then fall due before earlier ones) and later rises again (pieces
// acknowledged only after a resend), with a silent channel's span expedited
// midway. The model keeps each copy's due time from the timeout at its
// (re)sending; acknowledgements come within 30 ms of a first sending, so the
// slowest-acknowledgement floor never reaches past the timeout's due time.
TEST_F(RetransmissionManagerTest, EveryCopyGoesOutExactlyOnItsDueTime)
{
  struct TModel
  {
    uint64_t Sent = 0;
    uint64_t Due = 0;
    uint64_t AckAt = UINT64_MAX;
    uint32_t Resends = 0;
    bool LateAck = false; // acknowledged 10 ms after its first resend
    bool Gone = false;
  };
  const uint64_t P = TRetransmissionManager::AckPause;
  const auto Due = [this, P](uint64_t At, uint32_t Resends)
  { return At + (2 * uint64_t(Resends) + 2) * uint64_t(Manager.Timeout()) + P; };
  std::mt19937 Random(40);
  std::vector<TModel> Copies;
  uint32_t NextSeq = 0;
  size_t Resends = 0;
  for (Clock.Set(0); Now() <= 20000; Clock.Advance(1))
  {
    for (uint32_t Seq = 0; Seq < Copies.size(); ++Seq)
      if (TModel& Copy = Copies[Seq]; !Copy.Gone && Copy.AckAt == Now())
      {
        uint8_t Map[8];
        uint32_t N = PutBase128(Map, Seq);
        Map[N++] = 1;
        Map[N++] = 1;
        Ack(0, TBytes(Map, Map + N), 1);
        Copy.Gone = true;
      }
    if (Now() < 4000 && Now() % 3 == 0)
    {
      TModel Copy;
      Copy.Sent = Now();
      Copy.Due = Due(Now(), 0);
      const uint32_t Fate = Random() % 10;
      if (Fate < 7)
        Copy.AckAt = Now() + 5 + Random() % 26;
      Copy.LateAck = Fate == 7; // 8 and 9: lost for good
      uint8_t Piece[8] = {};
      PutLE32(Piece, NextSeq);
      ASSERT_TRUE(Manager.Add(Piece, sizeof Piece, NextSeq, 0));
      Copies.push_back(Copy);
      ++NextSeq;
    }
    if (Now() == 5000)
    {
      int32_t Owed = 0;
      for (TModel& Copy : Copies)
        if (!Copy.Gone && Copy.Sent >= 2500)
        {
          Copy.Due = Now(); // due at once
          ++Owed;
        }
      EXPECT_EQ(Manager.ExpediteSince(2500), Owed);
    }
    const uint8_t* Piece;
    uint32_t Length;
    while (Manager.PeekDue(Piece, Length))
    {
      const uint32_t Seq = GetLE32(Piece);
      ASSERT_LT(Seq, Copies.size());
      TModel& Copy = Copies[Seq];
      ASSERT_FALSE(Copy.Gone) << "seq " << Seq << " resent at " << Now() << " after it went";
      ASSERT_EQ(Copy.Due, Now()) << "seq " << Seq << " resent " << Copy.Resends + 1 << " times";
      Manager.RescheduleHead();
      ++Resends;
      Copy.Sent = Now();
      Copy.Gone = ++Copy.Resends == TRetransmissionManager::MaxResends;
      Copy.Due = Due(Now(), Copy.Resends);
      if (Copy.LateAck && Copy.Resends == 1)
        Copy.AckAt = Now() + 10;
    }
    for (uint32_t Seq = 0; Seq < Copies.size(); ++Seq)
      ASSERT_TRUE(Copies[Seq].Gone || Copies[Seq].Due > Now())
          << "seq " << Seq << " due at " << Copies[Seq].Due << ", now " << Now();
  }
  EXPECT_EQ(Manager.CopyCount(), 0);
  EXPECT_EQ(Manager.QueuedCount(), 0);
  EXPECT_GT(Resends, 1000u);
}

// A piece written into its reserved copy: kept and resent as Add keeps it;
// a copy that must go at once (below the acknowledged base, or the earliest
// due past the limit) leaves its piece in the fallback buffer first.
TEST_F(RetransmissionManagerTest, AReservedCopyIsKeptOrLeavesItsPieceBehind)
{
  TBytes Fallback(64, 0);
  const auto Write = [this, &Fallback](uint32_t Seq)
  {
    uint8_t* Piece = Manager.Reserve(40, Seq, 0);
    EXPECT_NE(Piece, nullptr);
    std::fill(Piece, Piece + 40, uint8_t(Seq));
    return Manager.Settle(Fallback.data());
  };
  const uint8_t* Kept = Write(3);
  EXPECT_NE(Kept, Fallback.data());
  const uint32_t FreeBlocks = Pools.Pool(0).FreeCount() + Pools.Pool(1).FreeCount();
  EXPECT_EQ(Manager.Reserve(40, 3, 0), nullptr) << "numbers already kept";
  EXPECT_EQ(Manager.CopyCount(), 1);
  EXPECT_EQ(Pools.Pool(0).FreeCount() + Pools.Pool(1).FreeCount(), FreeBlocks) << "no block kept for it";
  Clock.Set(2 * TRetransmissionManager::InitialTimeout + TRetransmissionManager::AckPause);
  EXPECT_EQ(ResendDueFirstBytes(), std::vector<uint32_t>{3});

  Ack(10, {}, 0);
  const uint8_t* Gone = Write(5);
  ASSERT_EQ(Gone, Fallback.data());
  EXPECT_EQ(TBytes(Gone, Gone + 40), TBytes(40, 5));
  EXPECT_EQ(Manager.CopyCount(), 0) << "3 went below the base as well";
}

} // namespace
} // namespace corvalin
