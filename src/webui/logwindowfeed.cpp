#include "webui/logwindowfeed.h"

#include "foundation/escaping.h"
#include "foundation/loggingthread.h"
#include "foundation/threadpriority.h"
#include "foundation/vthread.h"
#include "webui/htmlconfigtool.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <optional>

namespace corvalin
{

namespace
{

// The feed reads as far behind the head as the ring allows, so a busy
// machine that keeps it off the CPU for a while (0.7 s of 10,000 lines a
// second) costs no window a line. An eighth of the ring is left to the
// writer, which may be filling the slots the feed copies from when it is
// that far behind.
constexpr size_t FeedBound = TLogTail::Capacity - TLogTail::Capacity / 8;

} // namespace

struct TLogWindowFeed::TWindow::TQueue
{
  explicit TQueue(size_t QueueCapacity) : Capacity(std::max<size_t>(QueueCapacity, 1)) {}

  const size_t Capacity;
  std::mutex Lock;
  std::condition_variable Arrived;
  // Everything below under Lock.
  std::deque<TLogWindowSlice> Slices;
  size_t Queued = 0;
  bool Overflowed = false;
  uint64_t Dropped = 0;
  // Once overflowed: the tail's lines up to here are counted in Dropped, and
  // the window closes when that reaches CloseAt, the tail's head when its
  // thread first found it overflowed with nothing left to send. A feed
  // catching up hands on a batch at a time, and the marker counts every line
  // logged before the close, not only those the feed had read by then.
  uint64_t Counted = 0;
  std::optional<uint64_t> CloseAt;
  TLogTail* Tail = nullptr;

