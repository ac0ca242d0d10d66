#include "foundation/consolewriter.h"
#include "foundation/log.h"
#include "foundation/logging.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace corvalin
{
namespace
{

// The answers a scripted descriptor gives, one per write call: a byte count
// it takes (at most what it is offered), or -errno. Past the script it takes
// everything.
struct TScriptedConsole
{
  static inline std::vector<long> Answers;
  static inline size_t Next = 0;
  static inline std::string Taken;
  static inline std::vector<size_t> CallStarts; // where in Taken each call began

  static void Reset(std::vector<long> Script)
  {
    Answers = std::move(Script);
    Next = 0;
    Taken.clear();
    CallStarts.clear();
  }
  static ssize_t Write(int, const void* Data, size_t Size)
  {
    const long Answer = Next < Answers.size() ? Answers[Next++] : static_cast<long>(Size);
    if (Answer < 0)
    {
      errno = static_cast<int>(-Answer);
      return -1;
    }
    const size_t Count = std::min(Size, static_cast<size_t>(Answer));
    CallStarts.push_back(Taken.size());
    Taken.append(static_cast<const char*>(Data), Count);
    return static_cast<ssize_t>(Count);
  }
};

std::string Numbered(int I, size_t Length)
{
  std::string Line = "line " + std::to_string(I) + " ";
  Line.resize(std::max(Length, Line.size()), static_cast<char>('a' + I % 26));
  return Line;
}

TEST(ConsoleWriter, ShortWritesResumeAtTheExactByte)
{
  struct TCase
  {
    const char* Name;
    std::vector<long> Script;
    int FailedFlushes; // flushes that return false before the rest goes out
  };
  const TCase Cases[] = {
      {"taken whole", {}, 0},
      {"cut inside the first line", {5, 3}, 0},
      {"cut on a line's end, then inside the next", {11, 1, 1}, 0},
      {"signals before and between", {-EINTR, 7, -EINTR}, 0},
      {"refused after a cut: the rest waits for the next flush", {13, -EAGAIN}, 1},
      {"refused twice, then a byte at a time", {-EAGAIN, -EIO, 1, 1, 1, 1}, 2},
      {"a call that takes nothing counts as refused", {0}, 1},
  };
  const std::vector<std::string> Lines = {"first line", "", "a third, somewhat longer line", "4"};
  std::string Expected;
  for (const std::string& Line : Lines)
    Expected += Line + "\n";
  for (const TCase& Case : Cases)
  {
    SCOPED_TRACE(Case.Name);
    TScriptedConsole::Reset(Case.Script);
    TConsoleWriter Writer(99, &TScriptedConsole::Write);
    for (const std::string& Line : Lines)
      Writer.Append(Line);
    EXPECT_EQ(TScriptedConsole::Taken, "") << "nothing goes out before the flush";
    int Failed = 0;
    while (!Writer.Flush() && Failed <= Case.FailedFlushes)
      ++Failed;
    EXPECT_EQ(Failed, Case.FailedFlushes);
    EXPECT_EQ(TScriptedConsole::Taken, Expected);
    EXPECT_EQ(Writer.PendingBytes(), 0u);
    EXPECT_EQ(Writer.LostLines(), 0u);
    // Taken whole, the lines took one call.
    if (Case.Script.empty())
    {
      EXPECT_EQ(TScriptedConsole::CallStarts.size(), 1u);
    }
  }
}

TEST(ConsoleWriter, ACallCarriesWholeLinesUpToTheBudget)
{
  TScriptedConsole::Reset({});
  TConsoleWriter Writer(99, &TScriptedConsole::Write);
  std::string Expected;
  std::vector<size_t> LineStarts;
  for (int I = 0; I < 200; ++I)
  {
    const std::string Line = Numbered(I, 40 + (I * 37) % 200);
    LineStarts.push_back(Expected.size());
    Expected += Line + "\n";
    Writer.Append(Line);
  }
  // The longest line is cut to the budget.
  const std::string Long(2 * TConsoleWriter::ByteBudget, 'x');
  LineStarts.push_back(Expected.size());
  Expected += Long.substr(0, TConsoleWriter::ByteBudget - 1) + "\n";
  Writer.Append(Long);
  ASSERT_TRUE(Writer.Flush());
  EXPECT_EQ(TScriptedConsole::Taken, Expected);
  const std::vector<size_t>& Calls = TScriptedConsole::CallStarts;
  for (size_t I = 0; I < Calls.size(); ++I)
  {
    const size_t End = I + 1 < Calls.size() ? Calls[I + 1] : Expected.size();
    EXPECT_LE(End - Calls[I], TConsoleWriter::ByteBudget);
    EXPECT_TRUE(std::binary_search(LineStarts.begin(), LineStarts.end(), Calls[I]))
        << "call " << I << " starts inside a line";
  }
  // Full calls: fewer than one for every ten of these lines.
  EXPECT_LT(Calls.size(), LineStarts.size() / 10);
}

TEST(ConsoleWriter, ALineWithoutRoomIsGivenUpWholeWhileTheDescriptorRefuses)
{
  // Three cut writes, then refusals until the script ends.
  std::vector<long> Script = {100, 50, 7};
  Script.resize(1000, -EAGAIN);
  TScriptedConsole::Reset(Script);
  TConsoleWriter Writer(99, &TScriptedConsole::Write);
  std::vector<std::string> Kept;
  for (int I = 0; I < 100; ++I)
  {
    const std::string Line = Numbered(I, 90);
    const uint64_t LostBefore = Writer.LostLines();
    Writer.Append(Line);
    if (Writer.LostLines() == LostBefore)
      Kept.push_back(Line);
  }
  EXPECT_GT(Writer.LostLines(), 0u);
  EXPECT_EQ(Kept.size() + Writer.LostLines(), 100u);
  TScriptedConsole::Answers.clear(); // the descriptor takes everything again
  ASSERT_TRUE(Writer.Flush());
  std::string Expected;
  for (const std::string& Line : Kept)
    Expected += Line + "\n";
  EXPECT_EQ(TScriptedConsole::Taken, Expected) << "every kept line whole, in order";
}

// A TCP connection on loopback with small buffers, whose sender takes part
// of a write when its buffer is nearly full: Ends[0] reads, Ends[1] writes.
bool LoopbackConnection(int (&Ends)[2])
{
  const int Listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in Address{};
  Address.sin_family = AF_INET;
  Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t Length = sizeof Address;
  const int Small = 4096;
  setsockopt(Listener, SOL_SOCKET, SO_RCVBUF, &Small, sizeof Small);
  bool Done = bind(Listener, reinterpret_cast<sockaddr*>(&Address), sizeof Address) == 0 &&
              listen(Listener, 1) == 0 &&
              getsockname(Listener, reinterpret_cast<sockaddr*>(&Address), &Length) == 0;
  Ends[1] = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  setsockopt(Ends[1], SOL_SOCKET, SO_SNDBUF, &Small, sizeof Small);
  Done = Done && connect(Ends[1], reinterpret_cast<sockaddr*>(&Address), sizeof Address) == 0;
  Ends[0] = Done ? accept4(Listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
  close(Listener);
  return Ends[0] >= 0;
}

// A real descriptor that takes less than it is offered: a non-blocking
// pipe or stream socket with a small buffer, drained slowly by a reader.
TEST(ConsoleWriter, ASlowReaderGetsEveryLineInOrder)
{
  struct TCase
  {
    const char* Name;
    bool Socket;
  };
  for (const TCase Case : {TCase{"pipe", false}, TCase{"stream socket", true}})
  {
    SCOPED_TRACE(Case.Name);
    int Ends[2];
    if (Case.Socket)
      ASSERT_TRUE(LoopbackConnection(Ends));
    else
    {
      ASSERT_EQ(pipe2(Ends, O_CLOEXEC), 0);
      fcntl(Ends[1], F_SETPIPE_SZ, 4096);
    }
    fcntl(Ends[1], F_SETFL, fcntl(Ends[1], F_GETFL) | O_NONBLOCK);
    std::string Read;
    std::thread Reader(
        [&]
        {
          char Piece[97];
          for (;;)
          {
            const ssize_t Got = read(Ends[0], Piece, sizeof Piece);
            if (Got <= 0)
              return;
            Read.append(Piece, static_cast<size_t>(Got));
            std::this_thread::sleep_for(std::chrono::microseconds(50));
          }
        });
    std::string Expected;
    {
      TConsoleWriter Writer(Ends[1]);
      for (int I = 0; I < 3000; ++I)
      {
        const std::string Line = Numbered(I, 20 + (I * 53) % 180);
        Expected += Line + "\n";
        Writer.Append(Line);
        // A batch's end (fifteen lines fit the budget): what was refused
        // waits for it to be written.
        if (I % 15 == 14 && !Writer.Flush())
          while (!Writer.Flush())
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        ASSERT_EQ(Writer.LostLines(), 0u) << "a line waited for room too long at " << I;
      }
      while (!Writer.Flush())
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    close(Ends[1]);
    Reader.join();
    close(Ends[0]);
    EXPECT_EQ(Read.size(), Expected.size());
    EXPECT_TRUE(Read == Expected) << "the lines came cut, mixed or out of order";
  }
}

// The log's console is the same text as its history, line for line.
TEST(ConsoleWriter, TheLogsConsoleCarriesItsLinesUnchanged)
{
  int Ends[2];
  ASSERT_EQ(pipe2(Ends, O_CLOEXEC), 0);
  fcntl(Ends[1], F_SETPIPE_SZ, 1 << 20);
  std::string History;
  {
    TLogging Logging(TClockSource::Real(), Ends[1]);
    Logging.SetConsoleEnabled(true);
    for (int I = 0; I < 500; ++I)
      Log(lsInformational, Numbered(I, 60));
    ASSERT_TRUE(Logging.Flush(60000));
    History = Logging.GetHistoryText();
  }
  close(Ends[1]);
  std::string Console;
  char Piece[4096];
  for (ssize_t Got; (Got = read(Ends[0], Piece, sizeof Piece)) > 0;)
    Console.append(Piece, static_cast<size_t>(Got));
  close(Ends[0]);
  std::string Expected;
  for (size_t At = 0, End; (End = History.find("\r\n", At)) != std::string::npos; At = End + 2)
    Expected += History.substr(At, End - At) + "\n";
  EXPECT_EQ(std::count(Console.begin(), Console.end(), '\n'), 500);
  EXPECT_TRUE(Console == Expected);
}

} // namespace
} // namespace corvalin
