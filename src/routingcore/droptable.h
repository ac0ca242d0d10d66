// The drops of one data-plane stage, counted per reason in one table. Each
// reason is a line of the stage's reason list: the release reason it frees
// the packet with (the pools' code), a name and what it means. The stage
// counts on the list and a report walks it (ForEach), and a reader finds
// every way a packet can leave the stage in one place.
//
// One thread counts (the stage's); any thread may read. Counting is one
// indexed add on a relaxed atomic: no lock, no allocation, no exception.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

namespace corvalin
{

struct TDropReason
{
  int32_t Code;        // the release reason handed to the pools
  const char* Name;    // stable, for counters and their exports
  const char* Meaning; // what became of the packet
};

class TDropTable
{
public:
  static constexpr size_t MaxReasons = 32;
  // Codes below this find their counter in one look-up; larger codes are
  // searched among the few reasons that have them.
  static constexpr int32_t DirectCodes = 128;

  // Stage and Reasons must outlive the table (string literals and a
  // constexpr list beside the stage's reason codes).
  TDropTable(const char* Stage, std::span<const TDropReason> Reasons);
  TDropTable(const TDropTable&) = delete;
  TDropTable& operator=(const TDropTable&) = delete;

  // One packet released with Code; a code the list lacks is counted as
  // unlisted.
  void Count(int32_t Code) noexcept
  {
    std::atomic<uint64_t>& counter = FCounts[SlotOf(Code)];
    counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
  uint64_t Counted(int32_t Code) const noexcept
  {
    return FCounts[SlotOf(Code)].load(std::memory_order_relaxed);
  }
  // Releases with a code the list lacks.
  uint64_t Unlisted() const noexcept { return FCounts[FReasons.size()].load(std::memory_order_relaxed); }
  uint64_t Total() const noexcept;

  const char* Stage() const { return FStage; }
  std::span<const TDropReason> Reasons() const { return FReasons; }
  // Visit(const TDropReason&, uint64_t Count) for every reason, in list order.
  template <typename TVisit>
  void ForEach(TVisit&& Visit) const
  {
    for (size_t i = 0; i < FReasons.size(); ++i)
      Visit(FReasons[i], FCounts[i].load(std::memory_order_relaxed));
  }

private:
  size_t SlotOf(int32_t Code) const noexcept
  {
    if (Code >= 0 && Code < DirectCodes)
      return FDirect[size_t(Code)];
    for (size_t i = 0; i < FReasons.size(); ++i)
      if (FReasons[i].Code == Code)
        return i;
    return FReasons.size();
  }

  const char* FStage;
  std::span<const TDropReason> FReasons;
  // Slot of every direct code; the unlisted slot where the list lacks it.
  std::array<uint8_t, DirectCodes> FDirect{};
  std::array<std::atomic<uint64_t>, MaxReasons + 1> FCounts{};
};

} // namespace corvalin
