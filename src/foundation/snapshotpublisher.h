// An immutable snapshot that readers on any thread use without a lock while
// a writer now and then replaces it (rule tables asked per packet, rebuilt
// when settings are applied).
//
// A reader registers in the reader count of the current epoch, checks that
// the epoch did not move meanwhile and then uses the published snapshot. The
// writer swaps the pointer, moves the epoch on (new readers count in the
// other slot) and waits until the readers of the old epoch have left before
// it frees the old snapshot. Readers never wait, lock or allocate; the
// writer waits at most for the readers that were inside when it swapped.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace corvalin
{

template <typename T>
class TSnapshotPublisher
{
public:
  explicit TSnapshotPublisher(std::unique_ptr<const T> Initial = std::make_unique<const T>())
      : FCurrent(Initial.release())
  {
  }
  // No reader may be inside any more.
  ~TSnapshotPublisher() { delete FCurrent.load(std::memory_order_acquire); }
  TSnapshotPublisher(const TSnapshotPublisher&) = delete;
  TSnapshotPublisher& operator=(const TSnapshotPublisher&) = delete;

  // Use(const T&) runs with the current snapshot, which stays alive until it
  // returns; its result is returned. Use must not throw nor publish.
  template <typename TUse>
  decltype(auto) Read(TUse&& Use) const noexcept
  {
    std::atomic<uint32_t>* Slot;
    for (;;)
    {
      const uint64_t Epoch = FEpoch.load();
      Slot = &FReaders[Epoch & 1];
      Slot->fetch_add(1);
      if (FEpoch.load() == Epoch)
        break;
      // The writer moved on between the two looks: count in the new slot.
      Slot->fetch_sub(1);
    }
    struct TLeave
    {
      std::atomic<uint32_t>& Slot;
      ~TLeave() { Slot.fetch_sub(1, std::memory_order_release); }
    } Leave{*Slot};
    return Use(*FCurrent.load());
  }

  // Replaces the snapshot; returns once no reader can see the old one any
  // more (it is freed then). Writers are serialised.
  void Publish(std::unique_ptr<const T> Next)
  {
    std::lock_guard<std::mutex> Guard(FWriter);
    const T* Old = FCurrent.exchange(Next.release());
    const uint64_t Epoch = FEpoch.fetch_add(1);
    while (FReaders[Epoch & 1].load() != 0)
      std::this_thread::yield();
    delete Old;
  }

private:
  std::atomic<const T*> FCurrent;
  std::atomic<uint64_t> FEpoch{0};
  mutable std::atomic<uint32_t> FReaders[2] = {0, 0};
  std::mutex FWriter;
};

} // namespace corvalin
