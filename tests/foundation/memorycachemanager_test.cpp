/*
 * Tests a pool of fixed-size blocks cut from larger chunks, and the variant that hands blocks to
 * other threads through a queue. The plain pool is checked for its size arithmetic, alignment,
 * order of reuse and clearing. In the threaded one, any thread takes blocks with Alloc and gives
 * them back by pushing to FreeQueue, while the owner calls Upkeep to bring the queue back between
 * a low and a high mark.
 */
#include "foundation/memorycachemanager.h"
#include "foundation/threadmemorycachemanager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

namespace corvalin
{
namespace
{

TEST(MemoryCacheManager, SizesFollowTheChunkArithmetic)
{
  struct TCase
  {
    uint32_t ItemSize, Items;
    uint32_t BlockSize, ChunkSize, ItemsPerChunk;
  };
  // Block sizes are rounded up to a multiple of 16, and chunk sizes are 16 less than a multiple of
  // 4096. For 28 bytes the block is 32, and 126 of them take 4032 of the 4080 bytes. For 4033 the
  // block is 4048, which would leave just 32 bytes of a 4080 byte chunk, so the next chunk size,
  // 8176, is expected and holds two.
  const TCase cases[] = {
      {28, 64, 32, 4080, 126},  {328, 64, 336, 24560, 72}, {1, 1, 16, 4080, 252}, {32, 32, 32, 4080, 126},
      {4000, 1, 4000, 4080, 1}, {4033, 1, 4048, 8176, 2},  {0, 0, 16, 4080, 252},
  };
  for (const auto& c : cases)
  {
    TMemoryCacheManager pool(c.ItemSize, c.Items);
    EXPECT_EQ(pool.BlockSize(), c.BlockSize) << c.ItemSize << "x" << c.Items;
    EXPECT_EQ(pool.ChunkSize(), c.ChunkSize) << c.ItemSize << "x" << c.Items;
    EXPECT_EQ(pool.ItemsPerChunk(), c.ItemsPerChunk) << c.ItemSize << "x" << c.Items;
    EXPECT_GE(pool.ItemsPerChunk(), std::max<uint32_t>(c.Items, 1));
  }
}

TEST(MemoryCacheManager, ItemsPerChunkHelper)
{
  // The chunk size here is the full multiple of 4096. The rows agree with 64 bytes set aside:
  // 24576 - 64 leaves 24512, and 72 blocks of 336 take 24192, so 320 remain. A chunk too small for
  // one block must give 0 and 0, not a wrapped unsigned number.
  const std::tuple<uint32_t, uint32_t, uint32_t, uint32_t> cases[] = {
      {28, 4096, 126, 0},
      {328, 24576, 72, 320},
      {16, 64, 0, 0},
      {100, 10, 0, 0},
  };
  for (auto [item, chunk, items, remainder] : cases)
  {
    const TMemoryCacheChunkFit fit = GetMemoryCacheItemsPerChunk(item, chunk);
    EXPECT_EQ(fit.Items, items) << item << " in " << chunk;
    EXPECT_EQ(fit.Remainder, remainder) << item << " in " << chunk;
  }
}

// Blocks are aligned as asked, lie inside their chunk without overlapping,
// come highest first and go back last-released-first.
TEST(MemoryCacheManager, BlocksAreAlignedDisjointAndRecycledLastInFirstOut)
{
  for (uint32_t offset : {0u, 8u, 3u})
  {
    TMemoryCacheManager pool(40, 10, offset);
    EXPECT_EQ(pool.AlignOffset(), offset);
    std::vector<uint8_t*> blocks;
    // Five blocks more than one chunk holds force a second chunk, which then has all but five of
    // its blocks free.
    for (uint32_t i = 0; i < pool.ItemsPerChunk() + 5; ++i)
    {
      auto* b = static_cast<uint8_t*>(pool.Alloc());
      // The address plus the offset is aligned, not the address itself: with offset 3 a block
      // starts at 13 modulo 16.
      ASSERT_EQ((reinterpret_cast<uintptr_t>(b) + offset) % 16, 0u) << "offset " << offset;
      // Filling the whole rounded-up block with its index lets the later loop see a neighbour's
      // write anywhere in it.
      std::memset(b, int(i & 0xFF), pool.BlockSize());
      blocks.push_back(b);
    }
    EXPECT_EQ(pool.ChunkCount(), 2u);
    EXPECT_EQ(pool.FreeCount(), pool.ItemsPerChunk() - 5);
    EXPECT_EQ(pool.GetFreeBytes(), uint64_t(pool.FreeCount()) * pool.BlockSize());
    EXPECT_GT(blocks[0], blocks[1]) << "the highest block of a chunk comes first";
    for (size_t i = 0; i < blocks.size(); ++i)
      for (uint32_t k = 0; k < pool.BlockSize(); ++k)
        ASSERT_EQ(blocks[i][k], uint8_t(i & 0xFF)) << "blocks overlap";
    pool.Release(blocks[3]);
    pool.Release(blocks[7]);
    // Releasing null must leave the free list as it was, so the next two calls still give blocks 7
    // and 3.
    pool.Release(nullptr);
    EXPECT_EQ(pool.Alloc(), blocks[7]);
    EXPECT_EQ(pool.Alloc(), blocks[3]);
  }
}

TEST(MemoryCacheManager, AllocZeroedClearsTheWholeBlockAndNameIsKept)
{
  TMemoryCacheManager pool(24, 4);
  pool.SetName("DictMemoryCacheInteger");
  EXPECT_EQ(pool.CacheName(), "DictMemoryCacheInteger");
  void* b = pool.Alloc();
  // The dirt covers the rounded-up size as well, so the check below fails if just the 24 requested
  // bytes are cleared. The same block comes back because the last one released is the first
  // reused.
  std::memset(b, 0xEE, pool.BlockSize());
  pool.Release(b);
  auto* z = static_cast<uint8_t*>(pool.AllocZeroed());
  ASSERT_EQ(z, b);
  EXPECT_TRUE(std::all_of(z, z + pool.BlockSize(), [](uint8_t v) { return v == 0; }));
}

#if defined(__SANITIZE_ADDRESS__)
TEST(MemoryCacheManagerDeathTest, UseAfterReleaseIsCaughtUnderAddressSanitizer)
{
  TMemoryCacheManager pool(64, 4);
  // Volatile keeps the compiler from dropping a write whose result is not read.
  auto* b = static_cast<volatile uint8_t*>(pool.Alloc());
  pool.Release(const_cast<uint8_t*>(b));
  // AddressSanitizer gives this report for memory a program has poisoned itself, so the match
  // shows that the pool marks a released block although its chunk stays allocated.
  EXPECT_DEATH(b[20] = 1, "use-after-poison");
}
#endif

TEST(ThreadMemoryCacheManager, UpkeepKeepsTheQueueBetweenTheWaterMarks)
{
  TThreadMemoryCacheManager pool(28, 64, 10, 20);
  EXPECT_EQ(pool.FreeQueue().GetCount(), 10) << "created with one upkeep";
  std::vector<void*> taken;
  for (int round = 0; round < 3; ++round)
  {
    for (int i = 0; i < 10; ++i)
    {
      auto* b = static_cast<uint8_t*>(pool.Alloc());
      ASSERT_NE(b, nullptr);
      EXPECT_TRUE(std::all_of(b, b + pool.BlockSize(), [](uint8_t v) { return v == 0; }));
      taken.push_back(b);
    }
    EXPECT_EQ(pool.FreeQueue().GetCount(), 0);
    // Refilling stops at the low mark of 10, not at the high mark of 20.
    pool.Upkeep();
    EXPECT_EQ(pool.FreeQueue().GetCount(), 10);
  }
  for (void* b : taken)
    pool.FreeQueue().Push(b); // how any thread gives a block back
  // These are the 30 blocks taken in three rounds plus the 10 waiting in the queue. Upkeep must
  // then move 20 back to the pool to reach the high mark.
  EXPECT_EQ(pool.FreeQueue().GetCount(), 40);
  pool.Upkeep();
  EXPECT_EQ(pool.FreeQueue().GetCount(), 20);
  // The sum holds because no block is out at this point: each one is either in the pool or among
  // the 20 queued.
  EXPECT_EQ(pool.FreeCount() + 20 + 0u, pool.ChunkCount() * pool.ItemsPerChunk());
}

TEST(ThreadMemoryCacheManager, AllocZeroedFromAnotherThread)
{
  TThreadMemoryCacheManager pool(100, 8, 2, 4);
  void* got = nullptr;
  // Joining at once orders the write to got before the reads below, so a plain pointer is enough.
  std::thread(
      [&]
      {
        auto* b = static_cast<uint8_t*>(pool.Alloc());
        std::memset(b, 0x77, pool.BlockSize());
        pool.FreeQueue().Push(b);
        got = pool.AllocZeroed();
      })
      .join();
  ASSERT_NE(got, nullptr);
  auto* z = static_cast<uint8_t*>(got);
  EXPECT_TRUE(std::all_of(z, z + pool.BlockSize(), [](uint8_t v) { return v == 0; }));
}

// Workers take and return blocks while the owner keeps the queue topped up:
// no block is ever held by two workers at once.
TEST(ThreadMemoryCacheManager, WorkersAndOwnerShareBlocksSafely)
{
  TThreadMemoryCacheManager pool(64, 16, 16, 48);
  constexpr int Workers = 4, Rounds = 20000;
  std::atomic<int> done{0};
  std::atomic<bool> clash{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < Workers; ++w)
    threads.emplace_back(
        [&, w]
        {
          for (int i = 0; i < Rounds; ++i)
          {
            auto* b = static_cast<uint8_t*>(pool.Alloc());
            // An empty queue gives null instead of waiting. The round still counts, so a worker
            // finishes even if the owner falls behind.
            if (b == nullptr)
              continue;
            // Each worker writes its own number, 1 to 4, and reads it back. A different byte means
            // that another worker held the same block in between.
            std::memset(b, w + 1, pool.BlockSize());
            for (uint32_t k = 0; k < pool.BlockSize(); ++k)
              if (b[k] != w + 1)
                clash = true;
            pool.FreeQueue().Push(b);
          }
          ++done;
        });
  // Upkeep runs just on the thread that created the pool, here at the same time as the workers'
  // Alloc and Push.
  while (done < Workers)
    pool.Upkeep();
  for (auto& t : threads)
    t.join();
  // The count can be outside the marks when the last worker stops, so one more upkeep is needed
  // before the bounds are checked.
  pool.Upkeep();
  EXPECT_FALSE(clash);
  const int32_t spare = pool.FreeQueue().GetCount();
  EXPECT_GE(spare, 16);
  EXPECT_LE(spare, 48);
}

} // namespace
} // namespace corvalin
