#include "foundation/logtail.h"

#include "foundation/log.h"
#include "foundation/logging.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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

// Every field of line N follows from N, and lengths vary from empty to the
// longest message, so a line put together from two writes shows.
TLogEntry NumberedEntry(int64_t Sequence)
{
  TLogEntry Entry{};
  Entry.SequenceNumber = Sequence;
  Entry.PostedUnixMs = Sequence * 3 + 1;
  Entry.TimeStamp = static_cast<double>(Sequence) + 0.25;
  Entry.UTCOffset = -static_cast<int32_t>(Sequence % 900);
  Entry.Severity = static_cast<TLogSeverity>(Sequence % 8);
  std::string Text = "line " + std::to_string(Sequence);
  Text.append(static_cast<size_t>((Sequence * 37) % 260), static_cast<char>('a' + Sequence % 26));
  Entry.SetMessage(Text);
  return Entry;
}

std::string NumberedLine(const TLogEntry& Entry)
{
  return "[Warning  ] " + std::string(Entry.Message());
}

void AppendNumbered(TLogTail& Tail, int64_t Sequence)
{
  const TLogEntry Entry = NumberedEntry(Sequence);
  Tail.Append(Entry, NumberedLine(Entry));
}

void AppendNumbered(TLogTail& Tail, int64_t From, int64_t To)
{
  for (int64_t I = From; I < To; ++I)
    AppendNumbered(Tail, I);
}

// Empty when the line is what AppendNumbered wrote for its number.
std::string Damage(const TLogLine& Line)
{
  const TLogEntry Expected = NumberedEntry(Line.Entry.SequenceNumber);
  const TLogEntry& Got = Line.Entry;
  if (Got.PostedUnixMs != Expected.PostedUnixMs || Got.TimeStamp != Expected.TimeStamp ||
      Got.UTCOffset != Expected.UTCOffset || Got.Severity != Expected.Severity)
    return "fields of line " + std::to_string(Got.SequenceNumber);
  if (Got.Message() != Expected.Message())
    return "message of line " + std::to_string(Got.SequenceNumber);
  if (Line.Line() != NumberedLine(Expected))
    return "text of line " + std::to_string(Got.SequenceNumber);
  return {};
}

