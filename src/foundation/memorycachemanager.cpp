#include "foundation/memorycachemanager.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define POOL_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define POOL_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define POOL_POISON(p, n) ((void)(p), (void)(n))
#define POOL_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace corvalin
{

namespace
{

constexpr uint64_t HugePage = uint64_t(2) << 20;

constexpr uint32_t AlignUp(uint32_t Value, uint32_t Alignment)
{
  return (Value + Alignment - 1) & ~(Alignment - 1);
}

// The link word may be unaligned when AlignOffset is odd.
inline void* LoadLink(const void* Block)
{
  void* next;
  std::memcpy(&next, Block, sizeof next);
  return next;
}

inline void StoreLink(void* Block, void* Next)
{
  std::memcpy(Block, &Next, sizeof Next);
}

} // namespace

TMemoryCacheChunkFit GetMemoryCacheItemsPerChunk(uint32_t ItemSize, uint32_t ChunkSize)
{
  const uint32_t blockSize = AlignUp(ItemSize == 0 ? 1 : ItemSize, 16);
  const uint32_t usable = ChunkSize > 64 ? ChunkSize - 64 : 0;
  return {usable / blockSize, usable % blockSize};
}

TMemoryCacheManager::TMemoryCacheManager(uint32_t ItemSize, uint32_t ItemsPerChunk, uint32_t AlignOffset)
    : FBlockSize(AlignUp(ItemSize < 8 ? 8 : ItemSize, 16)), // a free block holds its link
      FAlignOffset(AlignOffset & 15)
{
  const uint32_t requested = ItemsPerChunk < 1 ? 1 : ItemsPerChunk;
  FChunkSize = AlignUp(FBlockSize * requested + 64, 4096) - 16;
  FItemsPerChunk = (FChunkSize - 48) / FBlockSize;
}

TMemoryCacheManager::~TMemoryCacheManager()
{
  while (FChunks != nullptr)
  {
    void* chunk = FChunks;
    POOL_UNPOISON(chunk, FChunkSize);
    FChunks = LoadLink(chunk);
    std::free(chunk);
  }
}

bool TMemoryCacheManager::AddChunk()
{
  // A chunk of a huge page or more (a pool of records read at random, as the
  // flow table's) is aligned to one and asks the kernel for huge pages, so a
  // block costs no page walk; a refusal only costs speed.
  const bool huge = FChunkSize + 16 >= HugePage;
  const uint64_t bytes = huge ? (uint64_t(FChunkSize) + HugePage - 1) / HugePage * HugePage : FChunkSize;
  if (FCeiling != nullptr && FCeiling->LimitBytes != 0 && FCeiling->UsedBytes + bytes > FCeiling->LimitBytes)
  {
    ++FCeiling->Refused;
    return false;
  }
  void* chunk = huge ? std::aligned_alloc(HugePage, bytes) : std::malloc(FChunkSize);
  if (chunk == nullptr)
  {
    if (FCeiling == nullptr)
      throw std::bad_alloc();
    ++FCeiling->Refused;
    return false;
  }
  if (FCeiling != nullptr)
    FCeiling->UsedBytes += bytes;
  if (huge)
    (void)madvise(chunk, bytes, MADV_HUGEPAGE);
  StoreLink(chunk, FChunks);
  FChunks = chunk;
  ++FChunkCount;
  const uintptr_t first =
      ((reinterpret_cast<uintptr_t>(chunk) + 8 + 15) & ~uintptr_t(15)) + 16 - FAlignOffset;
  // In address order, so the highest block is handed out first.
  for (uint32_t i = 0; i < FItemsPerChunk; ++i)
    PutFree(reinterpret_cast<void*>(first + uintptr_t(i) * FBlockSize));
  return true;
}

void TMemoryCacheManager::PutFree(void* Block)
{
  StoreLink(Block, FFreeList);
  FFreeList = Block;
  ++FFreeCount;
  // A use after release shows up under AddressSanitizer; only the link word
  // stays addressable for the pool itself.
  POOL_POISON(static_cast<uint8_t*>(Block) + sizeof(void*), FBlockSize - sizeof(void*));
}

void* TMemoryCacheManager::TakeFree()
{
  void* block = FFreeList;
  POOL_UNPOISON(block, FBlockSize);
  FFreeList = LoadLink(block);
  --FFreeCount;
  // The next block's link is read by the next take, and a block released
  // long ago is cold by then: fetched now, it arrives while the caller works.
  __builtin_prefetch(FFreeList);
  return block;
}

void* TMemoryCacheManager::AllocZeroedFromPool()
{
  void* block = AllocFromPool();
  if (block != nullptr)
    std::memset(block, 0, FBlockSize);
  return block;
}

void TMemoryCacheManager::Release(void* Block)
{
  if (Block != nullptr)
    PutFree(Block);
}

} // namespace corvalin
