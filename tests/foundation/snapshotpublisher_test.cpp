#include "foundation/snapshotpublisher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace corvalin
{
namespace
{

// Its two halves always agree while it lives; a freed one read by a reader
// shows as a mismatch (and to the address sanitizer as a use after free).
struct TTwoHalves
{
  TTwoHalves() = default;
  explicit TTwoHalves(uint64_t Value) : First(Value), Second(~Value) {}
  ~TTwoHalves() { First = Second = 0; }
  uint64_t First = 0;
  uint64_t Second = ~uint64_t(0);
};

TEST(SnapshotPublisher, ReadersSeeTheLatestSnapshot)
{
  TSnapshotPublisher<TTwoHalves> Publisher;
  EXPECT_EQ(0u, Publisher.Read([](const TTwoHalves& S) { return S.First; }));
  Publisher.Publish(std::make_unique<const TTwoHalves>(7));
  EXPECT_EQ(7u, Publisher.Read([](const TTwoHalves& S) { return S.First; }));
}

TEST(SnapshotPublisher, ReadersNeverSeeAFreedOrMixedSnapshotWhileTheWriterReplacesIt)
{
  TSnapshotPublisher<TTwoHalves> Publisher(std::make_unique<const TTwoHalves>(1));
  std::atomic<bool> Stop{false};
  std::atomic<uint64_t> Broken{0};
  std::atomic<uint64_t> Reads{0};
  std::vector<std::thread> Readers;
  for (int i = 0; i < 3; ++i)
    Readers.emplace_back(
        [&]
        {
          uint64_t Last = 0;
          while (!Stop.load(std::memory_order_relaxed))
          {
            const uint64_t Seen = Publisher.Read(
                [](const TTwoHalves& S)
                {
                  // Spend a little time inside, so the writer has to wait.
                  uint64_t First = S.First;
                  for (int Spin = 0; Spin < 50; ++Spin)
                    std::atomic_signal_fence(std::memory_order_seq_cst);
                  return First == ~S.Second ? First : 0;
                });
            // Values only grow: an old snapshot after a newer one is a fault too.
            if (Seen == 0 || Seen < Last)
              Broken.fetch_add(1);
            Last = Seen;
            Reads.fetch_add(1, std::memory_order_relaxed);
          }
        });
  // On a busy machine the readers may start late: the writer goes on until
  // they have read a good many times.
  for (uint64_t Value = 2; Value < 3000 || Reads.load() < 20000; ++Value)
    Publisher.Publish(std::make_unique<const TTwoHalves>(Value));
  Stop = true;
  for (auto& Reader : Readers)
    Reader.join();
  EXPECT_EQ(0u, Broken.load());
}

} // namespace
} // namespace corvalin