std::vector<int64_t> Sequences(const std::vector<TLogLine>& Lines)
{
  std::vector<int64_t> Out;
  for (const TLogLine& Line : Lines)
    Out.push_back(Line.Entry.SequenceNumber);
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
      // The lines up to the bound were overwritten already: what the ring
      // still holds of them would come after a gap, so it gets none.
      {"past the ring", 1000, Capacity + 500, {}, static_cast<uint64_t>(Capacity + 500)},
      {"past the ring entirely", 1000, 3 * Capacity, {}, static_cast<uint64_t>(3 * Capacity)},
  };
  for (const TCase& Case : Cases)
  {
    SCOPED_TRACE(Case.Name);
    TLogTail Tail;
    TLogTailReader Reader(Tail, Case.Bound);
    AppendNumbered(Tail, 0, Case.Appended);
    std::vector<TLogLine> Lines;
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

TEST(LogTail, AReaderTakesABacklogAFewLinesAtATime)
{
  struct TCase
  {
    const char* Name;
    size_t Bound;
    int64_t Appended;
    size_t MaxLines;
    // Lines of each take until one comes back empty.
    std::vector<size_t> Takes;
    uint64_t Dropped;
  };
  const size_t Capacity = TLogTail::Capacity;
  const int64_t Whole = static_cast<int64_t>(Capacity);
  const std::vector<TCase> Cases = {
      {"within the bound", 1000, 250, 100, {100, 100, 50}, 0},
      {"past the bound", 100, 250, 40, {40}, 210},
      {"a bound of the whole ring", Capacity, Whole, Capacity / 2, {Capacity / 2, Capacity / 2}, 0},
      {"a whole ring and one behind", Capacity, Whole + 1, Capacity / 2, {}, Capacity + 1},
  };
  for (const TCase& Case : Cases)
  {
    SCOPED_TRACE(Case.Name);
    TLogTail Tail;
    TLogTailReader Reader(Tail, Case.Bound);
    AppendNumbered(Tail, 0, Case.Appended);
    std::vector<size_t> Takes;
    std::vector<int64_t> Given;
    std::vector<TLogLine> Lines;
    for (Reader.Take(Lines, 0, Case.MaxLines); !Lines.empty(); Reader.Take(Lines, 0, Case.MaxLines))
    {
      Takes.push_back(Lines.size());
      for (const TLogLine& Line : Lines)
        Given.push_back(Line.Entry.SequenceNumber);
      ASSERT_LE(Takes.size(), Case.Takes.size() + 1);
    }
    EXPECT_EQ(Takes, Case.Takes);
    int64_t Taken = 0;
    for (size_t Count : Takes)
      Taken += static_cast<int64_t>(Count);
    EXPECT_EQ(Given, Range(0, Taken));
    EXPECT_EQ(Reader.Overflowed(), Case.Dropped > 0);
    EXPECT_EQ(Reader.Dropped(), Case.Dropped);
    EXPECT_EQ(Reader.Behind(), 0u);
  }
}

TEST(LogTail, ReadersSeeOnlyLinesAfterTheyAttachedAndAStalledOneHoldsNobodyUp)
{
  TLogTail Tail;
  EXPECT_FALSE(Tail.HasReaders());
  auto Early = std::make_unique<TLogTailReader>(Tail);
  EXPECT_TRUE(Tail.HasReaders());
  AppendNumbered(Tail, 0);
  TLogTailReader Late(Tail);
  AppendNumbered(Tail, 1);
  AppendNumbered(Tail, 2);
  std::vector<TLogLine> EarlyLines, LateLines;
  Early->Take(EarlyLines, 0);
  Late.Take(LateLines, 0);
  EXPECT_EQ(Sequences(EarlyLines), Range(0, 3));
  ASSERT_EQ(Sequences(LateLines), Range(1, 3));
  for (const TLogLine& Line : LateLines)
    EXPECT_EQ(Damage(Line), "");
  EXPECT_EQ(LateLines[0].Entry.Message(), EarlyLines[1].Entry.Message());
  // A stalled reader holds nobody up: the other one keeps up while it
  // falls more than the ring behind.
  const int64_t Stalled = static_cast<int64_t>(TLogTail::Capacity) + 1000;
  for (int64_t I = 3; I < 3 + Stalled; ++I)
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
  EXPECT_EQ(LateLines.back().Entry.SequenceNumber, 3 + Stalled - 1);
  Early->Take(EarlyLines, 0);
  EXPECT_TRUE(Early->Overflowed());
  // Even the lines up to its bound are gone from the ring by now.
  EXPECT_EQ(Early->Dropped(), static_cast<uint64_t>(Stalled));
  // A closed window leaves the tail; the other one still reads.
  Early.reset();
  EXPECT_TRUE(Tail.HasReaders());
  AppendNumbered(Tail, 3 + Stalled);
  Late.Take(LateLines, 0);
  EXPECT_EQ(Sequences(LateLines), Range(3 + Stalled, 4 + Stalled));
}

// Lines of every length, from empty messages to the longest, keep every
// field through several laps of the ring.
TEST(LogTail, LinesStayWholeAcrossTheRingsWrapAround)
{
  TLogTail Tail;
  TLogTailReader Reader(Tail);
  std::vector<TLogLine> Lines;
  std::vector<int64_t> Seen;
  const int64_t Total = 3 * static_cast<int64_t>(TLogTail::Capacity) + 17;
  for (int64_t I = 0; I < Total; ++I)
  {
    AppendNumbered(Tail, I);
    if (I % 700 == 699 || I == Total - 1)
    {
      Reader.Take(Lines, 0);
      for (const TLogLine& Line : Lines)
      {
        ASSERT_EQ(Damage(Line), "");
        Seen.push_back(Line.Entry.SequenceNumber);
      }
    }
  }
  EXPECT_FALSE(Reader.Overflowed());
  EXPECT_EQ(Seen, Range(0, Total));
  // The longest message and line, and an empty one, came through whole.
  TLogEntry Longest{};
  Longest.SequenceNumber = Total;
  Longest.Severity = lsEmergency;
  Longest.SetMessage(std::string(400, 'x'));
  const std::string LongestLine = "Mar  5 07:08:09 [Emergency] " + std::string(Longest.Message());
  ASSERT_EQ(LongestLine.size(), TLogLine::MaxLineLength - 4);
  Tail.Append(Longest, LongestLine + std::string(100, 'y'));
  TLogEntry Empty{};
  Empty.SequenceNumber = Total + 1;
  Tail.Append(Empty, "");
  Reader.Take(Lines, 0);
  ASSERT_EQ(Lines.size(), 2u);
  EXPECT_EQ(Lines[0].Entry.Message(), std::string(TLogEntry::MaxMessageLength, 'x'));
  // A line longer than any formatted entry is cut to what a line holds.
  EXPECT_EQ(Lines[0].Line(), (LongestLine + "yyyy").substr(0, TLogLine::MaxLineLength));
  EXPECT_EQ(Lines[0].Entry.Severity, lsEmergency);
  EXPECT_EQ(Lines[1].Entry.SequenceNumber, Total + 1);
  EXPECT_EQ(Lines[1].Entry.Message(), "");
  EXPECT_EQ(Lines[1].Line(), "");
}

// The writer laps a reader while it copies: what it copied whole before the
// lap is given, the overwritten line is not, and the reader is closed with
// every missed line counted.
TEST(LogTail, AReaderOvertakenMidCopyKeepsTheWholeLinesAndIsClosed)
{
  TLogTail Tail;
  TLogTailReader Reader(Tail);
  for (int64_t I = 0; I < 10; ++I)
    AppendNumbered(Tail, I);
  const int64_t Lap = static_cast<int64_t>(TLogTail::Capacity);
  Reader.SetAfterCopyHook(
      [&](uint64_t Index)
      {
        // Line 3 is overwritten between its copy and the check.
        if (Index == 3)
          for (int64_t I = 10; I < 10 + Lap; ++I)
            AppendNumbered(Tail, I);
      });
  std::vector<TLogLine> Lines;
  Reader.Take(Lines, 0);
  EXPECT_EQ(Sequences(Lines), Range(0, 3));
  for (const TLogLine& Line : Lines)
    EXPECT_EQ(Damage(Line), "");
  EXPECT_TRUE(Reader.Overflowed());
  // Lines 3 to 9 of the batch and every line appended since.
  EXPECT_EQ(Reader.Dropped(), static_cast<uint64_t>(7 + Lap));
  Reader.Take(Lines, 0);
  EXPECT_TRUE(Lines.empty());
}

// The ring's memory is there only while someone reads; a reader attached to
// a new ring gets the lines from its start, numbering carried on.
TEST(LogTail, TheRingIsHeldOnlyWhileSomeoneReads)
{
  TLogTail Tail;
  EXPECT_FALSE(Tail.HoldsLines());
  AppendNumbered(Tail, 0);
  EXPECT_EQ(Tail.Appended(), 0u);
  {
    TLogTailReader Reader(Tail);
    EXPECT_TRUE(Tail.HoldsLines());
    for (int64_t I = 1; I <= 5; ++I)
      AppendNumbered(Tail, I);
  }
  EXPECT_FALSE(Tail.HasReaders());
  EXPECT_FALSE(Tail.HoldsLines());
  AppendNumbered(Tail, 6);
  EXPECT_EQ(Tail.Appended(), 5u);
  TLogTailReader Again(Tail);
  EXPECT_TRUE(Tail.HoldsLines());
  AppendNumbered(Tail, 7);
  std::vector<TLogLine> Lines;
  Again.Take(Lines, 0);
  EXPECT_EQ(Sequences(Lines), Range(7, 8));
  EXPECT_EQ(Damage(Lines[0]), "");
}

TEST(LogTail, AWaitingReaderIsWokenByTheNextLine)
{
  TLogTail Tail;
  TLogTailReader Reader(Tail);
  std::vector<TLogLine> Lines;
  std::thread Reading([&] { Reader.Take(Lines, NoTimeOut); });
  // Whether the append comes before or during the wait, Take returns it.
  AppendNumbered(Tail, 7);
  Reading.join();
  ASSERT_FALSE(Lines.empty());
  EXPECT_EQ(Lines[0].Entry.SequenceNumber, 7);
}

// A reader with a quiet time hands on the end of a burst once the log goes
// quiet; without one, or while lines keep coming, it gathers to its target.
// The pauses are far apart from the quiet times, so a loaded machine only
// slows the test down.
TEST(LogTail, ABatchEndsWhenTheLogGoesQuiet)
{
  struct TBurst
  {
    int32_t PauseMsBefore;
    int64_t Lines;
    int32_t PauseMsBetweenLines;
  };
  struct TCase
  {
    const char* Name;
    int32_t QuietMs;
    std::vector<TBurst> Bursts;
    size_t MaxLines;
    // Lines of the first take.
    size_t Taken;
  };
  const std::vector<TCase> Cases = {
      {"a burst ends at the quiet", 20, {{0, 5, 0}, {1500, 5, 0}}, 100, 5},
      {"without a quiet time the gather waits for its target", 0, {{0, 5, 0}, {300, 95, 0}}, 100, 100},
      {"lines closer than the quiet time gather to the target", 1000, {{0, 60, 1}}, 50, 50},
  };
  for (const TCase& Case : Cases)
  {
    SCOPED_TRACE(Case.Name);
    TLogTail Tail;
    // A gather longer than the test: only the quiet or the target ends it.
    TLogTailReader Reader(Tail, TLogTailReader::DefaultBound, NoTimeOut, Case.QuietMs);
    std::thread Writing(
        [&]
        {
          int64_t Next = 0;
          for (const TBurst& Burst : Case.Bursts)
          {
            std::this_thread::sleep_for(std::chrono::milliseconds(Burst.PauseMsBefore));
            for (int64_t I = 0; I < Burst.Lines; ++I)
            {
              AppendNumbered(Tail, Next++);
              std::this_thread::sleep_for(std::chrono::milliseconds(Burst.PauseMsBetweenLines));
            }
          }
        });
    std::vector<TLogLine> Lines;
    Reader.Take(Lines, NoTimeOut, Case.MaxLines);
    Writing.join();
    EXPECT_EQ(Sequences(Lines), Range(0, static_cast<int64_t>(Case.Taken)));
  }
}

// One writer and readers that come and go while it appends (run under TSan
// too): every reader that stays gets every line after its start, in order.
TEST(LogTail, ReadersComingAndGoingWhileLinesArrive)
{
  constexpr int64_t Total = 20000;
  constexpr int Readers = 4;
  TLogTail Tail;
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
          std::vector<TLogLine> Lines;
          // Reader 0 closes half way, like a window closed mid-stream.
          const int64_t Until = R == 0 ? Total / 2 : Total;
          while (Progress[R].load() < Until)
          {
            Reader->Take(Lines, 100);
            for (const TLogLine& Line : Lines)
              Seen[R].push_back(Line.Entry.SequenceNumber);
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
    // still reading, so a slow machine cannot make one fall behind. Reader 0
    // reads until it has its half: short of it, it is still owed that
    // margin, also once the writer is past the half.
    for (int R = 0; R < Readers; ++R)
    {
      const int64_t Until = R == 0 ? Total / 2 : Total;
      const int64_t Ahead = I - static_cast<int64_t>(TLogTailReader::DefaultBound / 2);
      while (Progress[R].load() < Until && Progress[R].load() < Ahead)
        std::this_thread::yield();
    }
    if (I == Total / 4)
    {
      Late = std::make_unique<TLogTailReader>(Tail);
      LateFrom = I;
    }
    AppendNumbered(Tail, I);
    if (Late && I % 400 == 0)
    {
      std::vector<TLogLine> Lines;
      Late->Take(Lines, 0);
      for (const TLogLine& Line : Lines)
        LateSeen.push_back(Line.Entry.SequenceNumber);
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

// The writer runs flat out while small-bounded readers copy, fall behind,
// leave and come back, and the ring is freed and made again under it (run
// under TSan too): no reader ever gets a line made of two writes, a reader's
// lines run without gaps, and what a reader misses is counted.
TEST(LogTail, ReadersRacingTheWriterNeverGetATornLine)
{
  constexpr int Readers = 4;
  TLogTail Tail;
  std::atomic<bool> Done{false};
  std::vector<std::string> Faults(Readers);
  std::atomic<bool> Faulted{false};
  std::vector<std::atomic<int64_t>> Taken(Readers);
  std::vector<std::atomic<int64_t>> Closed(Readers);
  std::vector<std::thread> Threads;
  for (int R = 0; R < Readers; ++R)
    Threads.emplace_back(
        [&, R]
        {
          std::string& Fault = Faults[static_cast<size_t>(R)];
          std::vector<TLogLine> Lines;
          while (!Done.load() && Fault.empty())
          {
            TLogTailReader Reader(Tail, 64);
            int64_t Next = -1;
            for (int Round = 0; Round < 50 && !Reader.Overflowed() && Fault.empty(); ++Round)
            {
              Reader.Take(Lines, R % 2);
              for (const TLogLine& Line : Lines)
              {
                if (std::string Damaged = Damage(Line); !Damaged.empty())
                  Fault = Damaged;
                else if (Next >= 0 && Line.Entry.SequenceNumber != Next)
                  Fault = "gap before line " + std::to_string(Line.Entry.SequenceNumber);
                Next = Line.Entry.SequenceNumber + 1;
              }
              Taken[static_cast<size_t>(R)] += static_cast<int64_t>(Lines.size());
            }
            if (Reader.Overflowed())
            {
              ++Closed[static_cast<size_t>(R)];
              if (Reader.Dropped() == 0)
                Fault = "closed without a dropped line";
            }
          }
          Faulted = Faulted || !Fault.empty();
        });
  // A reader that only attaches and leaves, so the ring is often freed and
  // made again while the writer writes.
  Threads.emplace_back(
      [&]
      {
        while (!Done.load())
          TLogTailReader Passing(Tail);
      });
  // Until every reader has taken lines and been left behind at least once.
  const auto Run = [&]
  {
    if (Faulted.load())
      return false;
    for (int R = 0; R < Readers; ++R)
      if (Taken[static_cast<size_t>(R)].load() < 1000 || Closed[static_cast<size_t>(R)].load() == 0)
        return true;
    return false;
  };
  for (int64_t I = 0; Run(); ++I)
  {
    if (Tail.HasReaders())
      AppendNumbered(Tail, I);
  }
  Done = true;
  for (std::thread& Thread : Threads)
    Thread.join();
  for (int R = 0; R < Readers; ++R)
  {
    SCOPED_TRACE(R);
    EXPECT_EQ(Faults[static_cast<size_t>(R)], "");
  }
  EXPECT_FALSE(Tail.HoldsLines());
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
  std::vector<TLogLine> Lines;
  Reader.Take(Lines, 0);
  ASSERT_EQ(Lines.size(), 1u);
  std::vector<TLogEntry> History;
  Logging.CopyHistorySince(History, 0);
  ASSERT_FALSE(History.empty());
  EXPECT_EQ(Lines[0].Entry.SequenceNumber, History.back().SequenceNumber);
  EXPECT_EQ(Lines[0].Entry.TimeStamp, History.back().TimeStamp);
  EXPECT_EQ(Lines[0].Line(), FormatEntry(History.back()));
  EXPECT_EQ(Lines[0].Entry.Message(), "read <this>");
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
