#include "foundation/logtail.h"

#include "foundation/log.h"
#include "foundation/logging.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace corvalin
{

namespace
{

// Longer than any healthy test: a reader that is never woken hangs the test
// until ctest's time-out ends it, rather than passing late.
constexpr int32_t NoTimeOut = 600000;

void AppendNumbered(TLogTail& Tail, int64_t Sequence)
{
  TLogEntry Entry{};
  Entry.SequenceNumber = Sequence;
  Entry.Severity = lsWarning;
  const std::string Text = "line " + std::to_string(Sequence);
  Entry.SetMessage(Text);
  Tail.Append(Entry, "[Warning  ] " + Text);
}

std::vector<int64_t> Sequences(const std::vector<TSharedLogLine>& Lines)
{
  std::vector<int64_t> Out;
  for (const TSharedLogLine& Line : Lines)
    Out.push_back(Line->Entry.SequenceNumber);
  return Out;
}

std::vector<int64_t> Range(int64_t From, int64_t To)
{
  std::vector<int64_t> Out;
  for (int64_t I = From; I < To; ++I)
    Out.push_back(I);
  return Out;
}

TEST(LogTail, AReaderFallingBehindGetsItsBoundThenTheDropCount)
{
  struct TCase
  {
    const char* Name;
    size_t Bound;
    int64_t Appended;
    std::vector<int64_t> Given;
    uint64_t Dropped;
  };
  const int64_t Capacity = static_cast<int64_t>(TLogTail::Capacity);
  const std::vector<TCase> Cases = {
      {"within the bound", 3, 3, Range(0, 3), 0},
      {"one past the bound", 3, 4, Range(0, 3), 1},
      {"far past the bound", 3, 100, Range(0, 3), 97},
      // The lines up to the bound were overwritten already: it gets what
      // the ring still holds of them.
      {"past the ring", 1000, Capacity + 500, Range(500, 1000), static_cast<uint64_t>(Capacity + 500 - 500)},
      {"past the ring entirely", 1000, 3 * Capacity, {}, static_cast<uint64_t>(3 * Capacity)},
  };
  for (const TCase& Case : Cases)
  {
    SCOPED_TRACE(Case.Name);
    TLogTail Tail;
    TLogTailReader Reader(Tail, Case.Bound);
    for (int64_t I = 0; I < Case.Appended; ++I)
      AppendNumbered(Tail, I);
    std::vector<TSharedLogLine> Lines;
    Reader.Take(Lines, 0);
    EXPECT_EQ(Sequences(Lines), Case.Given);
    const bool Behind = Case.Dropped > 0;
    EXPECT_EQ(Reader.Overflowed(), Behind);
    EXPECT_EQ(Reader.Dropped(), Case.Dropped);
    // Once behind it takes nothing more, even with room again, and what
    // comes meanwhile counts as dropped too.
    AppendNumbered(Tail, Case.Appended);
    Reader.Take(Lines, 0);
    EXPECT_EQ(Lines.empty(), Behind);
    EXPECT_EQ(Reader.Dropped(), Behind ? Case.Dropped + 1 : 0u);
  }
}

TEST(LogTail, ReadersShareOneCopyAndSeeOnlyLinesAfterTheyAttached)
{
  TLogTail Tail;
  EXPECT_FALSE(Tail.HasReaders());
  auto Early = std::make_unique<TLogTailReader>(Tail);
  EXPECT_TRUE(Tail.HasReaders());
  AppendNumbered(Tail, 0);
  TLogTailReader Late(Tail);
  AppendNumbered(Tail, 1);
  AppendNumbered(Tail, 2);
  std::vector<TSharedLogLine> EarlyLines, LateLines;
  Early->Take(EarlyLines, 0);
  Late.Take(LateLines, 0);
  EXPECT_EQ(Sequences(EarlyLines), Range(0, 3));
  ASSERT_EQ(Sequences(LateLines), Range(1, 3));
  EXPECT_EQ(EarlyLines[1].get(), LateLines[0].get());
  EXPECT_EQ(LateLines[0]->Line(), "[Warning  ] line 1");
  EXPECT_EQ(LateLines[0]->Entry.Message(), "line 1");
  // A stalled reader holds nobody up: the other one keeps up while it
  // falls behind.
  for (int64_t I = 3; I < 3 + 5000; ++I)
  {
    AppendNumbered(Tail, I);
    if (I % 500 == 0)
    {
      Late.Take(LateLines, 0);
      EXPECT_FALSE(Late.Overflowed());
    }
  }
  Late.Take(LateLines, 0);
  EXPECT_FALSE(Late.Overflowed());
  EXPECT_EQ(LateLines.back()->Entry.SequenceNumber, 3 + 5000 - 1);
  Early->Take(EarlyLines, 0);
  EXPECT_TRUE(Early->Overflowed());
  // Even the lines up to its bound are gone from the ring by now.
  EXPECT_EQ(Early->Dropped(), 5000u);
  // A closed window leaves the tail; the last reader's end lets the lines go.
  Early.reset();
  EXPECT_TRUE(Tail.HasReaders());
  const std::weak_ptr<const TLogLine> Kept = LateLines.back();
  LateLines.clear();
  EXPECT_FALSE(Kept.expired());
}

TEST(LogTail, TheLastReaderLetsTheLinesGo)
{
  TLogTail Tail;
  std::weak_ptr<const TLogLine> Kept;
  {
    TLogTailReader Reader(Tail);
    AppendNumbered(Tail, 0);
    std::vector<TSharedLogLine> Lines;
    Reader.Take(Lines, 0);
    ASSERT_EQ(Lines.size(), 1u);
    Kept = Lines[0];
  }
  EXPECT_FALSE(Tail.HasReaders());
  EXPECT_TRUE(Kept.expired());
}

TEST(LogTail, AWaitingReaderIsWokenByTheNextLine)
{
  TLogTail Tail;
  TLogTailReader Reader(Tail);
  std::vector<TSharedLogLine> Lines;
  std::thread Reading([&] { Reader.Take(Lines, NoTimeOut); });
  // Whether the append comes before or during the wait, Take returns it.
  AppendNumbered(Tail, 7);
  Reading.join();
  ASSERT_FALSE(Lines.empty());
  EXPECT_EQ(Lines[0]->Entry.SequenceNumber, 7);
}

// One writer and readers that come and go while it appends (run under TSan
// too): every reader that stays gets every line after its start, in order.
TEST(LogTail, ReadersComingAndGoingWhileLinesArrive)
{
  constexpr int64_t Total = 20000;
  constexpr int Readers = 4;
  TLogTail Tail;
  std::atomic<int64_t> Appended{0};
  std::vector<std::atomic<int64_t>> Progress(Readers);
  std::vector<std::vector<int64_t>> Seen(Readers);
  std::vector<char> Behind(Readers, 0);
  std::vector<std::unique_ptr<TLogTailReader>> Attached;
  for (int R = 0; R < Readers; ++R)
    Attached.push_back(std::make_unique<TLogTailReader>(Tail));
  std::vector<std::thread> Threads;
  for (int R = 0; R < Readers; ++R)
    Threads.emplace_back(
        [&, R]
        {
          std::unique_ptr<TLogTailReader> Reader = std::move(Attached[static_cast<size_t>(R)]);
          std::vector<TSharedLogLine> Lines;
          // Reader 0 closes half way, like a window closed mid-stream.
          const int64_t Until = R == 0 ? Total / 2 : Total;
          while (Progress[R].load() < Until)
          {
            Reader->Take(Lines, 100);
            for (const TSharedLogLine& Line : Lines)
              Seen[R].push_back(Line->Entry.SequenceNumber);
            Progress[R].store(static_cast<int64_t>(Seen[R].size()));
            Behind[R] = Reader->Overflowed();
            if (Behind[R])
              return;
          }
        });
  // A reader attached mid-stream on the writer's side.
  std::unique_ptr<TLogTailReader> Late;
  int64_t LateFrom = 0;
  std::vector<int64_t> LateSeen;
  for (int64_t I = 0; I < Total; ++I)
  {
    // The writer never runs more than half a bound ahead of the readers
    // still reading, so a slow machine cannot make one fall behind.
    for (int R = 0; R < Readers; ++R)
    {
      const int64_t Until = R == 0 ? Total / 2 : Total;
      while (Progress[R].load() < std::min(Until, I) - static_cast<int64_t>(TLogTailReader::DefaultBound / 2))
        std::this_thread::yield();
    }
    if (I == Total / 4)
    {
      Late = std::make_unique<TLogTailReader>(Tail);
      LateFrom = I;
    }
    AppendNumbered(Tail, I);
    Appended.store(I + 1);
    if (Late && I % 400 == 0)
    {
      std::vector<TSharedLogLine> Lines;
      Late->Take(Lines, 0);
      for (const TSharedLogLine& Line : Lines)
        LateSeen.push_back(Line->Entry.SequenceNumber);
    }
  }
  for (std::thread& Thread : Threads)
    Thread.join();
  for (int R = 0; R < Readers; ++R)
  {
    SCOPED_TRACE(R);
    EXPECT_FALSE(Behind[R]);
    const int64_t Until = R == 0 ? Total / 2 : Total;
    ASSERT_GE(static_cast<int64_t>(Seen[R].size()), Until);
    for (size_t I = 0; I < Seen[R].size(); ++I)
      ASSERT_EQ(Seen[R][I], static_cast<int64_t>(I));
  }
  EXPECT_FALSE(Late->Overflowed());
  ASSERT_FALSE(LateSeen.empty());
  EXPECT_EQ(LateSeen.front(), LateFrom);
  for (size_t I = 1; I < LateSeen.size(); ++I)
    ASSERT_EQ(LateSeen[I], LateSeen[I - 1] + 1);
  EXPECT_EQ(Tail.Appended(), static_cast<uint64_t>(Total));
}

// The log appends to its tail only while someone reads it, and the line a
// reader gets is the line the log wrote, with the history's number.
TEST(LogTail, TheLogFeedsItsTailOnlyWhileSomeoneReads)
{
  TLogging Logging;
  Log(lsWarning, "nobody reads this");
  ASSERT_TRUE(Logging.Flush(60000));
  EXPECT_EQ(Logging.Tail().Appended(), 0u);
  TLogTailReader Reader(Logging.Tail());
  Log(lsWarning, "read <this>");
  ASSERT_TRUE(Logging.Flush(60000));
  std::vector<TSharedLogLine> Lines;
  Reader.Take(Lines, 0);
  ASSERT_EQ(Lines.size(), 1u);
  std::vector<TLogEntry> History;
  Logging.CopyHistorySince(History, 0);
  ASSERT_FALSE(History.empty());
  EXPECT_EQ(Lines[0]->Entry.SequenceNumber, History.back().SequenceNumber);
  EXPECT_EQ(Lines[0]->Line(), FormatEntry(History.back()));
  EXPECT_EQ(Lines[0]->Entry.Message(), "read <this>");
}

// perf and top -H pick the logging thread out by its name.
TEST(LogTail, TheLoggingThreadCarriesItsName)
{
  TLogging Logging;
  // Once a line went through, the thread has run (and named itself).
  Log(lsWarning, "named");
  ASSERT_TRUE(Logging.Flush(60000));
  bool Found = false;
  for (const auto& Task : std::filesystem::directory_iterator("/proc/self/task"))
  {
    std::ifstream Comm(Task.path() / "comm");
    std::string Name;
    std::getline(Comm, Name);
    Found = Found || Name == "TLoggingThread";
  }
  EXPECT_TRUE(Found);
}

} // namespace
} // namespace corvalin
