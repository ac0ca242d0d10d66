/*
 * Tests the download speed test from its query parameters to the bytes on the wire. Most cases run
 * against a recording stream and a manual clock, so that write sizes and durations can be compared
 * without waiting; the last one uses loopback sockets and a real listener. A run parses the
 * request, reads the parameters and sends paced chunks, while a shared slot counter limits how
 * many tests run at once and must get its slot back however a test ends.
 */
#include "httpserver/downloadtest.h"

#include "httpserver/httpconnection.h"
#include "httpserver/httpparameters.h"
#include "tests/httpserver/testwebserver.h"
#include "tests/support/capturelog.h"
#include "tests/support/manualclock.h"
#include "tests/support/seededrandom.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace corvalin
{
namespace
{

// Takes the reply and records the size of every write after the head;
// refuses everything once FailAfter body bytes were taken (a client gone).
class TRecordingStream : public THTTPByteStream
{
public:
  // A negative FailAfter means that no write is refused.
  explicit TRecordingStream(std::string Request, int64_t FailAfter = -1)
      : FRequest(std::move(Request)), FFailAfter(FailAfter)
  {
  }
  int32_t Receive(void* Buffer, int32_t Length, [[maybe_unused]] int32_t TimeoutMs) override
  {
    const size_t Count = std::min(static_cast<size_t>(Length), FRequest.size() - FRead);
    // Once the request is used up, the stream reports its end instead of a wait without bytes.
    if (Count == 0)
      return -1;
    std::memcpy(Buffer, FRequest.data() + FRead, Count);
    FRead += Count;
    return static_cast<int32_t>(Count);
  }
  bool SendAll(const void* Buffer, int64_t Length) override
  {
    // The first write is taken as the whole reply head, so the head must arrive in one piece; what
    // follows counts as body.
    if (Head.empty())
    {
      Head.assign(static_cast<const char*>(Buffer), static_cast<size_t>(Length));
      return true;
    }
    // A write that would cross the limit is refused whole and leaves no trace in Writes or
    // BodyBytes.
    if (FFailAfter >= 0 && BodyBytes + Length > FFailAfter)
      return false;
    Writes.push_back(Length);
    BodyBytes += Length;
    return true;
  }
  std::string Head;
  std::vector<int64_t> Writes;
  int64_t BodyBytes = 0;

private:
  std::string FRequest;
  size_t FRead = 0;
  int64_t FFailAfter;
};

struct TDownloadRun
{
  explicit TDownloadRun(const std::string& Query, int64_t FailAfter = -1, const std::string& Method = "GET")
      : Stream(Method + " /exec?module=download&" + Query + " HTTP/1.1\r\nHost: a\r\n\r\n", FailAfter),
        Connection(Stream, nullptr)
  {
    // The head has to be received first, because the target parsed next comes out of it.
    Connection.ReceiveHead(1000);
    Connection.ParseRequestURI(false, "a", Connection.Target(), "/srv/www");
    Connection.SetPeer({}, "tester");
  }
  TDownloadTestResult Run()
  {
    const TDownloadTestParameters Parameters = ReadDownloadTestParameters(Connection.GetParameters());
    return SendDownloadTestData(Connection, Parameters, Clock, Random);
  }
  // Connection refers to Stream, so Stream must be declared, and thereby built, before it.
  TRecordingStream Stream;
  THTTPConnection Connection;
  TManualClock Clock{1000};
  TSeededRandom Random;
};

TEST(DownloadTestTest, ParametersWithTheirDefaultsAndCaps)
{
  struct TCase
  {
    const char* Text;
    bool Present;
    int64_t Delay;
    int64_t Speed;
    int64_t Size;
  };
  // One text is read by three parsers with different rules. "10k" is a speed of 10 * 1000 bits, a
  // size of 10 * 1024 bytes and no delay, since a delay takes no unit. Values beyond a cap are cut
  // to it: 300 seconds, 1000000000 bits per second and 17179869184 bytes. Digits too many for 64
  // bits end at the caps as well, while signs, blanks and fractions give 0.
  const TCase Cases[] = {
      {"", false, 0, 0, 17179869184LL},
      {"", true, 0, 0, 17179869184LL},
      {"0", true, 0, 0, 0},
      {"10", true, 10, 10, 10},
      {"10k", true, 0, 10000, 10240},
      {"10K", true, 0, 10000, 10240},
      {"8m", true, 0, 8000000, 8388608},
      {"1G", true, 0, 1000000000, 1073741824},
      {"2G", true, 0, 1000000000, 2147483648LL},
      {"32G", true, 0, 1000000000, 17179869184LL},
      {"99999999999G", true, 0, 1000000000, 17179869184LL},
      {"99999999999999999999999999", true, 300, 1000000000, 17179869184LL},
      {"-5", true, 0, 0, 0},
      {"-5M", true, 0, 0, 0},
      {"10x", true, 0, 0, 0},
      {"1.5M", true, 0, 0, 0},
      {" 10", true, 0, 0, 0},
      {"+10", true, 0, 0, 0},
      {"k", true, 0, 0, 0},
      {"301", true, 300, 301, 301},
  };
  for (const TCase& Case : Cases)
  {
    SCOPED_TRACE(Case.Text);
    EXPECT_EQ(ParseDownloadDelay(Case.Text), Case.Delay);
    EXPECT_EQ(ParseDownloadSpeed(Case.Text), Case.Speed);
    EXPECT_EQ(ParseDownloadSize(Case.Text, Case.Present), Case.Size);
  }
}

TEST(DownloadTestTest, Pacing)
{
  struct TCase
  {
    int64_t Speed;
    int64_t Interval;
    int64_t Chunk;
  };
  // A chunk is the speed in bytes for one interval, rounded down: 79999 / 8 gives 9999 for a whole
  // second, 80000 / 8 / 10 gives 1000 for a tenth. From 80000 on the short interval is used. Speed
  // 7 would round to 0 bytes and never finish, so 1 is the least; speed 0 means unlimited and
  // starts at 125.
  const TCase Cases[] = {
      {0, 100, 125},      {8000, 1000, 1000},       {79999, 1000, 9999},
      {80000, 100, 1000}, {80000000, 100, 1000000}, {1000000000, 100, 12500000},
      {7, 1000, 1},
  };
  for (const TCase& Case : Cases)
  {
    const TDownloadPacing Pacing = DownloadPacing(Case.Speed);
    EXPECT_EQ(Pacing.IntervalMs, Case.Interval) << Case.Speed;
    EXPECT_EQ(Pacing.Chunk, Case.Chunk) << Case.Speed;
  }
}

TEST(DownloadTestTest, EightKilobitsForOneKibibyteTakeTwoIntervals)
{
  test::TCaptureLog Log;
  TDownloadRun Run("speed=8K&size=1K");
  const TDownloadTestResult Result = Run.Run();
  EXPECT_TRUE(Result.Completed);
  EXPECT_EQ(Result.Sent, 1024);
  // 8000 bits per second are 1000 bytes per one-second interval, which leaves 24 of the 1024 bytes
  // for the second.
  EXPECT_EQ(Run.Stream.Writes, (std::vector<int64_t>{1000, 24}));
  // The short last chunk takes its full interval too, hence two seconds and not just over one.
  EXPECT_GE(Result.DurationMs, 2000);
  EXPECT_LT(Result.DurationMs, 2010);
  EXPECT_NE(Run.Stream.Head.find("Content-Length: 1024\r\n"), std::string::npos);
  EXPECT_NE(Run.Stream.Head.find("Content-Disposition: attachment; filename=\"randomdata"),
            std::string::npos);
  EXPECT_TRUE(Log.Contains("[DOWNLOADTEST] [")); // the address, then the peer's name
  EXPECT_TRUE(Log.Contains(" (tester)] Starting download test with 8.00 KBit/s and a file size of 1.00 KB"));
  EXPECT_TRUE(Log.Contains(" (tester)] Download completed, sent 1.00 KB in 2 seconds = "));
}

TEST(DownloadTestTest, EightyMegabitsGoOutInTablePieces)
{
  TDownloadRun Run("speed=80M&size=2000000");
  const TDownloadTestResult Result = Run.Run();
  EXPECT_TRUE(Result.Completed);
  // 80 MBit/s are 1000000 bytes per 100 ms, sent as 15 pieces of 65536 (983040) and a rest of
  // 16960. The size of 2000000 makes this happen twice.
  std::vector<int64_t> Interval(15, 65536);
  Interval.push_back(16960);
  std::vector<int64_t> Expected = Interval;
  Expected.insert(Expected.end(), Interval.begin(), Interval.end());
  EXPECT_EQ(Run.Stream.Writes, Expected);
  EXPECT_GE(Result.DurationMs, 200);
  EXPECT_LT(Result.DurationMs, 210);
  // Offsets stay inside the table's first MiB.
  for (size_t i = 1; i < Run.Random.Draws.size(); ++i)
    EXPECT_LT(Run.Random.Draws[i], 1048576u);
}

TEST(DownloadTestTest, DelayAndAbort)
{
  test::TCaptureLog Log;
  // 2 MBit/s are 25000 bytes per 100 ms; the fourth chunk would reach 100000 and cross the 90000
  // the client takes.
  TDownloadRun Run("delay=3&speed=2M&size=0", 90000);
  const TDownloadTestResult Result = Run.Run();
  EXPECT_FALSE(Result.Completed);
  EXPECT_EQ(Run.Stream.BodyBytes, 75000); // three intervals of 25000 taken, the fourth refused
  EXPECT_EQ(Result.Sent, 100000);         // counted as asked for
  EXPECT_EQ(Run.Clock.Sleeps.at(0), 3000u);
  // A size of 0 means no end, so no length can be announced and closing the connection has to mark
  // the end of the body.
  EXPECT_EQ(Run.Stream.Head.find("Content-Length"), std::string::npos);
  EXPECT_EQ(Run.Connection.ConnectionMode(), cmClose);
  EXPECT_TRUE(Log.Contains("Waiting 3 seconds before sending data"));
  EXPECT_TRUE(Log.Contains("Now sending download test data with 2.00 MBit/s and an unlimited file size"));
  EXPECT_TRUE(Log.Contains("Download aborted, sent "));
}

TEST(DownloadTestTest, HeadGetsTheHeadOnly)
{
  TDownloadRun Run("speed=8K", -1, "HEAD");
  const TDownloadTestResult Result = Run.Run();
  EXPECT_TRUE(Result.Completed);
  // Without a size parameter the default of 16 GiB is announced, although a HEAD request gets none
  // of it and no pacing sleep happens.
  EXPECT_NE(Run.Stream.Head.find("Content-Length: 17179869184\r\n"), std::string::npos);
  EXPECT_TRUE(Run.Stream.Writes.empty());
  EXPECT_TRUE(Run.Clock.Sleeps.empty());
}

TEST(DownloadTestTest, UnlimitedRateGrowsWhileTheClientKeepsUp)
{
  TDownloadRun Run("size=100000");
  const TDownloadTestResult Result = Run.Run();
  EXPECT_TRUE(Result.Completed);
  // The reads by index below need these three writes, so the test must stop here if they are
  // missing.
  ASSERT_GE(Run.Stream.Writes.size(), 3u);
  // 125, then a quarter more per interval.
  EXPECT_EQ(Run.Stream.Writes[0], 125);
  // The growth is in whole bytes: 125 + 31 = 156, then 156 + 39 = 195.
  EXPECT_EQ(Run.Stream.Writes[1], 156);
  EXPECT_EQ(Run.Stream.Writes[2], 195);
  EXPECT_EQ(Run.Stream.BodyBytes, 100000);
}

TEST(DownloadTestTest, AtMostEightAtOnce)
{
  TDownloadTestSlots Slots;
  for (int i = 0; i < TDownloadTestSlots::DefaultCapacity; ++i)
    ASSERT_TRUE(Slots.TryTake());
  TDownloadRun Refused("size=10");
  ServeDownloadTest(Refused.Connection, Slots, Refused.Clock, Refused.Random);
  EXPECT_NE(Refused.Stream.Head.find("HTTP/1.1 503 "), std::string::npos);
  // A refused request must not give back a slot it never took, or the limit would rise with every
  // refusal.
  EXPECT_EQ(Slots.Taken(), TDownloadTestSlots::DefaultCapacity);
  Slots.Give();
  TDownloadRun Served("speed=8K&size=10");
  ServeDownloadTest(Served.Connection, Slots, Served.Clock, Served.Random);
  EXPECT_NE(Served.Stream.Head.find("HTTP/1.1 200 "), std::string::npos);
  EXPECT_EQ(Served.Stream.BodyBytes, 10);
  EXPECT_EQ(Slots.Taken(), TDownloadTestSlots::DefaultCapacity - 1); // its slot came back
}

// Over real sockets: a test holds its slot while its client is connected,
// a request beyond the slots gets 503, and a test ends (giving its slot
// back) when its client goes away or stops reading for the send time-out.
class TDownloadModule : public THTTPServerModule
{
public:
  explicit TDownloadModule(TDownloadTestSlots& Slots) : THTTPServerModule("download"), FSlots(Slots) {}
  void HandleRequest(THTTPConnection& Request) override
  {
    THTTPServerModule::HandleRequest(Request);
    ServeDownloadTest(Request, FSlots);
  }

private:
  // Held by reference, so the slots must outlive the module.
  TDownloadTestSlots& FSlots;
};

// Returns a connected socket which the caller has to close, or -1 when the connection fails.
int ConnectLoopback(uint16_t Port)
{
  const int Socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A small receive window, so a client that stops reading stops the test soon.
  const int Small = 4096;
  ::setsockopt(Socket, SOL_SOCKET, SO_RCVBUF, &Small, sizeof(Small));
  sockaddr_in Address{};
  Address.sin_family = AF_INET;
  Address.sin_port = htons(Port);
  Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The receive buffer has to be set before this call, since TCP agrees on the window scale while
  // connecting.
  if (::connect(Socket, reinterpret_cast<sockaddr*>(&Address), sizeof(Address)) != 0)
  {
    ::close(Socket);
    return -1;
  }
  return Socket;
}

// Reads until a reply head is complete, the peer closes or TimeoutMs pass without data. The
// time-out starts anew with each read, and whatever came so far is returned, possibly with the
// start of the body.
std::string ReadSome(int Socket, int TimeoutMs)
{
  std::string Got;
  pollfd Poll{Socket, POLLIN, 0};
  char Buffer[4096];
  while (::poll(&Poll, 1, TimeoutMs) > 0)
  {
    const ssize_t N = ::recv(Socket, Buffer, sizeof(Buffer), 0);
    if (N <= 0)
      break;
    Got.append(Buffer, static_cast<size_t>(N));
    if (Got.find("\r\n\r\n") != std::string::npos)
      break;
  }
  return Got;
}

// Polls for up to 30 seconds (3000 times 10 ms), because the slot is given back on the server's
// side some time after the client acts.
bool WaitForSlots(const TDownloadTestSlots& Slots, int32_t Taken)
{
  for (int i = 0; i < 3000 && Slots.Taken() != Taken; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return Slots.Taken() == Taken;
}

TEST(DownloadTestTest, SlotsOverRealSockets)
{
  // At full speed the socket's buffers are full at once.
  const std::string Request = "GET /exec?module=download&speed=1G&size=0 HTTP/1.1\r\nHost: a\r\n\r\n";
  struct TCase
  {
    const char* Name;
    int32_t SendTimeoutMs;
    bool CloseClient; // else the client only stops reading
  };
  // The first send time-out is longer than the 30 seconds of WaitForSlots, so only the closed
  // socket can free the slot in time; in the second row only the 300 ms can.
  const TCase Cases[] = {{"client leaves", 60000, true}, {"client stops reading", 300, false}};
  for (const TCase& Case : Cases)
  {
    SCOPED_TRACE(Case.Name);
    TDownloadTestSlots Slots;
    // Counting from 1 leaves exactly one slot free for the held client.
    for (int i = 1; i < TDownloadTestSlots::DefaultCapacity; ++i)
      ASSERT_TRUE(Slots.TryTake());
    TDownloadModule Module(Slots);
    THTTPVirtualHosts Hosts;
    Hosts.AddHost("", THTTPVirtualHostSetup{});
    Hosts.RegisterModule(Module);
    // Declared last and so destroyed first, while the hosts, the module and the slots it works
    // with still exist.
    test::TTestWebListener Listener(Hosts, 0, Case.SendTimeoutMs);
    const int Held = ConnectLoopback(Listener.Port());
    ASSERT_GE(Held, 0);
    ::send(Held, Request.data(), Request.size(), MSG_NOSIGNAL);
    EXPECT_NE(ReadSome(Held, 10000).find("HTTP/1.1 200 "), std::string::npos);
    if (Case.CloseClient)
    {
      // All slots must be seen as taken before the next client asks, or it could be served instead
      // of refused.
      ASSERT_TRUE(WaitForSlots(Slots, TDownloadTestSlots::DefaultCapacity));
      const int Ninth = ConnectLoopback(Listener.Port());
      ::send(Ninth, Request.data(), Request.size(), MSG_NOSIGNAL);
      EXPECT_NE(ReadSome(Ninth, 10000).find("HTTP/1.1 503 "), std::string::npos);
      ::close(Ninth);
      ::close(Held);
    }
    EXPECT_TRUE(WaitForSlots(Slots, TDownloadTestSlots::DefaultCapacity - 1));
    // The silent client stays connected until the slot is back; closing it earlier would end the
    // test by the other route.
    if (!Case.CloseClient)
      ::close(Held);
  }
}

} // namespace
} // namespace corvalin