  // Under Lock.
  bool Closes() const { return Overflowed && CloseAt && Counted >= *CloseAt; }
};

class TLogWindowFeed::TFeedThread : public TVThread
{
public:
  explicit TFeedThread(TLogWindowFeed& Feed) : TVThread("TLogWindowFeed"), FFeed(Feed) {}
  ~TFeedThread() override
  {
    Terminate();
    WaitFor();
  }

protected:
  // Not a batch thread: as one, on a loaded machine (load 26 on three
  // processors) it fell a whole ring behind and every window closed. Like
  // the logging thread it reads behind, it runs that thread's nice steps
  // above the thread that started it (a window's), where the process may;
  // its work is one copy and one escape per line, so it cannot starve
  // anything.
  void Execute() override
  {
    RaiseCallingThreadPriority(TLoggingThread::NiceSteps);
    FFeed.Run(*this);
  }

private:
  TLogWindowFeed& FFeed;
};

std::string_view TLogWindowSlice::TextAfter(int64_t ShownUpTo) const
{
  if (!Batch || From >= To)
    return {};
  const std::vector<int64_t>& Sequences = Batch->Sequences;
  // Numbers rise through a batch: after the first few batches no line is
  // skipped, and the first comparison says so.
  const auto First = std::upper_bound(Sequences.begin() + From, Sequences.begin() + To, ShownUpTo);
  const size_t Index = static_cast<size_t>(First - Sequences.begin());
  if (Index >= To)
    return {};
  const size_t Start = Index == 0 ? 0 : Batch->Ends[Index - 1];
  const size_t End = Batch->Ends[To - 1];
  return std::string_view(Batch->Text).substr(Start, End - Start);
}

TLogWindowFeed::TWindow::TWindow(TLogWindowFeed& Feed, TLogTail& Tail, size_t Capacity) : FFeed(Feed)
{
  auto Queue = std::make_shared<TQueue>(Capacity);
  Queue->Tail = &Tail;
  if (Feed.Attach(Queue, Tail))
    FQueue = std::move(Queue);
}

TLogWindowFeed::TWindow::~TWindow()
{
  if (FQueue)
    FFeed.Detach(FQueue);
}

void TLogWindowFeed::TWindow::Take(std::vector<TLogWindowSlice>& Slices, int32_t WaitMs)
{
  Slices.clear();
  if (!FQueue)
    return;
  TQueue& Queue = *FQueue;
  std::unique_lock Guard(Queue.Lock);
  Queue.Arrived.wait_for(
      Guard, std::chrono::milliseconds(std::max(WaitMs, 0)),
      [&] { return !Queue.Slices.empty() || (Queue.Overflowed && (!Queue.CloseAt || Queue.Closes())); });
  Slices.assign(std::make_move_iterator(Queue.Slices.begin()), std::make_move_iterator(Queue.Slices.end()));
  Queue.Slices.clear();
  const bool WasFull = Queue.Queued + MaxBatchLines > Queue.Capacity;
  Queue.Queued = 0;
  Guard.unlock();
  if (WasFull)
    FFeed.NoteTaken();
}

bool TLogWindowFeed::TWindow::Overflowed()
{
  if (!FQueue)
    return false;
  TQueue& Queue = *FQueue;
  std::lock_guard Guard(Queue.Lock);
  if (!Queue.Overflowed || !Queue.Slices.empty())
    return false;
  if (!Queue.CloseAt)
    Queue.CloseAt = Queue.Tail->Appended();
  return Queue.Closes();
}

uint64_t TLogWindowFeed::TWindow::Dropped() const
{
  if (!FQueue)
    return 0;
  std::lock_guard Guard(FQueue->Lock);
  return FQueue->Dropped;
}

TLogWindowFeed::TLogWindowFeed(int32_t CatchUpWaitMs) : FCatchUpWaitMs(std::max(CatchUpWaitMs, 0)) {}

TLogWindowFeed::~TLogWindowFeed()
{
  // Windows hold a reference to the feed, so none is left; the thread and
  // the reader went with the last of them.
  std::lock_guard Control(FControl);
  FThread.reset();
  std::lock_guard Guard(FWindowsLock);
  FReader.reset();
}

bool TLogWindowFeed::Running() const
{
  std::lock_guard Control(FControl);
  return FThread != nullptr;
}

uint64_t TLogWindowFeed::Batches() const
{
  std::lock_guard Guard(FWindowsLock);
  return FBatches;
}

bool TLogWindowFeed::Attach(const std::shared_ptr<TWindow::TQueue>& Queue, TLogTail& Tail)
{
  std::lock_guard Control(FControl);
  if (FThread)
  {
    // The running feed's reader is at or behind the head: every line
    // logged from now on reaches this window.
    std::lock_guard Guard(FWindowsLock);
    if (FTail != &Tail)
      return false;
    FWindows.push_back(Queue);
    return true;
  }
  {
    std::lock_guard Guard(FWindowsLock);
    FTail = &Tail;
    FReader = std::make_unique<TLogTailReader>(Tail, FeedBound, GatherMs, QuietMs);
    FWindows.push_back(Queue);
  }
  auto Thread = std::make_unique<TFeedThread>(*this);
  if (!Thread->Start())
  {
    std::lock_guard Guard(FWindowsLock);
    FWindows.clear();
    FReader.reset();
    FTail = nullptr;
    return false;
  }
  FThread = std::move(Thread);
  return true;
}

void TLogWindowFeed::Detach(const std::shared_ptr<TWindow::TQueue>& Queue)
{
  std::lock_guard Control(FControl);
  bool Last;
  {
    std::lock_guard Guard(FWindowsLock);
    FWindows.erase(std::remove(FWindows.begin(), FWindows.end(), Queue), FWindows.end());
    Last = FWindows.empty();
  }
  // A feed waiting for this window to take waits no more.
  NoteTaken();
  if (!Last)
    return;
  // The last window: the thread ends within one wait, then the tail may let
  // its lines go.
  FThread.reset();
  std::lock_guard Guard(FWindowsLock);
  FReader.reset();
  FTail = nullptr;
}

void TLogWindowFeed::Run(const TVThread& Thread)
{
  // Only this thread replaces the reader while it runs, so it reads without
  // the windows' lock and attaching windows never wait for a read.
  std::vector<TLogLine> Lines;
  while (!Thread.Terminated())
  {
    if (FBeforeRead)
      FBeforeRead();
    // A feed that was kept from the CPU catches up in batches of a few
    // hundred lines, so the windows' threads can take each before the next.
    FReader->Take(Lines, WaitMs, MaxBatchLines);
    if (!Lines.empty())
    {
      // Where the reader stands in the tail, or a little before it when a
      // line comes between the two looks at the head: at worst the count
      // that lets an overflowed window close waits for the next batch.
      const uint64_t Head = FTail->Appended();
      HandOn(MakeBatch(Lines), Head - std::min(Head, FReader->Behind()));
    }
    if (Lines.size() == MaxBatchLines && !FReader->Overflowed())
      LetWindowsTake(Thread);
    if (FReader->Overflowed())
    {
      std::lock_guard Guard(FWindowsLock);
      OverflowAll(FReader->Dropped());
      // Windows that attach from here on follow the new reader.
      auto Fresh = std::make_unique<TLogTailReader>(*FTail, FeedBound, GatherMs, QuietMs);
      FReader = std::move(Fresh);
    }
  }
}

void TLogWindowFeed::LetWindowsTake(const TVThread& Thread)
{
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(FCatchUpWaitMs);
  std::unique_lock Guard(FTakenLock);
  // Past half its bound the feed must read on, or it loses every window.
  while (!Thread.Terminated() && FReader->Behind() < FeedBound / 2 && !WindowsHaveRoom())
    if (FTaken.wait_until(Guard, Deadline) == std::cv_status::timeout)
      break;
}

bool TLogWindowFeed::WindowsHaveRoom() const
{
  std::lock_guard Guard(FWindowsLock);
  for (const std::shared_ptr<TWindow::TQueue>& Queue : FWindows)
  {
    std::lock_guard QueueGuard(Queue->Lock);
    if (!Queue->Overflowed && Queue->Queued + MaxBatchLines > Queue->Capacity)
      return false;
  }
  return true;
}

void TLogWindowFeed::NoteTaken()
{
  // Under the lock, so the feed cannot miss it between its look at the
  // queues and its sleep.
  std::lock_guard Guard(FTakenLock);
  FTaken.notify_one();
}

std::shared_ptr<const TLogWindowBatch> TLogWindowFeed::MakeBatch(const std::vector<TLogLine>& Lines)
{
  static constexpr std::string_view LineEnd = "\r\n";
  const size_t ScrollLength = std::strlen(THTMLConfigTool::ScrollScript);
  auto Batch = std::make_shared<TLogWindowBatch>();
  size_t Bytes = 0;
  for (const TLogLine& Line : Lines)
    Bytes += Line.LineLength + Line.LineLength / 8 + ScrollLength + LineEnd.size();
  Batch->Text.reserve(Bytes);
  Batch->Ends.reserve(Lines.size());
  Batch->Sequences.reserve(Lines.size());
  for (const TLogLine& Line : Lines)
  {
    AppendEscapedHTML(Batch->Text, Line.Line());
    Batch->Text.append(THTMLConfigTool::ScrollScript, ScrollLength);
    Batch->Text += LineEnd;
    Batch->Ends.push_back(static_cast<uint32_t>(Batch->Text.size()));
    Batch->Sequences.push_back(Line.Entry.SequenceNumber);
  }
  return Batch;
}

void TLogWindowFeed::HandOn(const std::shared_ptr<const TLogWindowBatch>& Batch, uint64_t ReadTo)
{
  const uint32_t Count = static_cast<uint32_t>(Batch->Ends.size());
  std::lock_guard Guard(FWindowsLock);
  ++FBatches;
  for (const std::shared_ptr<TWindow::TQueue>& Queue : FWindows)
  {
    bool Wake = true;
    {
      std::lock_guard QueueGuard(Queue->Lock);
      if (Queue->Overflowed)
      {
        Queue->Dropped += Count;
        Queue->Counted = std::max(Queue->Counted, ReadTo);
        // Its thread waits for the count only once it found the window
        // overflowed.
        Wake = Queue->Closes();
      }
      else
      {
        const size_t Room = Queue->Capacity - std::min(Queue->Queued, Queue->Capacity);
        const uint32_t Given = static_cast<uint32_t>(std::min<size_t>(Count, Room));
        if (Given > 0)
        {
          Queue->Slices.push_back({Batch, 0, Given});
          Queue->Queued += Given;
        }
        if (Given < Count)
        {
          Queue->Overflowed = true;
          Queue->Dropped += Count - Given;
          Queue->Counted = ReadTo;
        }
      }
    }
    if (Wake)
      Queue->Arrived.notify_one();
  }
}

void TLogWindowFeed::OverflowAll(uint64_t Lines)
{
  for (const std::shared_ptr<TWindow::TQueue>& Queue : FWindows)
  {
    {
      std::lock_guard QueueGuard(Queue->Lock);
      Queue->Overflowed = true;
      Queue->Dropped += Lines;
      // Counted up to the head: the windows close at once.
      Queue->Counted = std::numeric_limits<uint64_t>::max();
    }
    Queue->Arrived.notify_one();
  }
}

} // namespace corvalin
