// Fixed-size block pools, so that records travelling on hot paths (log
// entries, task records, packet buffers, dictionary nodes) cost no heap call.
#pragma once

#include <cstdint>
#include <string>

namespace corvalin
{

struct TMemoryCacheChunkFit
{
  uint32_t Items;     // blocks that fit
  uint32_t Remainder; // bytes left over
};

// How many items of ItemSize (rounded up to 16) fit into a chunk of
// ChunkSize bytes less 64 bytes of overhead; for choosing chunk sizes.
TMemoryCacheChunkFit GetMemoryCacheItemsPerChunk(uint32_t ItemSize, uint32_t ChunkSize);

// What pools that share it may take from the heap in chunks, in total: a
// pool at the ceiling refuses (its Alloc answers null) instead of growing.
// Used by the pools' one thread.
struct TMemoryCeiling
{
  uint64_t LimitBytes = 0; // 0: no ceiling
  uint64_t UsedBytes = 0;
  uint64_t Refused = 0; // allocations refused at the ceiling
};

// A pool of equal blocks carved from chunks of whole pages less 16 bytes.
// Chunks go back to the heap only when the pool is destroyed, whatever blocks
// are still in use. Not thread-safe: one owner thread calls it.
class TMemoryCacheManager
{
public:
  // Every block address plus AlignOffset (0..15) is a multiple of 16. Each
  // chunk holds at least ItemsPerChunk blocks.
  TMemoryCacheManager(uint32_t ItemSize, uint32_t ItemsPerChunk, uint32_t AlignOffset = 0);
  virtual ~TMemoryCacheManager();
  TMemoryCacheManager(const TMemoryCacheManager&) = delete;
  TMemoryCacheManager& operator=(const TMemoryCacheManager&) = delete;

  // A block with undefined contents; the most recently released first.
  // Null only for a pool under a ceiling that it reached (or when the heap
  // refused it a chunk); a pool without one throws std::bad_alloc then.
  virtual void* Alloc() { return AllocFromPool(); }
  // A block zeroed over BlockSize bytes.
  virtual void* AllocZeroed() { return AllocZeroedFromPool(); }
  // A null block is ignored.
  virtual void Release(void* Block);

  uint64_t GetFreeBytes() const { return uint64_t(FFreeCount) * FBlockSize; }
  void SetName(const std::string& Name) { FCacheName = Name; }
  // Chunks from now on count against Ceiling (none when null); it must
  // outlive the pool.
  void SetCeiling(TMemoryCeiling* Ceiling) { FCeiling = Ceiling; }
  const std::string& CacheName() const { return FCacheName; }

  uint32_t BlockSize() const { return FBlockSize; }
  uint32_t ChunkSize() const { return FChunkSize; }
  uint32_t ItemsPerChunk() const { return FItemsPerChunk; }
  uint32_t AlignOffset() const { return FAlignOffset; }
  uint32_t FreeCount() const { return FFreeCount; }
  uint32_t ChunkCount() const { return FChunkCount; }

protected:
  void* AllocFromPool()
  {
    if (FFreeList == nullptr && !AddChunk())
      return nullptr;
    return TakeFree();
  }
  void* AllocZeroedFromPool();

private:
  bool AddChunk();
  void* TakeFree();
  void PutFree(void* Block);

  uint32_t FBlockSize;
  uint32_t FChunkSize;
  uint32_t FItemsPerChunk;
  uint32_t FAlignOffset;
  void* FChunks = nullptr;   // newest chunk; each chunk's first 8 bytes link the previous
  void* FFreeList = nullptr; // linked through the first 8 bytes of free blocks
  uint32_t FFreeCount = 0;
  uint32_t FChunkCount = 0;
  TMemoryCeiling* FCeiling = nullptr;
  std::string FCacheName;
};

} // namespace corvalin
