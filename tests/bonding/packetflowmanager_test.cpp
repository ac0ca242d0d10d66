/*
 * Exercises a flow table with two levels: a cache of recently seen flows and a larger table whose
 * entries wait on idle lists. A new flow enters the cache, moves to the table when it has been
 * quiet for more than ten ticks, and is offered to the release handler once its list's limit has
 * passed. A lookup brings it back to the cache with a fresh tick. Time is a counter the tests
 * raise themselves, and flows change level by age only when expiry is run. Random draws serve only
 * to seed the hash.
 */
#include "bonding/packetflowmanager.h"
#include "tests/support/seededrandom.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <set>
#include <vector>

namespace corvalin
{
namespace
{

// Builds a distinct key for each N below 2^24, carried in the last three source address bytes. The
// source port wraps at 16 bits, so it alone would not tell keys apart. Zeroing the key first also
// leaves it without a lookup hint.
TFlowKey MakeKey(uint32_t N, uint16_t Segment = 0)
{
  TFlowKey key{};
  key.SourceAddress[15] = uint8_t(N);
  key.SourceAddress[14] = uint8_t(N >> 8);
  key.SourceAddress[13] = uint8_t(N >> 16);
  key.DestinationAddress[15] = 1;
  key.Segment = Segment;
  key.Family = 4;
  key.Protocol = 6;
  key.SourcePort = uint16_t(N * 7);
  key.DestinationPort = 80;
  return key;
}

// Stands in for the owner of the flows: Allow decides whether an idle flow may go, and Released
// keeps the order of departure. The recorded pointers are only compared, never followed.
struct TRecordingHandler : TFlowReleaseHandler
{
  bool Allow = true;
  std::vector<TPacketFlow*> Released;
  bool CanRelease(TPacketFlow*) override { return Allow; }
  void Release(TPacketFlow* Flow) override { Released.push_back(Flow); }
};

struct FlowTableTest : ::testing::Test
{
  std::atomic<uint32_t> Tick{1000};
  TRecordingHandler Handler;
  TSeededRandom Random;
  // Declared last because it keeps the addresses of the handler, the tick and the random source,
  // which must exist before it and outlive it.
  TPacketFlowManager Manager{&Handler, &Tick, TPacketFlowManager::DefaultMaxFlows, &Random};

