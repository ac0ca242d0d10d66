/*
 * Exercises the block pools behind packets and fragments: which size class serves a request, what
 * an allocation clears, and where a freed block goes. A class pool grows by chunks and belongs to
 * one thread, while a reserve is a locked queue of spare packets that other threads may take from
 * and return to. Maintain moves blocks between the two to keep each reserve within its marks. The
 * tests mostly compare ReserveCount and FreeCount before and after a step, so a block that took
 * the wrong way shows as a count off by one.
 */
#include "routingcore/packetpools.h"

#include "tests/support/capturelog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace corvalin
{
namespace
{

TEST(PacketPools, SizeClassesSplitWhereTheHeaderRoomSays)
{
  TPacketMemoryCacheManagers pools(0, 0);
  struct TCase
  {
    uint32_t Size;
    uint32_t BlockSize;
  };
  // Each pair sits on both sides of a class limit. The header room is 248 bytes, so 40 + 248 = 288
  // just fills the smallest block and 41 needs the next; at the top, 32768 + 248 = 33016.
  const TCase cases[] = {{0, 288},      {40, 288},      {41, 1792},     {1544, 1792},
                         {1545, 16896}, {16648, 16896}, {16649, 33016}, {32768, 33016}};
  for (const auto& c : cases)
  {
    TPacketBuffer* p = pools.AllocPacket(c.Size, 1);
    ASSERT_NE(p, nullptr) << c.Size;
    EXPECT_EQ(p->BlockSize, c.BlockSize) << c.Size;
    // The packet and its headroom fit in the block.
    EXPECT_LE(PacketHeaderRoom + c.Size, p->BlockSize) << c.Size;
    pools.FreePacket(p, 2);
  }
  EXPECT_EQ(pools.Pool(0).CacheName(), "PacketCache288");
  EXPECT_EQ(pools.Pool(3).CacheName(), "PacketCache33016");
}

TEST(PacketPools, OversizedRequestsFailAndAreReported)
{
  test::TCaptureLog log;
  TPacketMemoryCacheManagers pools(0, 0);
  EXPECT_EQ(pools.AllocPacket(32769, 95), nullptr);
  EXPECT_TRUE(log.Contains("3248324A2AE34231"));
  EXPECT_TRUE(log.Contains("AllocPacket failed 32769 95"));
  uint32_t blockSize = 0;
  // AllocBlock takes the size of the whole block and adds no header room, so its limit is 33016
  // where AllocPacket's is 32768.
  EXPECT_EQ(pools.AllocBlock(33017, 1, blockSize), nullptr);
  EXPECT_EQ(pools.AllocClearedBlock(33017, 1, blockSize), nullptr);
  void* b = pools.AllocBlock(33016, 1, blockSize);
  EXPECT_EQ(blockSize, 33016u);
  pools.FreeBlock(b, blockSize, 1);

  log.Clear();
  int dummy = 0;
  // These sizes must be refused before the pointer is used: dummy lives on the stack, and an
  // accepted free would hand its address out later as a block.
  pools.FreeBlock(&dummy, 0, 7);
  pools.FreeBlock(&dummy, 33017, 8);
  const uint32_t free1 = pools.Pool(1).FreeCount();
  pools.FreeBlock(&dummy, 300, 9); // between two classes: it would overrun in class 1
  EXPECT_EQ(pools.Pool(1).FreeCount(), free1);
  alignas(16) uint8_t fake[PacketHeaderRoom] = {};
  auto* forged = reinterpret_cast<TPacketBuffer*>(fake);
  forged->BlockSize = 1000;
  // The mark would send this buffer to a reserve, so the size check has to come first; 1000 is no
  // class size.
  TPacketMemoryCacheManagers::BindToReserve(*forged);
  pools.FreePacket(forged, 10);
  EXPECT_EQ(pools.ReserveCount(1), 0);
  EXPECT_TRUE(log.Contains("Invalid packet size freed 1000 10"));
  EXPECT_TRUE(log.Contains("Invalid packet size freed 300 9"));
  EXPECT_TRUE(log.Contains("Invalid packet size freed 0 7"));
  EXPECT_TRUE(log.Contains("Invalid packet size freed 33017 8"));
  EXPECT_TRUE(log.Contains("3248324A2323CFA4"));
}

TEST(PacketPools, AllocClearsTheDescriptorAndHeadroomOnly)
{
  TPacketMemoryCacheManagers pools(0, 0);
  TPacketBuffer* p = pools.AllocPacket(1000, 1);
  // The pattern makes every byte that the next allocation does not clear visible.
  std::memset(static_cast<void*>(p), 0xAB, p->BlockSize);
  // The memset wiped the size as well, and FreePacket finds the class by it. Without the 1792 the
  // block would be refused, and the allocation below would not get it back.
  p->BlockSize = 1792;
  p->Flags = 0;
  p->ReserveMark = 0; // the pools' own byte: a class packet back to its pool
  pools.FreePacket(p, 1);
  TPacketBuffer* q = pools.AllocPacket(1000, 1); // the same block comes back first
  ASSERT_EQ(q, p);
  const auto* bytes = reinterpret_cast<const uint8_t*>(q);
  for (uint32_t i = 0; i < PacketHeaderRoom; ++i)
  {
    const bool blockSizeByte =
        i >= offsetof(TPacketBuffer, BlockSize) && i < offsetof(TPacketBuffer, BlockSize) + 4;
    const bool poolsByte =
        i >= offsetof(TPacketBuffer, PoolIndex) && i < offsetof(TPacketBuffer, PoolIndex) + 4;
    ASSERT_TRUE(blockSizeByte || poolsByte || bytes[i] == 0) << i;
  }
  EXPECT_EQ(q->BlockSize, 1792u);
  EXPECT_NE(q->PoolIndex, 0u) << "the block names the pools it returns to";
  EXPECT_EQ(bytes[PacketHeaderRoom], 0xAB); // the data beyond the headroom is not touched
  EXPECT_EQ(q->Data(), bytes + sizeof(TPacketBuffer));
  pools.FreePacket(q, 1);
}

TEST(PacketPools, ReservePacketsCycleThroughTheirReserve)
{
  TPacketMemoryCacheManagers pools(3, 3);
  EXPECT_EQ(pools.ReserveCount(1), 3);
  TPacketBuffer* p = pools.WaitForEmptyPacket(1000, -1);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(pools.ReserveCount(1), 2);
  EXPECT_EQ(p->Flags, 0u);
  EXPECT_EQ(p->BlockSize, 1792u);
  p->Flags = pfSpareReserve;
  p->Size = 77;
  p->Seq = 5;
  p->L3 = p->Data() + 28;
  pools.FreePacket(p, 42);
  EXPECT_EQ(pools.ReserveCount(1), 3);
  // The reserve is FIFO: drain the older ones to find ours.
  std::vector<TPacketBuffer*> taken;
  TPacketBuffer* back = nullptr;
  for (int i = 0; i < 3; ++i)
  {
    auto* q = static_cast<TPacketBuffer*>(pools.WaitForEmptyPacket(1000, 0));
    ASSERT_NE(q, nullptr);
    if (q == p)
      back = q;
    taken.push_back(q);
  }
  ASSERT_EQ(back, p);
  // The fields set before the free must not reach the next user. BlockSize is the exception,
  // because the block needs it to find its class again.
  EXPECT_EQ(p->Size, 0u);
  EXPECT_EQ(p->Seq, 0u);
  EXPECT_EQ(p->L3, nullptr);
  EXPECT_EQ(p->BlockSize, 1792u);
  EXPECT_EQ(p->Flags, 0u); // WaitForEmptyPacket cleared the stored reason
  for (auto* q : taken)
    pools.ReturnToSpareQueue(q, 9);
  EXPECT_EQ(pools.ReserveCount(1), 3);
}

// While a packet waits in the reserve, Flags holds the reason code given to FreePacket, here 123
// in place of pfSpareReserve. Code that takes a packet out must therefore get Flags cleared first,
// which WaitForEmptyPacket does.
TEST(PacketPools, ReturnedPacketKeepsTheReasonInFlagsWhileQueued)
{
  TPacketMemoryCacheManagers pools(1, 1);
  TPacketBuffer* p = pools.WaitForEmptyPacket(10, 0);
  p->Flags = pfSpareReserve;
  pools.FreePacket(p, 123);
  EXPECT_EQ(p->Flags, 123u); // still owned by the reserve; read only to check
  EXPECT_EQ(p->BlockSize, 288u);
}

// Where a freed block goes is the pools' own mark, never the bulk-bonding
// flag 0x2 in Flags that users set, clear and copy.
TEST(PacketPools, TheReserveMarkAloneDecidesWhereABlockReturns)
{
  struct TCase
  {
    const char* Name;
    bool FromReserve;
    bool Bound; // a class packet bound to the reserve before it was freed
    uint32_t Flags;
    bool BackToReserve;
  };
  const TCase cases[] = {
      {"reserve packet, flags cleared", true, false, 0, true},
      {"reserve packet, other flags only", true, false, pfRetransmittable | pfTunnelMessage, true},
      {"reserve packet with the bulk flag", true, false, pfSpareReserve | pfRetransmittable, true},
      {"class packet with the bulk flag", false, false, pfSpareReserve | pfRetransmittable, false},
      {"class packet", false, false, 0, false},
      {"class packet bound to the reserve", false, true, 0, true},
  };
  for (const auto& c : cases)
  {
    // Fresh pools for each row, so that no row inherits the blocks of the one before.
    TPacketMemoryCacheManagers pools(2, 2);
    TPacketBuffer* p = c.FromReserve ? pools.WaitForEmptyPacket(1000, 0) : pools.AllocPacket(1000, 1);
    ASSERT_NE(p, nullptr) << c.Name;
    // Binding adds a block the reserve never had: it goes from 2 to 3 spares, above its high mark,
    // until a Maintain trims it.
    if (c.Bound)
      TPacketMemoryCacheManagers::BindToReserve(*p);
    p->Flags = c.Flags;
    const int32_t reserve = pools.ReserveCount(1);
    const uint32_t poolFree = pools.Pool(1).FreeCount();
    pools.FreePacket(p, 7);
    EXPECT_EQ(pools.ReserveCount(1), reserve + (c.BackToReserve ? 1 : 0)) << c.Name;
    EXPECT_EQ(pools.Pool(1).FreeCount(), poolFree + (c.BackToReserve ? 0 : 1)) << c.Name;
  }
}

// A reserve packet handed out again is still one, and a block trimmed from
// a reserve to its pool is not.
TEST(PacketPools, TheMarkFollowsTheBlockThroughTheReserveAndLeavesWithTheTrim)
{
  TPacketMemoryCacheManagers pools(1, 1);
  TPacketBuffer* p = pools.WaitForEmptyPacket(1000, 0);
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(TPacketMemoryCacheManagers::IsReservePacket(*p));
  pools.ReturnToSpareQueue(p, 3);
  // The second argument is the level to reach, not a number to add: the reserve goes from 1 to 3,
  // not to 4.
  pools.FillSpareQueue(1000, 3);
  ASSERT_EQ(pools.ReserveCount(1), 3);
  // The reserve is FIFO and each packet goes back to its end, so three rounds see three different
  // blocks.
  for (int i = 0; i < 3; ++i)
  {
    TPacketBuffer* q = pools.WaitForEmptyPacket(1000, 0);
    EXPECT_TRUE(TPacketMemoryCacheManagers::IsReservePacket(*q)) << i;
    pools.ReturnToSpareQueue(q, 4);
  }
  pools.Maintain(); // two go back to the pool
  ASSERT_EQ(pools.ReserveCount(1), 1);
  std::vector<TPacketBuffer*> blocks;
  for (int i = 0; i < 2; ++i)
  {
    uint32_t blockSize = 0;
    // Taken raw, because AllocPacket prepares the descriptor and could hide a mark that the trim
    // left behind. The header room has to be added by hand: 1000 + 248 = 1248, which the 1792-byte
    // class serves.
    auto* b = static_cast<TPacketBuffer*>(pools.AllocBlock(1000 + PacketHeaderRoom, 1, blockSize));
    ASSERT_NE(b, nullptr);
    EXPECT_FALSE(TPacketMemoryCacheManagers::IsReservePacket(*b)) << i;
    blocks.push_back(b);
  }
  for (auto* b : blocks)
    pools.FreeBlock(b, 1792, 1);
}

// An empty reserve does not fall back on the class pool, although that could still grow. With a
// wait of 0 the call returns null at once, so callers must check for it.
TEST(PacketPools, WaitForEmptyPacketFailsOnAnEmptyReserve)
{
  test::TCaptureLog log;
  TPacketMemoryCacheManagers pools(0, 0);
  EXPECT_EQ(pools.WaitForEmptyPacket(100, 0), nullptr);
  EXPECT_TRUE(log.Contains("WaitForEmptyPacket failed. Requested Size 100 QueueCount 0"));
}

TEST(PacketPools, MaintainTrimsToTheHighMarkAndRefillsToTheLowMark)
{
  TPacketMemoryCacheManagers pools(1000, 2000);
  for (int c = 0; c < PacketClassCount; ++c)
    EXPECT_EQ(pools.ReserveCount(c), 1000);
  // Filling by hand may pass the high mark of 2000; the limit is applied by the next Maintain.
  pools.FillSpareQueue(1000, 2500);
  EXPECT_EQ(pools.ReserveCount(1), 2500);
  pools.Maintain();
  EXPECT_EQ(pools.ReserveCount(1), 2000);
  for (int i = 0; i < 1000; ++i)
    ASSERT_NE(pools.WaitForEmptyPacket(10, 0), nullptr); // left to the pool's chunks on purpose
  EXPECT_EQ(pools.ReserveCount(0), 0);
  pools.Maintain();
  EXPECT_EQ(pools.ReserveCount(0), 1000);
}

// With a high mark of 2 and a low mark of 5, Maintain would trim to 2 and then refill to 5 on
// every call, so the high mark is raised to the low one.
TEST(PacketPools, HighMarkBelowLowMarkIsRaised)
{
  TPacketMemoryCacheManagers pools(5, 2);
  EXPECT_EQ(pools.HighMark(), 5);
}

// Under a ceiling the pools (packets and fragments together) stop growing:
// an allocation then answers null, is counted, and a block given back serves
// the next one.
TEST(PacketPools, ACeilingRefusesInsteadOfGrowing)
{
  // Declared before the pools so that it outlives them, as they keep a pointer to it. Both pools
  // start without spare packets, so no chunk is taken before the ceiling is set.
  TMemoryCeiling Ceiling;
  TPacketMemoryCacheManagers Pools(0, 0);
  TFragmentedPacketMemoryCacheManagers Fragments;
  // One chunk of the 1792-byte class and one of the 256-byte fragments fit.
  Ceiling.LimitBytes = Pools.Pool(1).ChunkSize() + Fragments.Pool(3).ChunkSize();
  Pools.SetCeiling(&Ceiling);
  Fragments.SetCeiling(&Ceiling);
  TPacketFragment* F = Fragments.AllocFragment(200, 1);
  ASSERT_NE(F, nullptr);
  std::vector<TPacketBuffer*> Taken;
  // The loop ends with the first refusal, once the single chunk is used up; that null is the 1 in
  // Refused. The two larger requests that follow need new chunks and bring it to 3.
  while (TPacketBuffer* P = Pools.AllocPacket(1000, 1))
    Taken.push_back(P);
  EXPECT_EQ(Taken.size(), Pools.Pool(1).ItemsPerChunk());
  EXPECT_EQ(Ceiling.Refused, 1u);
  EXPECT_EQ(Pools.AllocPacket(20000, 1), nullptr) << "no room for a chunk of another class";
  EXPECT_EQ(Fragments.AllocFragment(16000, 1), nullptr);
  EXPECT_EQ(Ceiling.Refused, 3u);
  EXPECT_EQ(Ceiling.UsedBytes, Ceiling.LimitBytes);
  Pools.FreePacket(Taken.back(), 1);
  Taken.pop_back();
  // Served from the block just freed, so it needs no new chunk although the ceiling is reached.
  TPacketBuffer* Again = Pools.AllocPacket(1000, 1);
  ASSERT_NE(Again, nullptr);
  Taken.push_back(Again);
  for (TPacketBuffer* P : Taken)
    Pools.FreePacket(P, 1);
  Fragments.FreeFragment(F, 1);
}

TEST(PacketPools, MemoryUsageCountsFreeBlocksAndReserves)
{
  TPacketMemoryCacheManagers pools(0, 0);
  EXPECT_EQ(pools.GetMemoryUsageKB(), 0);
  pools.FillSpareQueue(20000, 2);
  int64_t expected = 0;
  // The rounding has to match as well: each term is cut to whole KB by itself. The two large
  // spares give 2 * 33016 / 1024 = 64.
  for (int c = 0; c < PacketClassCount; ++c)
    expected +=
        int64_t(pools.Pool(c).GetFreeBytes() / 1024) + pools.ReserveCount(c) * PacketClassSizes[c] / 1024;
  EXPECT_EQ(pools.GetMemoryUsageKB(), expected);
  EXPECT_GE(expected, 2 * 33016 / 1024);
}

TEST(PacketPools, ReservesHandPacketsAcrossThreads)
{
  // Each thread holds at most one packet at a time, so at least 14 of the 16 stay queued and
  // neither loop can find the reserve empty.
  TPacketMemoryCacheManagers pools(16, 16);
  std::atomic<int> served{0};
  std::thread worker(
      [&]
      {
        for (int i = 0; i < 2000; ++i)
        {
          TPacketBuffer* p = pools.WaitForEmptyPacket(1000, -1);
          p->Flags = pfSpareReserve;
          p->Size = 1000;
          pools.FreePacket(p, 10);
          served.fetch_add(1, std::memory_order_relaxed);
        }
      });
  for (int i = 0; i < 2000; ++i)
  {
    TPacketBuffer* p = pools.WaitForEmptyPacket(1000, -1);
    pools.ReturnToSpareQueue(p, 11);
  }
  worker.join();
  EXPECT_EQ(served.load(), 2000);
  EXPECT_EQ(pools.ReserveCount(1), 16);
}

// Another thread frees reserve packets whose flags it cleared or rewrote
// while this one, the pools' owner, works its unlocked class pool: every
// block must come back through the locked reserve (run under TSan too).
TEST(PacketPools, ReservePacketsFreedOnAnotherThreadWithoutTheFlagStayOffTheClassPool)
{
  constexpr int Rounds = 2000;
  TPacketMemoryCacheManagers pools(16, 16);
  // Taken after the reserve drew its 16 blocks. The owner's loop gives back each block it takes,
  // so a higher count at the end would mean that a reserve packet ended up here.
  const uint32_t poolFree = pools.Pool(1).FreeCount();
  std::atomic<int> lost{0};
  std::thread worker(
      [&]
      {
        const uint32_t flags[] = {0, pfRetransmittable, pfTunnelMessage};
        for (int i = 0; i < Rounds; ++i)
        {
          // If freed packets went to the class pool, the reserve would be empty after 16 rounds.
          // The time limit turns that into a counted loss instead of a hang.
          TPacketBuffer* p = pools.WaitForEmptyPacket(1000, 10000);
          if (p == nullptr)
          {
            lost.fetch_add(1, std::memory_order_relaxed);
            return;
          }
          p->Flags = flags[i % 3];
          pools.FreePacket(p, 12);
        }
      });
  for (int i = 0; i < Rounds; ++i)
  {
    TPacketBuffer* p = pools.AllocPacket(1000, 1);
    ASSERT_NE(p, nullptr);
    pools.FreePacket(p, 1);
  }
  worker.join();
  EXPECT_EQ(lost.load(), 0) << "reserve packets leaked into the class pool";
  EXPECT_EQ(pools.ReserveCount(1), 16);
  EXPECT_EQ(pools.Pool(1).FreeCount(), poolFree);
}

TEST(FragmentPools, ClassesNamesAndLimits)
{
  TFragmentedPacketMemoryCacheManagers frags;
  // A name gives the fragment size and the block size. A block holds a 56-byte descriptor and two
  // data areas, DataA and DataB, so 56 + 2 * 32 = 120 and 56 + 2 * 16384 = 32824.
  const char* names[] = {"FragmentCache32_120",    "FragmentCache64_184",     "FragmentCache128_312",
                         "FragmentCache256_568",   "FragmentCache512_1080",   "FragmentCache768_1592",
                         "FragmentCache1024_2104", "FragmentCache16384_32824"};
  for (int c = 0; c < FragmentClassCount; ++c)
    EXPECT_EQ(frags.Pool(c).CacheName(), names[c]);
  struct TCase
  {
    uint32_t Size;
    int32_t Class;
  };
  const TCase cases[] = {{0, 0}, {32, 0}, {33, 1}, {768, 5}, {769, 6}, {1025, 7}, {16384, 7}, {16385, -1}};
  for (const auto& c : cases)
    EXPECT_EQ(TFragmentedPacketMemoryCacheManagers::ClassOfFragmentSize(c.Size), c.Class) << c.Size;

  TPacketFragment* f = frags.AllocFragment(16384, 1);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Size, 16384u);
  EXPECT_EQ(f->Packet, nullptr);
  EXPECT_EQ(f->DataA, reinterpret_cast<uint8_t*>(f) + 56);
  EXPECT_EQ(f->DataB, f->DataA + 16384);
  EXPECT_EQ(frags.AllocFragment(16385, 1), nullptr);
  const uint32_t freeBefore = frags.Pool(7).FreeCount();
  frags.FreeFragment(f, 1);
  EXPECT_EQ(frags.Pool(7).FreeCount(), freeBefore + 1);

  TPacketFragment* g = frags.AllocFragment(10, 1);
  // FreeFragment finds the pool by this word. ClassOfFragmentSize answers class 0 for a size of 0,
  // so the zero has to be refused before the lookup.
  g->Size = 0; // a corrupted size word releases nothing
  const uint32_t free0 = frags.Pool(0).FreeCount();
  frags.FreeFragment(g, 1);
  EXPECT_EQ(frags.Pool(0).FreeCount(), free0);
}

} // namespace
} // namespace corvalin
