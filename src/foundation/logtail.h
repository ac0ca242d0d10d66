// The newest log lines, kept once for every reader that follows the log live
// (the live log windows of the web interface, say).
//
// The logging thread is the ring's only writer and never waits for a reader:
// it writes each kept line into the next of Capacity fixed slots, with no lock
// and no allocation, and publishes it by the slot's sequence number. Readers
// copy lines out and check that number again after the copy, so a line the
// writer overwrote meanwhile is never handed on half old, half new. The
// writer takes a lock only to wake one reader that sleeps waiting for lines
// (which wakes the next), about once per batch; without readers it does
// nothing at all. The
// slots are allocated when the first reader attaches and freed when the last
// one leaves.
//
// A reader may fall at most its Bound lines behind. One that falls further
// (its browser stopped reading, say) gets the first Bound lines it missed
// that the ring still holds, then is marked overflowed with the rest counted
// as dropped, and takes no more: the caller closes it. Lines appended before
// a reader attached are never shown to it; the log's history serves those.
#pragma once

#include "foundation/logentry.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <string_view>
#include <type_traits>
#include <vector>

namespace corvalin
{

// One kept entry and its formatted line, as a reader gets it.
struct TLogLine
{
  static constexpr size_t MaxLineLength = MaxLogLineLength;

  // Left unfilled: a reader's batch is resized without clearing whole lines
  // that are about to be overwritten.
  TLogLine() {}
  TLogLine(const TLogEntry& LoggedEntry, std::string_view Text);

  TLogEntry Entry;
  uint16_t LineLength;
  char LineText[MaxLineLength];

  std::string_view Line() const { return {LineText, LineLength}; }
};

static_assert(std::is_trivially_copyable_v<TLogLine>, "lines are copied out of the ring as bytes");

class TLogTail
{
public:
  // 0.8 s of a log writing 10,000 lines a second, for a reader that must
  // not lose a line while the machine keeps it off the CPU for a while;
  // 5 MiB of slots, held only while someone reads.
  static constexpr size_t Capacity = 8192;

  TLogTail() = default;
  ~TLogTail();
  TLogTail(const TLogTail&) = delete;
  TLogTail& operator=(const TLogTail&) = delete;

  // Whether anyone reads (else Append need not be called).
  bool HasReaders() const { return FReaders.load(std::memory_order_acquire) > 0; }
  // The one writer (the logging thread): adds the entry's line; the oldest
  // line goes once the ring is full. Does nothing without readers.
  void Append(const TLogEntry& Entry, std::string_view Line);
  // Lines appended so far (for tests and figures).
  uint64_t Appended() const { return FHead.load(std::memory_order_acquire); }
  // Whether the slots are allocated (for tests).
  bool HoldsLines() const;

private:
  friend class TLogTailReader;
  struct TSlot;

  using TDeadline = std::chrono::steady_clock::time_point;

  // Reader side: waits until a line after Cursor is there; false when
  // Deadline came first.
  bool WaitForLine(uint64_t Cursor, TDeadline Deadline);
  // Reader side: waits until the head reaches Target or Deadline comes, or
  // (with a Quiet time) no line came for that long.
  void WaitForBatch(uint64_t Target, TDeadline Deadline, std::chrono::milliseconds Quiet);
  void WakeReaders(uint64_t Head);

  // Written by the logging thread per line, read by every reader.
  alignas(64) std::atomic<uint64_t> FHead{0};
  // Raised by readers asleep until any new line comes; the writer lowers it
  // as it wakes them.
  alignas(64) std::atomic<bool> FSleeping{false};
  // The lowest head a reader letting a batch gather waits for (max when
  // none does).
  std::atomic<uint64_t> FGatherAt{std::numeric_limits<uint64_t>::max()};
  // Set while the writer holds the slots, so the last reader frees them only
  // after the line being written.
  std::atomic<bool> FWriting{false};
  std::atomic<int32_t> FReaders{0};
  std::atomic<TSlot*> FSlots{nullptr};
  // Attaching, detaching, and readers' sleep.
  std::mutex FMutex;
  std::condition_variable FArrived;
  std::condition_variable FGathered;
  int32_t FSleepers = 0;  // under FMutex
  int32_t FGatherers = 0; // under FMutex
};

// One reader's cursor. Its methods are for the one thread that owns it.
class TLogTailReader
{
public:
  static constexpr size_t DefaultBound = 1000;
  // How long a reader lets a batch gather once its first line came, unless
  // half its bound came sooner: a busy log wakes each reader about 50 times a
  // second rather than once per line.
  static constexpr int32_t GatherMs = 20;

  // Follows the lines appended from now on. Bound is cut to Capacity; up to
  // Capacity / 2, the lines a fallen-behind reader still gets are kept by the
  // ring, while nearer the whole ring the writer may overwrite some of them
  // during the copy and the reader gets fewer. BatchGatherMs replaces
  // GatherMs for a reader that would rather wake less often. With
  // BatchQuietMs, a batch also ends once no line came for that long: the end
  // of a burst goes on at once instead of waiting out the gather, while a
  // steady stream still gathers.
  explicit TLogTailReader(TLogTail& Tail, size_t Bound = DefaultBound, int32_t BatchGatherMs = GatherMs,
                          int32_t BatchQuietMs = 0);
  ~TLogTailReader();
  TLogTailReader(const TLogTailReader&) = delete;
  TLogTailReader& operator=(const TLogTailReader&) = delete;

  // Waits up to WaitMs for a new line (none when WaitMs is 0), lets more
  // gather for up to its gather time (not when MaxLines are there already,
  // and no longer than the log stays busy where the reader has a quiet time),
  // then replaces Lines by the lines since the last call, oldest first, at
  // most MaxLines of them: the rest wait for the next call, unless the reader
  // is past its bound, when they count as dropped. Returns at once, with
  // nothing, once overflowed.
  void Take(std::vector<TLogLine>& Lines, int32_t WaitMs,
            size_t MaxLines = std::numeric_limits<size_t>::max());
  bool Overflowed() const { return FOverflowed; }
  // Lines appended that this reader has not taken yet.
  uint64_t Behind() const { return FTail.FHead.load(std::memory_order_acquire) - FCursor; }
  // Lines not given to this reader because it fell behind, up to now: once
  // overflowed, every line appended since counts too.
  uint64_t Dropped() const;

  // Tests: runs on this reader's thread after each line's bytes are read and
  // before they are checked, with the line's number.
  void SetAfterCopyHook(std::function<void(uint64_t Index)> Hook) { FAfterCopy = std::move(Hook); }

private:
  // Copies line Index; false when the writer overwrote it before or during
  // the copy.
  bool Copy(uint64_t Index, TLogLine& Line) const;

  TLogTail& FTail;
  TLogTail::TSlot* FSlots = nullptr;
  const size_t FBound;
  const int32_t FGatherMs;
  const int32_t FQuietMs;
  uint64_t FCursor = 0;
  bool FOverflowed = false;
  // Not given before the cursor, once overflowed.
  uint64_t FDropped = 0;
  std::function<void(uint64_t Index)> FAfterCopy;
};

} // namespace corvalin