  TPacketFlow* Add(uint32_t N, uint16_t Segment = 0, uint8_t List = 0)
  {
    TPacketFlow* f = Manager.AllocFlowRecord();
    f->Key = MakeKey(N, Segment);
    f->ReverseFlow = nullptr;
    f->Group = nullptr;
    f->IdleList = List;
    // AddFlow returns true when the key is already known, so false means that the record was taken
    // in.
    EXPECT_FALSE(Manager.AddFlow(f));
    return f;
  }
  void Advance(uint32_t Ticks)
  {
    Tick += Ticks;
    Manager.ExpireFlows();
  }
};

// The limit is inclusive: an age of 10 ticks stays in the cache and 11 leaves it. The flow then
// sits in the table and on idle list 0, the one Add picks by default.
TEST_F(FlowTableTest, RecentCacheKeepsAFlowTenTicksAndMovesItAtEleven)
{
  TPacketFlow* f = Add(1);
  Advance(10);
  EXPECT_TRUE(Manager.InRecent(f));
  Advance(1);
  EXPECT_FALSE(Manager.InRecent(f));
  EXPECT_EQ(Manager.TableCount(), 1u);
  EXPECT_EQ(Manager.IdleListLength(0), 1u);
}

// List 0 allows 20 ticks of idleness (2 s): at 21 the flow is offered.
TEST_F(FlowTableTest, IdleListReleaseTicks)
{
  struct TCase
  {
    uint8_t List;
    uint32_t Stays, Released; // ticks after last seen
  };
  for (TCase c : {TCase{0, 20, 21}, TCase{1, 50, 51}, TCase{4, 300, 301}, TCase{7, 36000, 36001}})
  {
    std::atomic<uint32_t> tick{5000};
    TRecordingHandler handler;
    TPacketFlowManager manager(&handler, &tick, TPacketFlowManager::DefaultMaxFlows, &Random);
    TPacketFlow* f = manager.AllocFlowRecord();
    f->Key = MakeKey(9);
    f->ReverseFlow = nullptr;
    f->IdleList = c.List;
    manager.AddFlow(f);
    tick += 11;
    manager.ExpireFlows();
    ASSERT_EQ(manager.IdleListLength(c.List), 1u);
    // Ages are counted from the last sighting, not from the move to the table. For list 0 the
    // steps are 11, then 20 - 11 = 9, then 1, which ends at 21 ticks.
    tick += c.Stays - 11;
    manager.ExpireFlows();
    EXPECT_EQ(manager.FlowCount(), 1u) << int(c.List);
    tick += c.Released - c.Stays;
    manager.ExpireFlows();
    EXPECT_EQ(manager.FlowCount(), 0u) << int(c.List);
    EXPECT_EQ(handler.Released, std::vector<TPacketFlow*>{f});
  }
}

// From tick 1000 the flow is refused at 1021 and stamped anew. It leaves the cache by 1041, at age
// 20, and is released at 1042, at age 21.
TEST_F(FlowTableTest, RefusedReleaseGoesBackToTheRecentCacheAndWaitsAFullRoundAgain)
{
  TPacketFlow* f = Add(1);
  Handler.Allow = false;
  Advance(11);
  Advance(10); // 21 ticks: offered, refused, promoted with a fresh tick
  EXPECT_TRUE(Manager.InRecent(f));
  EXPECT_EQ(f->LastSeen, int32_t(Tick.load()));
  EXPECT_TRUE(Handler.Released.empty());
  Handler.Allow = true;
  Advance(10);
  EXPECT_TRUE(Manager.InRecent(f));
  Advance(10); // 20 ticks since the refusal: in the table, not yet due
  EXPECT_FALSE(Manager.InRecent(f));
  EXPECT_EQ(Manager.FlowCount(), 1u);
  Advance(1);
  EXPECT_EQ(Manager.FlowCount(), 0u);
  EXPECT_EQ(Handler.Released, std::vector<TPacketFlow*>{f});
}

TEST_F(FlowTableTest, LookupPromotesFromTheTableAndLeavesAHint)
{
  TPacketFlow* f = Add(42);
  Advance(11);
  ASSERT_FALSE(Manager.InRecent(f));
  TFlowKey packet = MakeKey(42);
  EXPECT_EQ(Manager.TouchFlow(packet, false), f);
  EXPECT_TRUE(Manager.InRecent(f));
  EXPECT_EQ(Manager.IdleListLength(0), 0u);
  EXPECT_NE(packet.FlowHintSize, 0u);
  // A stale or wrong hint only misses: the lookup hashes instead.
  packet.FlowHintBucket = 12345678;
  EXPECT_EQ(Manager.TouchFlow(packet, false), f);
  TFlowKey other = MakeKey(43);
  // Flow 43 was never added. Carrying the hint of flow 42 must not return that flow, because the
  // full key decides.
  other.FlowHintBucket = packet.FlowHintBucket;
  other.FlowHintSize = packet.FlowHintSize;
  EXPECT_EQ(Manager.TouchFlow(other, false), nullptr);
}

TEST_F(FlowTableTest, SegmentFallbackFindsTheFlowOfSegmentZeroOnlyWhenAsked)
{
  TPacketFlow* f = Add(5, 0);
  for (bool inTable : {false, true})
  {
    // The first round searches the recent cache, the second the table, since the fallback must
    // work at both levels. A fresh key in each round keeps a hint from the first from helping the
    // second.
    if (inTable)
      Advance(11);
    TFlowKey vlan = MakeKey(5, 12);
    EXPECT_EQ(Manager.TouchFlow(vlan, false), nullptr) << inTable;
    EXPECT_EQ(Manager.TouchFlow(vlan, true), f) << inTable;
    EXPECT_NE(vlan.FlowHintSize, 0u);
  }
}

TEST_F(FlowTableTest, TouchRefreshesBothDirections)
{
  TPacketFlow* a = Add(1);
  TPacketFlow* b = Add(2);
  a->ReverseFlow = b;
  b->ReverseFlow = a;
  // Raises the tick without running expiry, so the new LastSeen values can only come from the
  // touch.
  Tick += 5;
  TFlowKey packet = MakeKey(1);
  Manager.TouchFlow(packet, false);
  EXPECT_EQ(a->LastSeen, int32_t(Tick.load()));
  EXPECT_EQ(b->LastSeen, int32_t(Tick.load()));
  // Releasing one clears the other's back pointer.
  Advance(11);
  // Both flows were last seen at the same tick and are now 32 ticks old, past the 20 of list 0, so
  // they go in the same expiry although they point at each other.
  Advance(21);
  EXPECT_EQ(Manager.FlowCount(), 0u);
}

TEST_F(FlowTableTest, KnownKeysAreNotAddedTwice)
{
  TPacketFlow* f = Add(7);
  TPacketFlow* dup = Manager.AllocFlowRecord();
  dup->Key = MakeKey(7);
  // A refused record still belongs to the caller, who has to free it; here it is offered again
  // after the first flow has moved to the table, then freed.
  EXPECT_TRUE(Manager.AddFlow(dup));
  Advance(11);
  EXPECT_TRUE(Manager.AddFlow(dup)); // in the table now
  Manager.FreeFlowRecord(dup);
  EXPECT_EQ(Manager.FlowCount(), 1u);
  EXPECT_FALSE(Manager.InRecent(f));
}

TEST_F(FlowTableTest, MoveBetweenIdleListsAndForgetAGroup)
{
  // A made-up address that serves only as an identity to compare; nothing may read through it.
  auto* group = reinterpret_cast<TConnectedTunnelInterfaceGroup*>(0x100);
  TPacketFlow* a = Add(1);
  TPacketFlow* b = Add(2);
  TPacketFlow* c = Add(3);
  a->Group = group;
  c->Group = group;
  Advance(11);
  Manager.MoveFlowToList(a, 6);
  EXPECT_EQ(Manager.IdleListLength(0), 2u);
  EXPECT_EQ(Manager.IdleListLength(6), 1u);
  TFlowKey key = MakeKey(3);
  Manager.TouchFlow(key, false); // c back in the recent cache
  // By now one flow of the group is on list 6 and the other in the recent cache, so both levels
  // must be searched. The flow without a group stays.
  Manager.ForgetTunnelGroup(group);
  EXPECT_EQ(Manager.FlowCount(), 1u);
  EXPECT_EQ(Handler.Released.size(), 2u);
  EXPECT_EQ(Manager.IdleListLength(6), 0u);
  EXPECT_EQ(Manager.RecentCount(), 0u);
  TFlowKey kb = MakeKey(2);
  EXPECT_EQ(Manager.TouchFlow(kb, false), b);
}

// The limit counts records as they are allocated: neither of the first two is ever added, yet the
// third request gets null.
TEST_F(FlowTableTest, RefusesNewFlowsAtItsLimit)
{
  TPacketFlowManager small(&Handler, &Tick, 2, &Random);
  EXPECT_NE(small.AllocFlowRecord(), nullptr);
  EXPECT_NE(small.AllocFlowRecord(), nullptr);
  EXPECT_EQ(small.AllocFlowRecord(), nullptr);
}

// Many flows in and out of both levels: every key finds its own record and
// the counts add up (growth and the backward-shift deletion included).
TEST_F(FlowTableTest, RandomChurnKeepsTheIndexExact)
{
  std::mt19937 random(11);
  std::map<uint32_t, TPacketFlow*> live;
  for (int round = 0; round < 40; ++round)
  {
    for (int i = 0; i < 500; ++i)
    {
      const uint32_t n = random() % 20000;
      if (live.count(n) == 0)
        live[n] = Add(n);
      else
      {
        TFlowKey key = MakeKey(n);
        ASSERT_EQ(Manager.TouchFlow(key, false), live[n]);
      }
    }
    // At most 14 ticks pass per round, so a flow can reach the table in one round but needs at
    // least two untouched ones to be released.
    Advance(static_cast<uint32_t>(random() % 15));
    // The released flows leave the model before the next round adds any, so a record handed out
    // again for another key cannot be mistaken for the old one.
    for (auto* f : Handler.Released)
      for (auto it = live.begin(); it != live.end(); ++it)
        if (it->second == f)
        {
          live.erase(it);
          break;
        }
    Handler.Released.clear();
    ASSERT_EQ(Manager.FlowCount(), live.size());
    ASSERT_EQ(Manager.RecentCount() + Manager.TableCount(), live.size());
  }
  for (auto& [n, f] : live)
  {
    TFlowKey key = MakeKey(n);
    ASSERT_EQ(Manager.TouchFlow(key, false), f);
  }
}

// The table keys its hash with a secret drawn once, at creation, from the
// source it is given: the same draws give the same secret, other draws
// another, and lookups draw nothing.
TEST(FlowTableSeed, TheSecretIsDrawnOnceFromTheGivenSource)
{
  std::atomic<uint32_t> tick{1};
  TSeededRandom first(1), same(1), other(2);
  TPacketFlowManager a(nullptr, &tick, 16, &first), b(nullptr, &tick, 16, &same),
      c(nullptr, &tick, 16, &other);
  EXPECT_EQ(first.Draws.size(), 4u);
  EXPECT_EQ(std::memcmp(&a.HashSeed(), &b.HashSeed(), sizeof(TFlowHashSeed)), 0);
  EXPECT_NE(std::memcmp(&a.HashSeed(), &c.HashSeed(), sizeof(TFlowHashSeed)), 0);

  TPacketFlow* f = a.AllocFlowRecord();
  f->Key = MakeKey(3);
  f->ReverseFlow = nullptr;
  EXPECT_FALSE(a.AddFlow(f));
  TFlowKey key = MakeKey(3);
  EXPECT_EQ(a.TouchFlow(key, false), f);
  // Still the four draws made at construction: neither adding nor finding a flow took another.
  EXPECT_EQ(first.Draws.size(), 4u);
}

} // namespace
} // namespace corvalin
