#include "foundation/logtail.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

namespace corvalin
{

namespace
{

// A line in a slot: four words of entry fields, then the message's bytes,
// then the line's, so a short line costs only the words it fills.
constexpr size_t HeaderWords = 4;
constexpr size_t HeaderBytes = HeaderWords * sizeof(uint64_t);
constexpr size_t ImageWords =
    (HeaderBytes + TLogEntry::MaxMessageLength + TLogLine::MaxLineLength + sizeof(uint64_t) - 1) /
    sizeof(uint64_t);

uint64_t PackLengths(const TLogEntry& Entry, uint16_t LineLength)
{
  return static_cast<uint32_t>(Entry.UTCOffset) | uint64_t{static_cast<uint8_t>(Entry.Severity)} << 32 |
         uint64_t{Entry.MessageLength} << 40 | uint64_t{LineLength} << 48;
}

// Words a line fills, from its packed lengths; never more than a slot holds,
// whatever a torn read made of them.
size_t FilledWords(uint64_t Lengths)
{
  const size_t MessageLength = (Lengths >> 40) & 0xff;
  const size_t LineLength = std::min<size_t>(Lengths >> 48, TLogLine::MaxLineLength);
  return std::min(ImageWords,
                  (HeaderBytes + MessageLength + LineLength + sizeof(uint64_t) - 1) / sizeof(uint64_t));
}

} // namespace

// A slot's sequence is 2 * (n + 1) once it holds line n, odd while the
// writer changes it. Every field is an atomic word, so a reader racing the
// writer reads stale or mixed words, never undefined ones, and the sequence
// check throws those away.
struct alignas(64) TLogTail::TSlot
{
  std::atomic<uint64_t> Sequence{0};
  std::atomic<uint64_t> Words[ImageWords];
};

TLogLine::TLogLine(const TLogEntry& LoggedEntry, std::string_view Text) : Entry(LoggedEntry)
{
  // A formatted entry always fits; the cut only guards the buffer.
  LineLength = static_cast<uint16_t>(std::min(Text.size(), MaxLineLength));
  std::memcpy(LineText, Text.data(), LineLength);
}

TLogTail::~TLogTail()
{
  delete[] FSlots.load(std::memory_order_acquire);
}

bool TLogTail::HoldsLines() const
{
  return FSlots.load(std::memory_order_acquire) != nullptr;
}

void TLogTail::Append(const TLogEntry& Entry, std::string_view Line)
{
  // The last reader frees the slots once it has seen this flag down, and the
  // flag is raised before the slots are looked at: whichever of the two
  // comes first, nobody writes into freed memory.
  FWriting.store(true, std::memory_order_seq_cst);
  TSlot* const Slots = FSlots.load(std::memory_order_seq_cst);
  if (!Slots)
  {
    FWriting.store(false, std::memory_order_release);
    return;
  }
  uint64_t Image[ImageWords];
  const uint16_t LineLength = static_cast<uint16_t>(std::min(Line.size(), TLogLine::MaxLineLength));
  Image[0] = static_cast<uint64_t>(Entry.SequenceNumber);
  Image[1] = static_cast<uint64_t>(Entry.PostedUnixMs);
  std::memcpy(&Image[2], &Entry.TimeStamp, sizeof(uint64_t));
  Image[3] = PackLengths(Entry, LineLength);
  char* const Bytes = reinterpret_cast<char*>(Image);
  std::memcpy(Bytes + HeaderBytes, Entry.MessageText, Entry.MessageLength);
  std::memcpy(Bytes + HeaderBytes + Entry.MessageLength, Line.data(), LineLength);
  const size_t Filled = FilledWords(Image[3]);

  const uint64_t Index = FHead.load(std::memory_order_relaxed);
  TSlot& Slot = Slots[Index % Capacity];
  Slot.Sequence.store(2 * Index + 1, std::memory_order_relaxed);
  // A reader that sees any of the words below sees the odd sequence too.
  std::atomic_thread_fence(std::memory_order_release);
  for (size_t I = 0; I < Filled; ++I)
    Slot.Words[I].store(Image[I], std::memory_order_relaxed);
  Slot.Sequence.store(2 * Index + 2, std::memory_order_release);
  FWriting.store(false, std::memory_order_release);
  // Sequentially consistent with the readers' registrations (WaitForLine,
  // WaitForBatch): either a reader sees the new head or this thread sees its
  // wish to be woken.
  FHead.store(Index + 1, std::memory_order_seq_cst);
  if (FSleeping.load(std::memory_order_seq_cst) || Index + 1 >= FGatherAt.load(std::memory_order_seq_cst))
    WakeReaders(Index + 1);
}

void TLogTail::WakeReaders(uint64_t Head)
{
  bool Arrived;
  bool Gathered;
  {
    std::lock_guard Guard(FMutex);
    Arrived = FSleeping.exchange(false, std::memory_order_relaxed);
    Gathered = Head >= FGatherAt.load(std::memory_order_relaxed);
    // Those still short of their mark register again when they wake.
    if (Gathered)
      FGatherAt.store(std::numeric_limits<uint64_t>::max(), std::memory_order_relaxed);
  }
  // One sleeper only, which passes the wake-up on (WaitForLine): waking
  // twenty windows' threads at once would cost this thread tens of
  // microseconds.
  if (Arrived)
    FArrived.notify_one();
  if (Gathered)
    FGathered.notify_all();
}

bool TLogTail::WaitForLine(uint64_t Cursor, TDeadline Deadline)
{
  if (FHead.load(std::memory_order_acquire) > Cursor)
    return true;
  std::unique_lock Guard(FMutex);
  ++FSleepers;
  bool Arrived;
  for (;;)
  {
    FSleeping.store(true, std::memory_order_seq_cst);
    Arrived = FHead.load(std::memory_order_seq_cst) > Cursor;
    if (Arrived)
      break;
    if (FArrived.wait_until(Guard, Deadline) == std::cv_status::timeout)
    {
      Arrived = FHead.load(std::memory_order_acquire) > Cursor;
      break;
    }
  }
  --FSleepers;
  // Every reader asleep here waits for any line after the head it saw, so a
  // line for one is a line for all: the next one takes it from here.
  if (Arrived && FSleepers > 0)
    FArrived.notify_one();
  return Arrived;
}

void TLogTail::WaitForBatch(uint64_t Target, TDeadline Deadline, std::chrono::milliseconds Quiet)
{
  if (FHead.load(std::memory_order_acquire) >= Target)
    return;
  std::unique_lock Guard(FMutex);
  ++FGatherers;
  uint64_t Seen = FHead.load(std::memory_order_acquire);
  for (;;)
  {
    if (Target < FGatherAt.load(std::memory_order_relaxed))
      FGatherAt.store(Target, std::memory_order_seq_cst);
    if (FHead.load(std::memory_order_seq_cst) >= Target)
      break;
    // The writer wakes gatherers only at their target, so a quiet log is
    // seen by looking again after the quiet time.
    const TDeadline Until =
        Quiet.count() > 0 ? std::min(Deadline, std::chrono::steady_clock::now() + Quiet) : Deadline;
    if (FGathered.wait_until(Guard, Until) == std::cv_status::timeout)
    {
      if (Until == Deadline)
        break;
      const uint64_t Head = FHead.load(std::memory_order_acquire);
      if (Head == Seen)
        break;
      Seen = Head;
    }
  }
  // A mark left by a reader that timed out would only cost one needless
  // wake-up; with nobody gathering there is none.
  if (--FGatherers == 0)
    FGatherAt.store(std::numeric_limits<uint64_t>::max(), std::memory_order_relaxed);
}

TLogTailReader::TLogTailReader(TLogTail& Tail, size_t Bound, int32_t BatchGatherMs, int32_t BatchQuietMs)
    : FTail(Tail), FBound(std::clamp<size_t>(Bound, 1, TLogTail::Capacity)),
      FGatherMs(std::max(BatchGatherMs, 0)), FQuietMs(std::max(BatchQuietMs, 0))
{
  std::lock_guard Guard(FTail.FMutex);
  TLogTail::TSlot* Slots = FTail.FSlots.load(std::memory_order_relaxed);
  if (!Slots)
  {
    Slots = new TLogTail::TSlot[TLogTail::Capacity];
    FTail.FSlots.store(Slots, std::memory_order_seq_cst);
  }
  FSlots = Slots;
  FCursor = FTail.FHead.load(std::memory_order_acquire);
  FTail.FReaders.fetch_add(1, std::memory_order_acq_rel);
}

TLogTailReader::~TLogTailReader()
{
  std::lock_guard Guard(FTail.FMutex);
  if (FTail.FReaders.fetch_sub(1, std::memory_order_acq_rel) != 1)
    return;
  // The last reader lets the lines go. The writer may be filling a slot right
  // now; it is done within a few hundred nanoseconds.
  TLogTail::TSlot* const Slots = FTail.FSlots.exchange(nullptr, std::memory_order_seq_cst);
  while (FTail.FWriting.load(std::memory_order_seq_cst))
    std::this_thread::yield();
  delete[] Slots;
}

bool TLogTailReader::Copy(uint64_t Index, TLogLine& Line) const
{
  const TLogTail::TSlot& Slot = FSlots[Index % TLogTail::Capacity];
  const uint64_t Sequence = Slot.Sequence.load(std::memory_order_acquire);
  if (Sequence != 2 * Index + 2)
    return false;
  uint64_t Image[ImageWords];
  Image[3] = Slot.Words[3].load(std::memory_order_relaxed);
  const size_t Filled = FilledWords(Image[3]);
  for (size_t I = 0; I < Filled; ++I)
    Image[I] = Slot.Words[I].load(std::memory_order_relaxed);
  if (FAfterCopy)
    FAfterCopy(Index);
  // The words above are read before the sequence is read again.
  std::atomic_thread_fence(std::memory_order_acquire);
  if (Slot.Sequence.load(std::memory_order_relaxed) != Sequence)
    return false;
  // Whole and unchanged: the lengths are the writer's.
  const char* const Bytes = reinterpret_cast<const char*>(Image);
  TLogEntry& Entry = Line.Entry;
  Entry.SequenceNumber = static_cast<int64_t>(Image[0]);
  Entry.PostedUnixMs = static_cast<int64_t>(Image[1]);
  std::memcpy(&Entry.TimeStamp, &Image[2], sizeof(uint64_t));
  Entry.UTCOffset = static_cast<int32_t>(static_cast<uint32_t>(Image[3]));
  Entry.Severity = static_cast<TLogSeverity>((Image[3] >> 32) & 0xff);
  Entry.MessageLength = static_cast<uint8_t>(Image[3] >> 40);
  Line.LineLength = static_cast<uint16_t>(Image[3] >> 48);
  std::memcpy(Entry.MessageText, Bytes + HeaderBytes, Entry.MessageLength);
  std::memcpy(Line.LineText, Bytes + HeaderBytes + Entry.MessageLength, Line.LineLength);
  return true;
}

void TLogTailReader::Take(std::vector<TLogLine>& Lines, int32_t WaitMs, size_t MaxLines)
{
  Lines.clear();
  if (FOverflowed)
    return;
  MaxLines = std::max<size_t>(MaxLines, 1);
  if (WaitMs > 0)
  {
    using std::chrono::milliseconds;
    using std::chrono::steady_clock;
    // Let the lines logged just after the first one join its batch, also
    // when they were there already: a reader that came straight back for
    // one or two lines at a time would sleep for the next one and cost the
    // logging thread a wake-up per line.
    if (FTail.WaitForLine(FCursor, steady_clock::now() + milliseconds(WaitMs)))
      FTail.WaitForBatch(FCursor + std::clamp<size_t>(FBound / 2, 1, MaxLines),
                         steady_clock::now() + milliseconds(FGatherMs), milliseconds(FQuietMs));
  }
  const uint64_t Head = FTail.FHead.load(std::memory_order_acquire);
  uint64_t To = Head;
  if (Head - FCursor > FBound)
  {
    FOverflowed = true;
    To = FCursor + FBound;
  }
  const uint64_t Oldest = Head > TLogTail::Capacity ? Head - TLogTail::Capacity : 0;
  // A whole ring behind: the lines it was owed next are overwritten, and
  // later ones alone would hide the gap before the drop count.
  if (Oldest > FCursor)
  {
    FOverflowed = true;
    To = FCursor;
  }
  const uint64_t From = std::max(FCursor, Oldest);
  if (To > From && To - From > MaxLines)
    To = From + MaxLines;
  size_t Copied = 0;
  if (To > From)
  {
    Lines.resize(To - From);
    for (uint64_t I = From; I < To; ++I, ++Copied)
    {
      // Overwritten under its hands: the writer ran a whole ring ahead, so
      // this reader is past its bound or a whole ring behind by now.
      if (!Copy(I, Lines[Copied]))
      {
        FOverflowed = true;
        break;
      }
    }
    Lines.resize(Copied);
  }
  if (FOverflowed)
  {
    FDropped = Head - FCursor - Copied;
    FCursor = Head;
  }
  else
    FCursor = To;
}

uint64_t TLogTailReader::Dropped() const
{
  if (!FOverflowed)
    return 0;
  return FDropped + (FTail.FHead.load(std::memory_order_acquire) - FCursor);
}

} // namespace corvalin
