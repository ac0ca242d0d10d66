#include "webui/logwindowfeed.h"

#include "support/waitfor.h"
#include "webui/htmlconfigtool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvalin
{

namespace
{

std::string LineText(int64_t Sequence)
{
  return "[Warning  ] <b>line " + std::to_string(Sequence) + "</b> & \"more\"";
}

std::string PageText(int64_t Sequence)
{
  return "[Warning  ] &lt;b&gt;line " + std::to_string(Sequence) + "&lt;/b&gt; &amp; &quot;more&quot;" +
         THTMLConfigTool::ScrollScript + "\r\n";
}

void Append(TLogTail& Tail, int64_t Sequence)
{
  TLogEntry Entry{};
  Entry.SequenceNumber = Sequence;
  Entry.Severity = lsWarning;
  Entry.SetMessage("line " + std::to_string(Sequence));
  Tail.Append(Entry, LineText(Sequence));
}

// A window whose thread takes every batch and keeps the lines' numbers and
// the text it would send.
class TReadingWindow
{
public:
  TReadingWindow(TLogWindowFeed& Feed, TLogTail& Tail, size_t Capacity = 100000)
      : FWindow(Feed, Tail, Capacity)
  {
    FThread = std::thread(
        [this]
        {
          std::vector<TLogWindowSlice> Slices;
          while (!FStop.load())
          {
            FWindow.Take(Slices, 10);
            std::lock_guard Guard(FLock);
            for (const TLogWindowSlice& Slice : Slices)
            {
              FText += Slice.TextAfter(-1);
              for (uint32_t I = Slice.From; I < Slice.To; ++I)
                FSequences.push_back(Slice.Batch->Sequences[I]);
            }
            FCount.store(FSequences.size());
          }
        });
  }
  ~TReadingWindow()
  {
    FStop.store(true);
    FThread.join();
  }

  bool Attached() const { return FWindow.Attached(); }
  bool Overflowed() const { return FWindow.Overflowed(); }
  uint64_t Dropped() const { return FWindow.Dropped(); }
  size_t Count() const { return FCount.load(); }
  std::vector<int64_t> Sequences() const
  {
    std::lock_guard Guard(FLock);
    return FSequences;
  }
  std::string Text() const
  {
    std::lock_guard Guard(FLock);
    return FText;
  }

private:
  // Overflowed notes when it was first asked.
  mutable TLogWindowFeed::TWindow FWindow;
  std::atomic<bool> FStop{false};
  std::atomic<size_t> FCount{0};
  mutable std::mutex FLock;
  std::vector<int64_t> FSequences;
  std::string FText;
  std::thread FThread;
};

std::vector<int64_t> Range(int64_t From, int64_t To)
{
  std::vector<int64_t> Out;
  for (int64_t I = From; I < To; ++I)
    Out.push_back(I);
  return Out;
}

// The numbers of the lines a window's queue holds, taken out of it.
std::vector<int64_t> TakeSequences(TLogWindowFeed::TWindow& Window)
{
  std::vector<TLogWindowSlice> Slices;
  Window.Take(Slices, 0);
  std::vector<int64_t> Sequences;
  for (const TLogWindowSlice& Slice : Slices)
    for (uint32_t I = Slice.From; I < Slice.To; ++I)
      Sequences.push_back(Slice.Batch->Sequences[I]);
  return Sequences;
}

// Appends lines From..To-1 in bursts, each after every window in Readers got
// the one before (a burst stays far below the feed's ring). Each window has
// taken every earlier line.
void AppendPaced(TLogTail& Tail, int64_t From, int64_t To, const std::vector<const TReadingWindow*>& Readers)
{
  constexpr int64_t Burst = 100;
  std::vector<size_t> Before;
  for (const TReadingWindow* Reader : Readers)
    Before.push_back(Reader->Count());
  for (int64_t Start = From; Start < To; Start += Burst)
  {
    const int64_t End = std::min(To, Start + Burst);
    for (int64_t I = Start; I < End; ++I)
      Append(Tail, I);
    for (size_t R = 0; R < Readers.size(); ++R)
    {
      const size_t Expected = Before[R] + static_cast<size_t>(End - From);
      ASSERT_TRUE(WaitFor([&] { return Readers[R]->Count() >= Expected; }))
          << Readers[R]->Count() << " of " << Expected;
    }
  }
}

TEST(LogWindowFeed, EveryWindowGetsEveryLineOnceEscaped)
{
  TLogTail Tail;
  TLogWindowFeed Feed;
  constexpr int64_t Lines = 3000;
  std::vector<std::unique_ptr<TReadingWindow>> Windows;
  std::vector<const TReadingWindow*> Readers;
  for (int I = 0; I < 12; ++I)
  {
    Windows.push_back(std::make_unique<TReadingWindow>(Feed, Tail));
    ASSERT_TRUE(Windows.back()->Attached());
    Readers.push_back(Windows.back().get());
  }
  AppendPaced(Tail, 0, Lines, Readers);
  std::string Expected;
  for (int64_t I = 0; I < Lines; ++I)
    Expected += PageText(I);
  for (const auto& Window : Windows)
  {
    EXPECT_EQ(Window->Sequences(), Range(0, Lines));
    EXPECT_EQ(Window->Text(), Expected);
  }
  // The lines went out in batches, not one hand-over per line.
  EXPECT_LT(Feed.Batches(), static_cast<uint64_t>(Lines));
}

TEST(LogWindowFeed, AStalledWindowIsBoundedAndClosedWithoutSlowingTheOthers)
{
  TLogTail Tail;
  TLogWindowFeed Feed;
  constexpr size_t Capacity = 50;
  TLogWindowFeed::TWindow Stalled(Feed, Tail, Capacity);
  TReadingWindow Reading(Feed, Tail);
  ASSERT_TRUE(Stalled.Attached());
  AppendPaced(Tail, 0, 500, {&Reading});
  EXPECT_EQ(Reading.Sequences(), Range(0, 500));
  // The stalled window kept its bound: the first lines it missed, then the
  // count of the rest.
  EXPECT_FALSE(Stalled.Overflowed());
  EXPECT_EQ(TakeSequences(Stalled), Range(0, Capacity));
  EXPECT_TRUE(Stalled.Overflowed());
  EXPECT_EQ(Stalled.Dropped(), 500 - Capacity);
  // Lines after the overflow count as dropped too; the others still get
  // them.
  AppendPaced(Tail, 500, 600, {&Reading});
  EXPECT_EQ(Stalled.Dropped(), 600 - Capacity);
  EXPECT_TRUE(TakeSequences(Stalled).empty());
}

// Holds the feed's thread before its next read of the tail until released.
class TFeedHold
{
public:
  explicit TFeedHold(TLogWindowFeed& Feed)
  {
    Feed.SetBeforeReadHook(
        [this]
        {
          std::unique_lock Guard(FLock);
          FHeld = true;
          FChanged.notify_all();
          FChanged.wait(Guard, [this] { return !FHolding; });
        });
  }
  void WaitUntilHeld()
  {
    std::unique_lock Guard(FLock);
    FChanged.wait(Guard, [this] { return FHeld; });
  }
  void Release()
  {
    std::lock_guard Guard(FLock);
    FHolding = false;
    FChanged.notify_all();
  }

private:
  std::mutex FLock;
  std::condition_variable FChanged;
  bool FHolding = true;
  bool FHeld = false;
};

TEST(LogWindowFeed, AFeedKeptFromTheCPUReadsOnOrClosesEveryWindowMarked)
{
  struct TCase
  {
    const char* Name;
    int64_t Appended;
    int64_t Given;
  };
  const int64_t Capacity = static_cast<int64_t>(TLogTail::Capacity);
  const int64_t Batch = static_cast<int64_t>(TLogWindowFeed::MaxBatchLines);
  // The windows' queues take any backlog here; the next test has them at
  // their usual bound.
  const std::vector<TCase> Cases = {
      {"most of the ring", Capacity - Capacity / 8, Capacity - Capacity / 8},
      // The first batch it missed, then the count of the rest.
      {"nearly the whole ring", Capacity - Capacity / 16, Batch},
      // The lines it was owed next are gone: none after the gap.
      {"past the ring", Capacity + 100, 0},
  };
  for (const TCase& Case : Cases)
  {
    SCOPED_TRACE(Case.Name);
    TLogTail Tail;
    TLogWindowFeed Feed;
    TFeedHold Hold(Feed);
    std::vector<std::unique_ptr<TReadingWindow>> Windows;
    for (int I = 0; I < 3; ++I)
    {
      Windows.push_back(std::make_unique<TReadingWindow>(Feed, Tail));
      ASSERT_TRUE(Windows.back()->Attached());
    }
    Hold.WaitUntilHeld();
    for (int64_t I = 0; I < Case.Appended; ++I)
      Append(Tail, I);
    Hold.Release();
    const bool Lost = Case.Given < Case.Appended;
    for (const auto& Window : Windows)
    {
      ASSERT_TRUE(WaitFor(
          [&]
          {
            // One that overflowed when it should not have ends the wait.
            // Overflowed comes once its queue is empty, which may be just
            // before its thread noted the last lines it took.
            const bool Overflowed = Window->Overflowed();
            if (Overflowed != Lost)
              return Overflowed;
            return Window->Count() >= static_cast<size_t>(Case.Given);
          }))
          << Window->Count();
      EXPECT_EQ(Window->Sequences(), Range(0, Case.Given));
      EXPECT_EQ(Window->Dropped(), static_cast<uint64_t>(Case.Appended - Case.Given));
    }
    // A window that comes later gets what is logged from then on.
    TReadingWindow Later(Feed, Tail);
    AppendPaced(Tail, Case.Appended, Case.Appended + 300, {&Later});
    EXPECT_EQ(Later.Sequences(), Range(Case.Appended, Case.Appended + 300));
  }
}

TEST(LogWindowFeed, AFeedCatchingUpLetsReadingWindowsTakeEachBatchButNotAStalledOne)
{
  TLogTail Tail;
  // Long enough for any reading window's thread to come round on a busy
  // machine; the stalled window costs it once.
  TLogWindowFeed Feed(2000);
  TFeedHold Hold(Feed);
  constexpr size_t Capacity = TLogWindowFeed::DefaultCapacity;
  TReadingWindow First(Feed, Tail, Capacity);
  TLogWindowFeed::TWindow Stalled(Feed, Tail, Capacity);
  TReadingWindow Second(Feed, Tail, Capacity);
  ASSERT_TRUE(Stalled.Attached());
  Hold.WaitUntilHeld();
  // 0.3 s of 10,000 lines a second, three times what a window may queue.
  constexpr int64_t Lines = 3000;
  for (int64_t I = 0; I < Lines; ++I)
    Append(Tail, I);
  Hold.Release();
  for (const TReadingWindow* Window : {&First, &Second})
  {
    ASSERT_TRUE(
        WaitFor([&] { return Window->Overflowed() || Window->Count() >= static_cast<size_t>(Lines); }))
        << Window->Count();
    EXPECT_EQ(Window->Sequences(), Range(0, Lines));
    EXPECT_FALSE(Window->Overflowed());
  }
  EXPECT_EQ(TakeSequences(Stalled), Range(0, static_cast<int64_t>(Capacity)));
  EXPECT_TRUE(Stalled.Overflowed());
  EXPECT_EQ(Stalled.Dropped(), Lines - Capacity);
}

TEST(LogWindowFeed, TheThreadRunsOnlyWhileAWindowIsOpen)
{
  TLogTail Tail;
  TLogWindowFeed Feed;
  EXPECT_FALSE(Feed.Running());
  EXPECT_FALSE(Tail.HasReaders());
  for (int Round = 0; Round < 2; ++Round)
  {
    auto First = std::make_unique<TReadingWindow>(Feed, Tail);
    EXPECT_TRUE(Feed.Running());
    EXPECT_TRUE(Tail.HasReaders());
    const int64_t Base = static_cast<int64_t>(Tail.Appended());
    AppendPaced(Tail, Base, Base + 10, {First.get()});
    {
      TReadingWindow Second(Feed, Tail);
      AppendPaced(Tail, Base + 10, Base + 20, {First.get(), &Second});
      EXPECT_EQ(Second.Sequences(), Range(Base + 10, Base + 20));
    }
    EXPECT_TRUE(Feed.Running());
    First.reset();
    // The last window took the thread and the tail's lines with it; a new
    // window starts both again.
    EXPECT_FALSE(Feed.Running());
    EXPECT_FALSE(Tail.HasReaders());
    EXPECT_FALSE(Tail.HoldsLines());
  }
}

TEST(LogWindowFeed, AWindowOnAnotherLogIsNotAttached)
{
  TLogTail Tail;
  TLogTail Other;
  TLogWindowFeed Feed;
  TLogWindowFeed::TWindow First(Feed, Tail);
  TLogWindowFeed::TWindow Second(Feed, Other);
  EXPECT_TRUE(First.Attached());
  EXPECT_FALSE(Second.Attached());
  EXPECT_FALSE(Other.HasReaders());
  std::vector<TLogWindowSlice> Slices;
  Second.Take(Slices, 0);
  EXPECT_TRUE(Slices.empty());
  EXPECT_FALSE(Second.Overflowed());
}

TEST(LogWindowFeed, ASliceSkipsTheLinesTheHistoryShowed)
{
  auto Batch = std::make_shared<TLogWindowBatch>();
  for (int64_t Sequence : {5, 6, 7, 8})
  {
    Batch->Text += PageText(Sequence);
    Batch->Ends.push_back(static_cast<uint32_t>(Batch->Text.size()));
    Batch->Sequences.push_back(Sequence);
  }
  struct TCase
  {
    uint32_t From;
    uint32_t To;
    int64_t ShownUpTo;
    std::vector<int64_t> Shown;
  };
  const std::vector<TCase> Cases = {
      {0, 4, -1, {5, 6, 7, 8}}, {0, 4, 4, {5, 6, 7, 8}}, {0, 4, 5, {6, 7, 8}}, {0, 4, 7, {8}}, {0, 4, 8, {}},
      {0, 2, -1, {5, 6}},       {0, 2, 6, {}},           {0, 3, 5, {6, 7}},    {0, 0, -1, {}},
  };
  for (const TCase& Case : Cases)
  {
    std::string Expected;
    for (int64_t Sequence : Case.Shown)
      Expected += PageText(Sequence);
    const TLogWindowSlice Slice{Batch, Case.From, Case.To};
    EXPECT_EQ(Slice.TextAfter(Case.ShownUpTo), Expected)
        << Case.From << ".." << Case.To << " after " << Case.ShownUpTo;
  }
}

} // namespace
} // namespace corvalin
