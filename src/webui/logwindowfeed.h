// One feed for every open live log window: a single thread reads the log's
// tail, makes each line page text once (escaped for HTML, the scroll script
// and CR LF after it) and hands each window the same batch through a
// bounded queue of its own. A window's request thread only waits on its
// queue and writes; twenty windows cost the log one reader, one copy and one
// escape per line, not twenty.
//
// The thread exists only while a window is attached: the first window starts
// it (and attaches its reader to the tail at once, so nothing logged after
// the window's attach is missed), the last one to leave stops it, and the
// tail lets its lines go.
//
// A window may fall Capacity lines behind. The batch that would pass that
// gets in only up to the bound; the window is marked overflowed, every line
// from there on counts as dropped, and once its queue is empty the caller
// closes it. The feed itself may fall most of the tail's ring behind (kept
// from the CPU) and catch up without a loss: it hands the backlog on a batch
// at a time, each once the windows took the one before (or a while passed,
// as a window whose browser stopped reading never does); one that fell further overflows
// every window attached at the time, and follows the tail afresh for those
// that come later.
#pragma once

#include "foundation/logtail.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace corvalin
{

class TVThread;

// Lines of a batch as page text; shared by every window that gets it.
struct TLogWindowBatch
{
  std::string Text;
  // Per line: its end in Text and its log sequence number.
  std::vector<uint32_t> Ends;
  std::vector<int64_t> Sequences;
};

// Lines From..To-1 of a batch, as one window got them.
struct TLogWindowSlice
{
  std::shared_ptr<const TLogWindowBatch> Batch;
  uint32_t From = 0;
  uint32_t To = 0;

  // The page text of the slice's lines numbered after ShownUpTo.
  std::string_view TextAfter(int64_t ShownUpTo) const;
  uint32_t Lines() const { return To - From; }
};

class TLogWindowFeed
{
public:
  static constexpr size_t DefaultCapacity = 1000;
  // How long the feed lets lines gather after the first one before it hands
  // them on, unless half a ring's worth came sooner.
  static constexpr int32_t GatherMs = 20;
  // A log quiet for this long has ended its burst: the feed hands the lines
  // on rather than holding a burst's last lines for the rest of the gather.
  // A steady stream (10,000 lines a second is one every 0.1 ms) still
  // gathers.
  static constexpr int32_t QuietMs = 2;
  // The feed's own wait before it looks whether to stop.
  static constexpr int32_t WaitMs = 100;
  // The most lines of one batch: a 20 ms gather of 10,000 lines a second
  // fits, a backlog is cut.
  static constexpr size_t MaxBatchLines = 256;
  // How long a feed catching up waits for windows without room for its next
  // batch to take their queues, before it hands the batch on anyway (and a
  // window still without room overflows).
  static constexpr int32_t DefaultCatchUpWaitMs = 100;

  class TWindow
  {
  public:
    // Attaches to the feed, which follows Tail. Not attached when the feed
    // follows another log's tail or its thread could not start.
    TWindow(TLogWindowFeed& Feed, TLogTail& Tail, size_t Capacity = DefaultCapacity);
    ~TWindow();
    TWindow(const TWindow&) = delete;
    TWindow& operator=(const TWindow&) = delete;

    bool Attached() const { return FQueue != nullptr; }
    // Waits up to WaitMs for lines, then replaces Slices by what came since
    // the last call, oldest first.
    void Take(std::vector<TLogWindowSlice>& Slices, int32_t WaitMs);
    // Fell behind, every line it still got was taken, and every line logged
    // before the first call that found it so is counted in Dropped: the
    // caller closes it.
    bool Overflowed();
    // Lines not given to this window, up to now.
    uint64_t Dropped() const;

  private:
    friend class TLogWindowFeed;
    struct TQueue;

    TLogWindowFeed& FFeed;
    std::shared_ptr<TQueue> FQueue;
  };

  explicit TLogWindowFeed(int32_t CatchUpWaitMs = DefaultCatchUpWaitMs);
  // Every window must have gone before.
  ~TLogWindowFeed();
  TLogWindowFeed(const TLogWindowFeed&) = delete;
  TLogWindowFeed& operator=(const TLogWindowFeed&) = delete;

  // Whether the feed's thread runs (for tests).
  bool Running() const;
  // Batches handed on since the feed was made (for tests and figures).
  uint64_t Batches() const;
  // Tests: runs on the feed's thread before each read of the tail. Set it
  // before the first window attaches.
  void SetBeforeReadHook(std::function<void()> Hook) { FBeforeRead = std::move(Hook); }

private:
  class TFeedThread;

  bool Attach(const std::shared_ptr<TWindow::TQueue>& Queue, TLogTail& Tail);
  void Detach(const std::shared_ptr<TWindow::TQueue>& Queue);
  // The feed thread's loop.
  void Run(const TVThread& Thread);
  std::shared_ptr<const TLogWindowBatch> MakeBatch(const std::vector<TLogLine>& Lines);
  // ReadTo: the tail's position after the batch's lines.
  void HandOn(const std::shared_ptr<const TLogWindowBatch>& Batch, uint64_t ReadTo);
  // With more lines waiting: lets the windows take before the next batch.
  void LetWindowsTake(const TVThread& Thread);
  // Every window that is still open has room for a whole batch.
  bool WindowsHaveRoom() const;
  // A window's thread emptied a queue that had no room for a batch.
  void NoteTaken();
  // Under FWindowsLock: every window loses Lines lines and is closed.
  void OverflowAll(uint64_t Lines);

  // Serialises attaching and detaching, and so the thread's start and stop.
  mutable std::mutex FControl;
  // The windows, the tail's reader and the counter; the feed thread holds it
  // while it hands a batch on.
  mutable std::mutex FWindowsLock;
  std::vector<std::shared_ptr<TWindow::TQueue>> FWindows;
  TLogTail* FTail = nullptr;
  std::unique_ptr<TLogTailReader> FReader;
  uint64_t FBatches = 0;
  std::unique_ptr<TFeedThread> FThread; // under FControl
  std::function<void()> FBeforeRead;
  const int32_t FCatchUpWaitMs;
  // The feed sleeps on it while catching up; taken before FWindowsLock.
  std::mutex FTakenLock;
  std::condition_variable FTaken;
};

} // namespace corvalin
