/*
 * Checks the handle that owns one packet buffer and gives it back to the pools it came from. Adopt
 * takes over a raw pointer; after that the packet leaves by destruction, Free, a move, Detach or
 * an accepted HandOver, and the handle is empty afterwards. The tests compare the pools' free
 * counts before and after each step, so a lost or doubly freed packet shows up as a wrong count.
 */
#include "routingcore/ownedpacket.h"

#include "routingcore/packetparsing.h"
#include "routingcore/packetpools.h"
#include "tests/support/capturelog.h"

#include <gtest/gtest.h>

#include <type_traits>
#include <utility>

namespace corvalin
{
namespace
{

// Two owners of one buffer must not compile; moving is the only way on.
static_assert(!std::is_copy_constructible_v<TOwnedPacket>);
static_assert(!std::is_copy_assignable_v<TOwnedPacket>);
static_assert(std::is_nothrow_move_constructible_v<TOwnedPacket>);
static_assert(!std::is_constructible_v<TOwnedPacket, TPacketBuffer*>, "a raw pointer is adopted explicitly");

// Every packet of these tests is of the second class (1792 bytes).
uint32_t FreeBlocks(const TPacketMemoryCacheManagers& Pools)
{
  return Pools.Pool(1).FreeCount();
}

TEST(OwnedPacket, AHandleThatGoesOutOfScopeReturnsItsPacketToItsOwnPools)
{
  // Two pools on one thread, as the engine tests' two peers have: each
  // packet finds the pools it came from.
  TPacketMemoryCacheManagers a(0, 0);
  TPacketMemoryCacheManagers b(0, 0);
  TPacketBuffer* first = a.AllocPacket(1000, 1);
  TPacketBuffer* second = b.AllocPacket(1000, 1);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  // Counted while both packets are out, so each return must show as exactly one more free block in
  // its own pool.
  const uint32_t aFree = FreeBlocks(a);
  const uint32_t bFree = FreeBlocks(b);
  {
    TOwnedPacket owned = TOwnedPacket::Adopt(first);
    TOwnedPacket other = TOwnedPacket::Adopt(second);
  }
  EXPECT_EQ(FreeBlocks(a), aFree + 1);
  EXPECT_EQ(FreeBlocks(b), bFree + 1);
}

TEST(OwnedPacket, MovingHandsOverWithoutAFreeAndDetachLetsGo)
{
  TPacketMemoryCacheManagers pools(0, 0);
  TOwnedPacket owned = TOwnedPacket::Adopt(pools.AllocPacket(100, 1));
  TPacketBuffer* raw = owned.Get();
  const uint32_t free = FreeBlocks(pools);
  TOwnedPacket next = std::move(owned);
  EXPECT_FALSE(owned);
  EXPECT_EQ(next.Get(), raw);
  // The new packet is allocated before the assignment frees the old one: the count drops by one
  // and rises again, ending where it was.
  next = TOwnedPacket::Adopt(pools.AllocPacket(100, 1));
  EXPECT_EQ(FreeBlocks(pools), free) << "the packet it held went back, the new one came out";
  TPacketBuffer* kept = next.Detach();
  EXPECT_FALSE(next);
  EXPECT_EQ(FreeBlocks(pools), free);
  // After Detach no handle frees the packet, so the caller has to.
  pools.FreePacket(kept, 0);
  EXPECT_EQ(FreeBlocks(pools), free + 1);
}

TEST(OwnedPacket, HandOverEmptiesTheHandleOnlyWhenTheCallTookThePacket)
{
  TPacketMemoryCacheManagers pools(0, 0);
  TOwnedPacket owned = TOwnedPacket::Adopt(pools.AllocPacket(100, 1));
  TPacketBuffer* raw = owned.Get();
  // A callback that returns false has not taken the packet, so the handle must keep it or nobody
  // would free it.
  EXPECT_FALSE(owned.HandOver([](TPacketBuffer*) { return false; }));
  EXPECT_EQ(owned.Get(), raw);
  TPacketBuffer* taken = nullptr;
  EXPECT_TRUE(owned.HandOver(
      [&](TPacketBuffer* P)
      {
        taken = P;
        return true;
      }));
  EXPECT_FALSE(owned);
  EXPECT_EQ(taken, raw);
  // The callback would accept, yet the result is false because there is no packet to offer.
  EXPECT_FALSE(owned.HandOver([](TPacketBuffer*) { return true; })) << "an empty handle offers nothing";
  pools.FreePacket(taken, 0);
}

TEST(OwnedPacket, ReservePacketsAndCopiesKeepTheirPools)
{
  TPacketMemoryCacheManagers a(1, 1);
  TPacketMemoryCacheManagers b(0, 0);
  // A reserve packet goes back to its reserve after every round through it.
  TPacketBuffer* spare = a.WaitForEmptyPacket(100, 0);
  ASSERT_NE(spare, nullptr);
  // Read while the spare packet is out, so its return must raise the count by one.
  const int32_t reserve = a.ReserveCount(1);
  // The flag marks the packet as belonging to the reserve, and the release has to send it back
  // there.
  spare->Flags |= pfSpareReserve;
  TOwnedPacket::Adopt(spare).Free(3);
  EXPECT_EQ(a.ReserveCount(1), reserve + 1);
  // A copy into b's block keeps b as its pools.
  TPacketBuffer* source = a.AllocPacket(100, 1);
  TPacketBuffer* copy = b.AllocPacket(100, 1);
  source->L3 = source->Data() + 28;
  source->Size = 20;
  // The copy must not take over the source's pools along with its contents, or b's block would be
  // released into a.
  ASSERT_TRUE(CopyPacket(source, copy));
  const uint32_t bFree = FreeBlocks(b);
  TOwnedPacket::Adopt(copy).Free(4);
  EXPECT_EQ(FreeBlocks(b), bFree + 1);
  a.FreePacket(source, 0);
}

TEST(OwnedPacket, APacketWhosePoolsAreGoneIsReportedAndNotTouched)
{
  test::TCaptureLog log;
  // A zeroed block on the stack that no pool ever handed out, aligned so that it can be viewed as
  // a packet header. Its release may only be logged: putting it on a free list would leave a pool
  // pointing into this stack frame.
  alignas(16) uint8_t block[PacketHeaderRoom + 64] = {};
  auto* stray = reinterpret_cast<TPacketBuffer*>(block);
  stray->BlockSize = sizeof(block);
  TOwnedPacket::Adopt(stray).Free(5);
  // The 5 at the end is the argument given to Free, which lets the log tell the releasing places
  // apart.
  EXPECT_TRUE(log.Contains("Packet without live pools released 0 5"));
}

} // namespace
} // namespace corvalin
