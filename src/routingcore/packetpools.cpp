/*
 * Hands out packet and fragment blocks by looking up the smallest size class that fits, and takes
 * them back by the size recorded in the block. Each pools object claims a slot in a global table
 * and writes its number into its packets, which is how ReleasePacketToItsPools finds the owner
 * from the packet alone. A packet's ReserveMark then decides between the class pool and the
 * reserve queue. Maintain moves blocks between the two to keep each reserve within its marks.
 * Fragments use a simpler scheme without reserves or slots.
 */
#include "routingcore/packetpools.h"

#include "foundation/log.h"

#include <atomic>
#include <cstring>

namespace corvalin
{

namespace
{

// In class order the chunks hold 227 * 288 = 65376, 146 * 1792 = 261632, 31 * 16896 = 523776 and
// 15 * 33016 = 495240 bytes of blocks. The entries pair with PacketClassSizes by index, so both
// arrays must change together.
constexpr uint32_t PacketBlocksPerChunk[PacketClassCount] = {227, 146, 31, 15};
constexpr uint32_t FragmentHeaderSize = sizeof(TPacketFragment);
constexpr uint32_t FragmentChunkBytes = 262144;

// Size to class, fixed at compile time: class c serves the sizes from one
// above class c-1's size up to its own. One lookup per allocation.
template <size_t N, size_t Count>
constexpr std::array<uint8_t, N> BuildClassTable(const uint32_t (&ClassSizes)[Count])
{
  // For the packet sizes, entries 0 to 288 become class 0 and 289 to 1792 class 1, and so on. The
  // sizes must ascend and N must be the last size plus one; a larger class size would index past
  // the table and fail to compile.
  std::array<uint8_t, N> t{};
  uint32_t from = 0;
  for (size_t c = 0; c < Count; ++c)
  {
    for (uint32_t b = from; b <= ClassSizes[c]; ++b)
      t[b] = uint8_t(c);
    from = ClassSizes[c] + 1;
  }
  return t;
}

// The live pools by slot; slot 0 stays empty so that a cleared descriptor
// names none.
std::atomic<TPacketMemoryCacheManagers*> GLivePools[TPacketMemoryCacheManagers::MaxLivePools + 1];

// The compare-exchange lets pools constructed on several threads at once each win a different
// slot. With result 0 the pools still allocate and free directly, but a release through the
// packet's index finds no owner.
uint32_t ClaimLivePoolsSlot(TPacketMemoryCacheManagers* Pools)
{
  for (uint32_t i = 1; i <= TPacketMemoryCacheManagers::MaxLivePools; ++i)
  {
    // Reset on each pass, because a failed exchange stores the slot's current owner in it.
    TPacketMemoryCacheManagers* expected = nullptr;
    if (GLivePools[i].compare_exchange_strong(expected, Pools, std::memory_order_acq_rel))
      return i;
  }
  LogInternalErrorFmt("3248324A2D5E0B17", "No slot for packet pools among ",
                      TPacketMemoryCacheManagers::MaxLivePools);
  return 0;
}

constexpr auto PacketClassTable = BuildClassTable<PacketMaxBlockSize + 1>(PacketClassSizes);
constexpr auto FragmentClassTable = BuildClassTable<FragmentMaxSize + 1>(FragmentClassSizes);

} // namespace

int32_t TPacketMemoryCacheManagers::ClassOfBlockSize(uint32_t ByteCount)
{
  return ByteCount > PacketMaxBlockSize ? -1 : PacketClassTable[ByteCount];
}

// FHighMark is computed from the already clamped FLowMark, so the members must stay declared in
// this order. Marks of 8 and 4 become 8 and 8; -1 and -5 become 0 and 0.
TPacketMemoryCacheManagers::TPacketMemoryCacheManagers(int32_t LowMark, int32_t HighMark)
    : FLowMark(LowMark < 0 ? 0 : LowMark), FHighMark(HighMark < FLowMark ? FLowMark : HighMark),
      FIndex(ClaimLivePoolsSlot(this))
{
  for (int32_t c = 0; c < PacketClassCount; ++c)
  {
    FPools[c] = std::make_unique<TMemoryCacheManager>(PacketClassSizes[c], PacketBlocksPerChunk[c]);
    FPools[c]->SetName("PacketCache" + std::to_string(PacketClassSizes[c]));
    FReserves[c] = std::make_unique<TWaitableThreadPointerQueue>(64);
    FReserves[c]->SetCountEnabled(true);
  }
  // Runs last: it needs the pools and reserves built and FIndex claimed, since it stamps the index
  // into each packet it queues.
  Maintain();
}

// The reserves only hold blocks of the pools, which free them all.
TPacketMemoryCacheManagers::~TPacketMemoryCacheManagers()
{
  if (FIndex != 0)
    GLivePools[FIndex].store(nullptr, std::memory_order_release);
}

// The index is range-checked before it reaches the table, and a cleared slot reads as null. In
// both cases the block is not released, only reported. Otherwise FreePacket picks the way back, so
// a packet without the reserve mark must be released on the routing core thread.
void ReleasePacketToItsPools(TPacketBuffer* Packet, int32_t Reason) noexcept
{
  if (Packet == nullptr)
    return;
  const uint32_t index = Packet->PoolIndex;
  TPacketMemoryCacheManagers* pools = index >= 1 && index <= TPacketMemoryCacheManagers::MaxLivePools
                                          ? GLivePools[index].load(std::memory_order_acquire)
                                          : nullptr;
  if (pools == nullptr)
  {
    LogInternalErrorFmt("3248324A2D5E0B18", "Packet without live pools released ", index, " ", Reason);
    return;
  }
  pools->FreePacket(Packet, Reason);
}

// Fifteen 16-byte stores and one 8-byte store: the compiler's own memset of
// these 248 bytes becomes a string instruction whose start-up costs more than
// the rest of an allocation.
void TPacketMemoryCacheManagers::ClearDescriptor(TPacketBuffer* Packet)
{
  using TWide = long long __attribute__((vector_size(16), aligned(1)));
  auto* p = reinterpret_cast<uint8_t*>(Packet);
#pragma GCC unroll 16
  for (uint32_t i = 0; i + 16 <= PacketHeaderRoom; i += 16)
    *reinterpret_cast<TWide*>(p + i) = TWide{0, 0};
  // The loop's last store starts at 224 and ends at byte 239, because one at 240 would run past
  // 248. This one covers bytes 240 to 247.
  const uint64_t zero = 0;
  std::memcpy(p + PacketHeaderRoom - 8, &zero, 8);
}

TPacketBuffer* TPacketMemoryCacheManagers::AllocPacket(uint32_t Size, int32_t Reason)
{
  // Size is tested before the addition, so a value near the 32-bit limit cannot wrap into a small
  // class. For example, 40 data bytes need 288 and take class 0, while 41 need 289 and take a
  // 1792-byte block.
  const int32_t c = Size <= PacketMaxDataSize ? ClassOfBlockSize(Size + PacketHeaderRoom) : -1;
  if (c < 0)
  {
    LogInternalErrorFmt("3248324A2AE34231", "AllocPacket failed ", Size, " ", Reason);
    return nullptr;
  }
  auto* p = static_cast<TPacketBuffer*>(FPools[c]->Alloc());
  if (p == nullptr)
    return nullptr;
  // Clearing must come before the two fields below are set, as it would wipe them. It also leaves
  // ReserveMark at 0, so the packet returns to its class pool.
  ClearDescriptor(p);
  p->BlockSize = PacketClassSizes[c];
  p->PoolIndex = FIndex;
  return p;
}

void TPacketMemoryCacheManagers::SetCeiling(TMemoryCeiling* Ceiling)
{
  for (auto& pool : FPools)
    pool->SetCeiling(Ceiling);
}

// ByteCount already includes the descriptor, unlike Size in AllocPacket. Nothing is written into
// the block, so the caller has to keep BlockSize for FreeBlock. BlockSize is left alone when the
// request is too large, but is set even if the pool then answers null.
void* TPacketMemoryCacheManagers::AllocBlock(uint32_t ByteCount, int32_t, uint32_t& BlockSize)
{
  const int32_t c = ClassOfBlockSize(ByteCount);
  if (c < 0)
    return nullptr;
  BlockSize = PacketClassSizes[c];
  return FPools[c]->Alloc();
}

void* TPacketMemoryCacheManagers::AllocClearedBlock(uint32_t ByteCount, int32_t Reason, uint32_t& BlockSize)
{
  void* b = AllocBlock(ByteCount, Reason, BlockSize);
  if (b != nullptr)
    std::memset(b, 0, PacketHeaderRoom);
  return b;
}

void TPacketMemoryCacheManagers::FreePacket(TPacketBuffer* Packet, int32_t Reason)
{
  if (Packet == nullptr)
    return;
  // The reserve branch only clears and queues the packet and never touches the unlocked class
  // pools, which is what makes it usable from other threads.
  if (IsReservePacket(*Packet))
    ReturnToSpareQueue(Packet, Reason);
  else
    FreeBlock(Packet, Packet->BlockSize, Reason);
}

// Only a class size names a block's pool: a size between two classes would
// put a smaller block into a larger class, which a later packet overruns.
bool TPacketMemoryCacheManagers::IsClassSize(uint32_t BlockSize, int32_t Reason)
{
  // A size of 300 maps to class 1, whose size is 1792, and is refused; only an exact match passes.
  const int32_t c = ClassOfBlockSize(BlockSize);
  if (BlockSize >= 1 && c >= 0 && PacketClassSizes[c] == BlockSize)
    return true;
  LogInternalErrorFmt("3248324A2323CFA4", "Invalid packet size freed ", BlockSize, " ", Reason);
  return false;
}

void TPacketMemoryCacheManagers::FreeBlock(void* Block, uint32_t BlockSize, int32_t Reason)
{
  if (Block != nullptr && IsClassSize(BlockSize, Reason))
    FPools[ClassOfBlockSize(BlockSize)]->Release(Block);
}

void TPacketMemoryCacheManagers::ReturnToSpareQueue(TPacketBuffer* Packet, int32_t Reason)
{
  if (Packet == nullptr)
    return;
  // BlockSize is read and checked before the descriptor is cleared, since clearing destroys the
  // only record of the packet's class.
  const uint32_t blockSize = Packet->BlockSize;
  if (!IsClassSize(blockSize, Reason))
    return;
  ClearDescriptor(Packet);
  PushToReserve(ClassOfBlockSize(blockSize), Packet, uint32_t(Reason));
}

void TPacketMemoryCacheManagers::PushToReserve(int32_t C, TPacketBuffer* Packet, uint32_t Flags)
{
  // All fields are written before the push: once queued, the packet may at once belong to another
  // thread.
  Packet->BlockSize = PacketClassSizes[C];
  Packet->PoolIndex = FIndex;
  Packet->Flags = Flags;
  Packet->ReserveMark = 1;
  FReserves[C]->Push(Packet);
}

TPacketBuffer* TPacketMemoryCacheManagers::WaitForEmptyPacket(uint32_t Size, int32_t TimeoutMs)
{
  const int32_t c = Size <= PacketMaxDataSize ? ClassOfBlockSize(Size + PacketHeaderRoom) : -1;
  // A size that no class fits gives null immediately instead of waiting, and a negative timeout
  // waits without limit.
  auto* p = c < 0 ? nullptr
                  : static_cast<TPacketBuffer*>(
                        FReserves[c]->PopWait(TimeoutMs < 0 ? InfiniteTimeout : uint32_t(TimeoutMs)));
  if (p == nullptr)
  {
    LogFmt(lsDebug, "WaitForEmptyPacket failed. Requested Size ", Size, " QueueCount ",
           c < 0 ? 0 : FReserves[c]->GetCount());
    return nullptr;
  }
  // While queued, Flags held the reason of the last return. BlockSize, PoolIndex and ReserveMark
  // stay set, so the packet can find its way back to this reserve.
  p->Flags = 0;
  return p;
}

void TPacketMemoryCacheManagers::FillSpareQueue(uint32_t Size, int32_t Count)
{
  const int32_t c = Size <= PacketMaxDataSize ? ClassOfBlockSize(Size + PacketHeaderRoom) : -1;
  if (c < 0)
    return;
  // The count is read anew on each pass, so packets taken meanwhile are replaced too. A null block
  // ends the loop, which could otherwise spin at the memory ceiling. Count is not held to the high
  // mark; the next Maintain trims any surplus.
  while (FReserves[c]->GetCount() < Count)
  {
    uint32_t blockSize = 0;
    auto* p = static_cast<TPacketBuffer*>(
        AllocClearedBlock(PacketClassSizes[c], PacketReserveRefillReason, blockSize));
    if (p == nullptr)
      return;
    PushToReserve(c, p, 0);
  }
}

void TPacketMemoryCacheManagers::Maintain()
{
  for (int32_t c = 0; c < PacketClassCount; ++c)
  {
    auto& reserve = *FReserves[c];
    // With a high mark of 4 and 6 packets queued, two are released. The excess is taken once, and
    // a null pop ends the loop early if other threads emptied the queue meanwhile.
    for (int32_t excess = reserve.GetCount() - FHighMark; excess > 0; --excess)
    {
      auto* p = static_cast<TPacketBuffer*>(reserve.Pop());
      if (p == nullptr)
        break;
      // The pool's blocks are not all cleared when handed out again.
      p->ReserveMark = 0;
      FreeBlock(p, PacketClassSizes[c], int32_t(p->Flags));
    }
    // Because the high mark is never below the low mark, trimming alone cannot cause a refill.
    for (int32_t missing = FLowMark - reserve.GetCount(); missing > 0; --missing)
    {
      auto* p = static_cast<TPacketBuffer*>(FPools[c]->Alloc());
      if (p == nullptr)
        break;
      ClearDescriptor(p);
      PushToReserve(c, p, 0);
    }
  }
}

int64_t TPacketMemoryCacheManagers::GetMemoryUsageKB() const
{
  int64_t kb = 0;
  // Only idle memory is counted, not packets in use. Each term is rounded down per class: three
  // queued 288-byte packets are 864 bytes and add 0, four are 1152 and add 1.
  for (int32_t c = 0; c < PacketClassCount; ++c)
    kb += int64_t(FPools[c]->GetFreeBytes() / 1024) +
          int64_t(FReserves[c]->GetCount()) * int64_t(PacketClassSizes[c]) / 1024;
  return kb;
}

int32_t TFragmentedPacketMemoryCacheManagers::ClassOfFragmentSize(uint32_t Size)
{
  return Size > FragmentMaxSize ? -1 : FragmentClassTable[Size];
}

TFragmentedPacketMemoryCacheManagers::TFragmentedPacketMemoryCacheManagers()
{
  for (int32_t c = 0; c < FragmentClassCount; ++c)
  {
    // One block holds the header and both data areas: 56 + 2 * 32 = 120 bytes for the smallest
    // class, 56 + 2 * 16384 = 32824 for the largest.
    const uint32_t blockSize = FragmentHeaderSize + 2 * FragmentClassSizes[c];
    const uint32_t perChunk = GetMemoryCacheItemsPerChunk(blockSize, FragmentChunkBytes).Items;
    FPools[c] = std::make_unique<TMemoryCacheManager>(blockSize, perChunk < 1 ? 1 : perChunk);
    FPools[c]->SetName("FragmentCache" + std::to_string(FragmentClassSizes[c]) + "_" +
                       std::to_string(blockSize));
  }
}

TFragmentedPacketMemoryCacheManagers::~TFragmentedPacketMemoryCacheManagers() = default;

TPacketFragment* TFragmentedPacketMemoryCacheManagers::AllocFragment(uint32_t Size, int32_t)
{
  const int32_t c = ClassOfFragmentSize(Size);
  if (c < 0)
    return nullptr;
  auto* f = static_cast<TPacketFragment*>(FPools[c]->Alloc());
  if (f == nullptr)
    return nullptr;
  auto* data = reinterpret_cast<uint8_t*>(f) + FragmentHeaderSize;
  // FreeFragment derives the pool from this word, so a holder must not change it to a size of
  // another class.
  f->Size = Size;
  f->Packet = nullptr;
  f->DataA = data;
  // The second area starts a full class size after the first, not Size bytes after it: a fragment
  // of 100 takes the 128 class, with DataA at offset 56 and DataB at 184.
  f->DataB = data + FragmentClassSizes[c];
  return f;
}

uint32_t TFragmentedPacketMemoryCacheManagers::FragmentBlockBytes(uint32_t Size)
{
  const int32_t c = ClassOfFragmentSize(Size);
  return c < 0 ? 0 : FragmentHeaderSize + 2 * FragmentClassSizes[c];
}

void TFragmentedPacketMemoryCacheManagers::SetCeiling(TMemoryCeiling* Ceiling)
{
  for (auto& pool : FPools)
    pool->SetCeiling(Ceiling);
}

void TFragmentedPacketMemoryCacheManagers::FreeFragment(TPacketFragment* Fragment, int32_t)
{
  // The range test also keeps the class lookup below from yielding -1 as an array index.
  if (Fragment == nullptr || Fragment->Size < 1 || Fragment->Size > FragmentMaxSize)
    return;
  FPools[ClassOfFragmentSize(Fragment->Size)]->Release(Fragment);
}

} // namespace corvalin
