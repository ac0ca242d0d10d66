// The newest log lines, kept once for every reader that follows the log live
// (the live log windows of the web interface, say).
//
// The logging thread formats each kept entry once and appends one immutable,
// reference-counted line to a ring of Capacity lines; each reader keeps its
// own cursor into that ring. So the logging thread's cost per line is the
// same for one reader as for thirty: one allocation, one short lock and, only
// when a reader sleeps waiting for a first line, one wake-up. It never waits
// for a reader, and without readers it does nothing at all.
//
// A reader may fall at most its Bound lines behind. One that falls further
// (its browser stopped reading, say) gets the first Bound lines it missed,
// then is marked overflowed with the rest counted as dropped, and takes no
// more: the caller closes it. Lines appended before a reader attached are
// never shown to it; the log's history serves those.
#pragma once

#include "foundation/logentry.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

namespace corvalin
{

// One kept entry and its formatted line, shared by every reader.
struct TLogLine
{
  // "Mar  5 07:08:09 [Emergency] " and the longest message.
  static constexpr size_t MaxLineLength = 32 + TLogEntry::MaxMessageLength;

  TLogLine(const TLogEntry& LoggedEntry, std::string_view Text);

  TLogEntry Entry;
  uint16_t LineLength;
  char LineText[MaxLineLength];

  std::string_view Line() const { return {LineText, LineLength}; }
};

using TSharedLogLine = std::shared_ptr<const TLogLine>;

class TLogTail
{
public:
  static constexpr size_t Capacity = 2048;

  TLogTail() = default;
  TLogTail(const TLogTail&) = delete;
  TLogTail& operator=(const TLogTail&) = delete;

  // Logging thread: whether anyone reads (else Append need not be called).
  bool HasReaders() const { return FReaders.load(std::memory_order_acquire) > 0; }
  // Logging thread: adds the entry's line; the oldest line goes once the
  // ring is full.
  void Append(const TLogEntry& Entry, std::string_view Line);
  // Lines appended so far (for tests and figures).
  uint64_t Appended() const;

private:
  friend class TLogTailReader;

  mutable std::mutex FMutex;
  // Readers waiting for any new line.
  std::condition_variable FArrived;
  // Readers letting a batch gather; woken once the head reaches FGatherWakeAt.
  std::condition_variable FGathered;
  std::array<TSharedLogLine, Capacity> FSlots;
  uint64_t FHead = 0;
  int32_t FWaiting = 0;
  uint64_t FGatherWakeAt = std::numeric_limits<uint64_t>::max();
  std::atomic<int32_t> FReaders{0};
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

  // Follows the lines appended from now on. Bound is cut to Capacity / 2, so
  // the lines a fallen-behind reader still gets are kept by the ring.
  explicit TLogTailReader(TLogTail& Tail, size_t Bound = DefaultBound);
  ~TLogTailReader();
  TLogTailReader(const TLogTailReader&) = delete;
  TLogTailReader& operator=(const TLogTailReader&) = delete;

  // Waits up to WaitMs for a new line (none when WaitMs is 0), lets more
  // gather for up to GatherMs, then replaces Lines by every line since the
  // last call, oldest first. Returns at once, with nothing, once overflowed.
  void Take(std::vector<TSharedLogLine>& Lines, int32_t WaitMs);
  bool Overflowed() const { return FOverflowed; }
  // Lines not given to this reader because it fell behind, up to now: once
  // overflowed, every line appended since counts too.
  uint64_t Dropped() const;

private:
  TLogTail& FTail;
  const size_t FBound;
  uint64_t FCursor = 0;
  bool FOverflowed = false;
  // Not given before the cursor, once overflowed.
  uint64_t FDropped = 0;
};

} // namespace corvalin
