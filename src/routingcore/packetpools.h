// The two allocators of the data plane. TPacketMemoryCacheManagers hands out
// whole packets in four size classes and keeps a locked reserve of spare
// packets per class: the reserves are the one road by which packets cross
// threads. TFragmentedPacketMemoryCacheManagers hands out slice and fragment
// buffers of the reorder heap in eight size classes.
//
// The class pools are not locked: everything except the reserves (Wait-
// ForEmptyPacket, FreePacket of a reserve packet, ReturnToSpareQueue,
// FillSpareQueue) runs on the routing core thread only. Blocks never go back
// to the heap before the allocator is destroyed, so steady traffic costs no
// heap call. Under a memory ceiling (SetCeiling) the pools stop growing at
// it: an allocation then answers null, and every caller drops what it was
// for, as for any other refusal.
#pragma once

#include "foundation/memorycachemanager.h"
#include "foundation/threadqueues.h"
#include "routingcore/ownedpacket.h"
#include "routingcore/packetbuffer.h"

#include <array>
#include <cstdint>
#include <memory>

namespace corvalin
{

inline constexpr int32_t PacketClassCount = 4;
inline constexpr uint32_t PacketClassSizes[PacketClassCount] = {288, 1792, 16896, 33016};
inline constexpr uint32_t PacketMaxBlockSize = 33016;
inline constexpr int32_t PacketReserveRefillReason = 999;

class TPacketMemoryCacheManagers
{
public:
  // Fills every reserve to LowMark; HighMark below LowMark is raised to it.
  // At most MaxLivePools objects live at once can take their packets back
  // through TOwnedPacket; beyond, a dropped handle is logged and its block
  // stays with the pools until they go.
  static constexpr uint32_t MaxLivePools = 1024;
  TPacketMemoryCacheManagers(int32_t LowMark, int32_t HighMark);
  ~TPacketMemoryCacheManagers();
  TPacketMemoryCacheManagers(const TPacketMemoryCacheManagers&) = delete;
  TPacketMemoryCacheManagers& operator=(const TPacketMemoryCacheManagers&) = delete;

  // A packet with room for Size data bytes and the headroom; the descriptor
  // and the first 96 data bytes cleared, BlockSize set. Null (reported) above
  // 32768 data bytes; null (counted by the ceiling) at the ceiling.
  TPacketBuffer* AllocPacket(uint32_t Size, int32_t Reason);
  // A block of the class that fits ByteCount (descriptor included), nothing
  // cleared; BlockSize receives the class size. Null above 33016 bytes.
  void* AllocBlock(uint32_t ByteCount, int32_t Reason, uint32_t& BlockSize);
  // The same with the first 248 bytes cleared.
  void* AllocClearedBlock(uint32_t ByteCount, int32_t Reason, uint32_t& BlockSize);
  // A reserve packet (its ReserveMark, whatever its Flags say) back to its
  // reserve, any other to its pool.
  void FreePacket(TPacketBuffer* Packet, int32_t Reason);
  void FreePacket(TOwnedPacket Packet, int32_t Reason) { FreePacket(Packet.Detach(), Reason); }
  // BlockSize must be a class size (as AllocBlock gave it); anything else is
  // reported and nothing is released.
  void FreeBlock(void* Block, uint32_t BlockSize, int32_t Reason);
  // Any thread: clears the descriptor and headroom except BlockSize, keeps
  // Reason in Flags and queues the packet on its class's reserve.
  void ReturnToSpareQueue(TPacketBuffer* Packet, int32_t Reason);
  // Any thread: a reserve packet for Size data bytes with Flags 0, waiting up
  // to TimeoutMs (-1 without limit); null when none came. It stays a reserve
  // packet however its user sets or clears Flags.
  TPacketBuffer* WaitForEmptyPacket(uint32_t Size, int32_t TimeoutMs);
  // Routing core thread, before a packet of the class pools passes into a
  // keeping from which other threads may free it: from then on it goes back
  // to its class's reserve, the one road open to every thread.
  static void BindToReserve(TPacketBuffer& Packet) { Packet.ReserveMark = 1; }
  static bool IsReservePacket(const TPacketBuffer& Packet) { return Packet.ReserveMark != 0; }
  // Adds cleared blocks until the reserve for Size holds Count packets.
  void FillSpareQueue(uint32_t Size, int32_t Count);
  // Trims every reserve to the high mark, then refills it to the low mark.
  void Maintain();
  int64_t GetMemoryUsageKB() const;
  // Every class pool grows only within Ceiling from now on.
  void SetCeiling(TMemoryCeiling* Ceiling);

  // Class of a block size with the descriptor included, -1 above 33016.
  static int32_t ClassOfBlockSize(uint32_t ByteCount);
  int32_t ReserveCount(int32_t Class) { return FReserves[Class]->GetCount(); }
  const TMemoryCacheManager& Pool(int32_t Class) const { return *FPools[Class]; }
  int32_t LowMark() const { return FLowMark; }
  int32_t HighMark() const { return FHighMark; }

private:
  static bool IsClassSize(uint32_t BlockSize, int32_t Reason);
  void ClearDescriptor(TPacketBuffer* Packet);
  // A cleared block of class C as it enters its reserve.
  void PushToReserve(int32_t C, TPacketBuffer* Packet, uint32_t Flags);

  std::array<std::unique_ptr<TMemoryCacheManager>, PacketClassCount> FPools;
  std::array<std::unique_ptr<TWaitableThreadPointerQueue>, PacketClassCount> FReserves;
  int32_t FLowMark;
  int32_t FHighMark;
  // This object's slot among the live pools, written into every packet it
  // hands out so that a packet's handle finds its way back (0: none free).
  uint32_t FIndex = 0;
};

inline constexpr int32_t FragmentClassCount = 8;
inline constexpr uint32_t FragmentClassSizes[FragmentClassCount] = {32, 64, 128, 256, 512, 768, 1024, 16384};
inline constexpr uint32_t FragmentMaxSize = 16384;

// A slice or fragment buffer: this header, then two data areas of the class
// size. The reorder heap owns the fields after the three pointers.
struct TPacketFragment
{
  uint32_t Size;
  uint32_t Reserved;
  TPacketBuffer* Packet; // the packet being rebuilt; null when handed out
  uint8_t* DataA;
  uint8_t* DataB;
  uint8_t HeapFields[24];
};
static_assert(sizeof(TPacketFragment) == 56);

class TFragmentedPacketMemoryCacheManagers
{
public:
  TFragmentedPacketMemoryCacheManagers();
  ~TFragmentedPacketMemoryCacheManagers();
  TFragmentedPacketMemoryCacheManagers(const TFragmentedPacketMemoryCacheManagers&) = delete;
  TFragmentedPacketMemoryCacheManagers& operator=(const TFragmentedPacketMemoryCacheManagers&) = delete;

  // Null above 16384 or at the ceiling; else the size word, a null packet
  // link and both data pointers set, nothing else cleared.
  TPacketFragment* AllocFragment(uint32_t Size, int32_t Reason);
  // Size words outside 1..16384 release nothing.
  void FreeFragment(TPacketFragment* Fragment, int32_t Reason);

  static int32_t ClassOfFragmentSize(uint32_t Size);
  // Bytes of the block a fragment of Size takes (its header and both areas).
  static uint32_t FragmentBlockBytes(uint32_t Size);
  const TMemoryCacheManager& Pool(int32_t Class) const { return *FPools[Class]; }
  void SetCeiling(TMemoryCeiling* Ceiling);

private:
  std::array<std::unique_ptr<TMemoryCacheManager>, FragmentClassCount> FPools;
};

} // namespace corvalin
