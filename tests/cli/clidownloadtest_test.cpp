// The download test: its options, the measuring grid on a manual clock, and
// real downloads from loopback servers, hostile ones included (no length, an
// endless body, an endless head line, a stall, a certificate for another
// name, a redirect loop). The test-download server is never contacted: the
// resolver of these tests knows loopback names only.
#include "appliance/routerlansettings.h"
#include "cli/clidownloadtest.h"
#include "foundation/httpscertvalidator.h"
#include "foundation/httpstreaming.h"
#include "foundation/rateformat.h"
#include "tests/cli/clitoolfixture.h"
#include "tests/foundation/httptestservers.h"
#include "tests/foundation/scripteddownloadbody.h"
#include "tests/support/capturelog.h"
#include "tests/support/manualclock.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <deque>
#include <string>
#include <thread>
#include <vector>

namespace corvalin::test
{

namespace
{

// Base of the download tests. Each one starts with no site callback and with a resolver that keeps
// every lookup inside the test process; tests that need a site, a clock or limits set them in
// Environment before a tool is built.
class CLIDownloadTest : public TToolFixture, public ::testing::Test
{
protected:
  CLIDownloadTest()
  {
    // Without a site callback there is no test-download server, so -cdn has nowhere to fetch from
    // until a test installs one.
    Environment.Site = nullptr;
    Environment.Resolve = [this](const std::string& Name)
    {
      // Unknown names are recorded too, so a test can prove which host was asked for, or that none
      // was.
      Resolved.push_back(Name);
      // A name outside the list below gets the zero-initialised address. wrong.test is in the list
      // so that the certificate test can reach the loopback server under a name its certificate
      // does not cover.
      TIPv4orV6Address Address{};
      if (Name == "localhost" || Name == "wrong.test")
        StrToAddress("127.0.0.1", Address);
      return Address;
    };
  }
  std::vector<std::string> Resolved;
};

TEST_F(CLIDownloadTest, OptionsChooseTheAddressOrAreRefused)
{
  struct
  {
    const char* Arguments;
    int32_t Error;
    const char* URL;
  } Cases[] = {
      {"-cdn", 0, "/testfile10mb.bin"},
      {"-cdnsize 1G", 0, "/testfile1000mb.bin"},
      {"-cdnsize 1gb", 0, "/testfile1000mb.bin"},
      {"-cdnsize 100M", 0, "/testfile100mb.bin"},
      {"-cdnsize 1mb", 0, "/testfile1mb.bin"},
      {"-cdnsize 5M", 133, ""},
      {"-cdn http://h/x", 132, ""},
      {"-cdnsize 1M http://h/x", 132, ""},
      {"ftp://h/x", 132, ""},
      {"h/x", 132, ""},
      {"http://a/x http://b/y", 132, ""},
      {"HTTPS://h/x", 0, "HTTPS://h/x"},
      {"http://h/x", 0, "http://h/x"},
  };
  for (const auto& C : Cases)
  {
    TCLIConfigDownloadTestTool Tool(*Session, "values", C.Arguments, Environment);
    // Even the refused rows parse without complaint: 132 and 133 come from ChooseDownloadURL, not
    // from the argument parser.
    ASSERT_FALSE(Tool.ArgumentsInvalid()) << C.Arguments;
    std::string URL;
    EXPECT_EQ(ChooseDownloadURL(*Tool.ParseResult(), "cdn.test", URL), C.Error) << C.Arguments;
    const std::string Expected = C.URL[0] == '/' ? "http://cdn.test" + std::string(C.URL) : C.URL;
    // For a refused row the URL is left unchecked, so callers cannot count on its content after an
    // error.
    if (C.Error == 0)
    {
      EXPECT_EQ(URL, Expected) << C.Arguments;
    }
  }
  // The same refusals through the whole tool, where the number becomes an ERROR line. An option
  // lacking its value is answered with 132 as well, and empty arguments bring the help text.
  EXPECT_EQ(RunTool("download", "-cdnsize 5M"), "ERROR 133 " + GetCLIResultText(133) + "\r\n");
  EXPECT_EQ(RunTool("download", "ftp://h/x"), "ERROR 132 " + GetCLIResultText(132) + "\r\n");
  EXPECT_EQ(RunTool("download", "-cdnsize"), "ERROR 132 " + GetCLIResultText(132) + "\r\n");
  const std::string Help = RunTool("download", "");
  EXPECT_EQ(Help.substr(0, Help.find("\r\n")), "OK 17 lines following; Help");
  EXPECT_NE(Help.find("\r\nPossible size values for CDN downloads are: 1M, 10M, 100M or 1G\r\n"),
            std::string::npos);
}

TEST_F(CLIDownloadTest, WithoutATestServerTheTestFilesAreNotFetched)
{
  const std::string Reply = RunTool("download", "-cdn");
  // An empty list shows that the refusal comes before any name lookup, not from a failed
  // connection.
  EXPECT_TRUE(Resolved.empty());
  EXPECT_NE(Reply.find(std::string("*** ERROR: ") + NoTestDownloadServerText), std::string::npos) << Reply;
  EXPECT_EQ(Reply.find("Connecting to"), std::string::npos) << Reply;
}

TEST_F(CLIDownloadTest, TheSitesTestDownloadServerTakesTheTestFiles)
{
  // The resolver does not know this host, so the test goes no further than the name looked up and
  // the URL announced.
  Environment.Site = [](TConfigurator&, const std::string&)
  {
    TCLIToolSite Site;
    Site.DownloadServer = "downloads.example.test";
    return Site;
  };
  const std::string Reply = RunTool("download", "-cdnsize 100M");
  EXPECT_EQ(Resolved, std::vector<std::string>{"downloads.example.test"});
  EXPECT_NE(Reply.find("* Connecting to http://downloads.example.test/testfile100mb.bin ..."),
            std::string::npos)
      << Reply;
}

// The scripted body with the round-trip time these tests' lines show.
class TScriptedBody : public TScriptedDownloadBody
{
public:
  // 42700 us must show as 42 ms in the expected lines: the fraction is cut off, not rounded to 43.
  explicit TScriptedBody(const TManualClock& Clock) : TScriptedDownloadBody(Clock) { RoundTripUs = 42700; }
};

// Runs the measuring loop alone, on a clock the test controls, so that whole output lines with
// their times and rates can be compared exactly.
class CLIDownloadGridTest : public CLIDownloadTest
{
protected:
  CLIDownloadGridTest()
  {
    // Reading the clock must not move it, or the exact durations expected below, such as 1550 ms,
    // would depend on how often the loop looks at the time.
    Clock.MicrosecondsPerRead = 0;
    Environment.Clock = &Clock;
  }
  // Calls the tool's Measure directly, with no URL choice or connection, so the output starts at
  // the first grid line. The -cdn argument just gives the tool something valid to parse. A
  // ContentLength of 0 stands for an unknown length.
  std::string Measure(TScriptedBody& Body, int64_t ContentLength)
  {
    TCLIConfigDownloadTestTool Tool(*Session, "values", "-cdn", Environment);
    Tool.Measure(Body, ContentLength);
    // Kept in the fixture because the tool is gone when this function returns.
    Aborted = Tool.Aborted();
    return Received();
  }
  TManualClock Clock{1000};
  bool Aborted = false;
};

TEST_F(CLIDownloadGridTest, OneLinePerSecondWithAMarkPerSlotThenTheSummary)
{
  // A slot lasts 50 ms. Second one carries 10 x 12500 = 125000 bytes, which is 1000 KBit/s. Second
  // two carries 250000 bytes in 11 slots or 0.55 s, giving 3.64 MBit/s. The total of 375000 bytes
  // is 366.21 KB at 1024 bytes each, and over 31 slots or 1550 ms that makes 1.94 MBit/s.
  TScriptedBody Body(Clock);
  // Second one: data in every other slot; second two: ten slots of data, then the end.
  for (int I = 0; I < 20; ++I)
    Body.Script.push_back(I % 2 == 0 ? 12500 : 0);
  for (int I = 0; I < 10; ++I)
    Body.Script.push_back(25000);
  const std::string Out = Measure(Body, 0);
  // The second line: eleven slots of the twenty, scaled to a whole second;
  // the summary waits out the eleventh slot's plan.
  EXPECT_EQ(Out, "[O.O.O.O.O.O.O.O.O.O.] 1000.00 KBit/s; 42 ms RTT\r\n"
                 "[OOOOOOOOOO.         ] 3.64 MBit/s; 42 ms RTT\r\n"
                 "* Download finished:\r\n"
                 "1550 ms 366.21 KB 1.94 MBit/s\r\n");
  EXPECT_FALSE(Aborted);
}

TEST_F(CLIDownloadGridTest, TheContentLengthEndsTheDownloadMidSecond)
{
  TScriptedBody Body(Clock);
  // The body never reports its own end, so reaching the content length is what has to finish the
  // download: 5 x 20000 = 100000 bytes in 250 ms, or 3.20 MBit/s.
  Body.EndWhenDone = false;
  // Without a round-trip time the line must drop its RTT part altogether instead of showing a
  // zero.
  Body.WithRTT = false;
  for (int I = 0; I < 5; ++I)
    Body.Script.push_back(20000);
  const std::string Out = Measure(Body, 100000);
  // Five slots of the twenty, scaled to a whole second.
  EXPECT_EQ(Out,
            "[OOOOO               ] 3.20 MBit/s\r\n* Download finished:\r\n250 ms 97.66 KB 3.20 MBit/s\r\n");
}

TEST_F(CLIDownloadGridTest, CtrlCStopsTheDownloadAtTheNextSlot)
{
  TScriptedBody Body(Clock);
  Body.EndWhenDone = false;
  Body.Script = {1000, 1000, 1000};
  // The session's end stands for Ctrl-C on the socket transport.
  Session->RequestExit();
  const std::string Out = Measure(Body, 0);
  // The exit was requested before measuring began, yet one slot is still read and marked. The 23
  // characters are the bracketed twenty marks and the space after them.
  EXPECT_EQ(Out.substr(0, 23), "[O                   ] ");
  EXPECT_NE(Out.find("* Download stopped, user abort:\r\n"), std::string::npos) << Out;
  EXPECT_TRUE(Aborted);
}

TEST_F(CLIDownloadGridTest, AStallingServerEndsTheTestAfterTheStallLimit)
{
  TScriptedBody Body(Clock);
  Body.EndWhenDone = false;
  // 5000 bytes in the first slot make 40 KBit/s over the first second. The stall limit of 2000 ms
  // then runs from 50 ms to 2050 ms, which is 41 slots: two full lines and one mark on the third.
  // The content length is far from reached, so it cannot end the test.
  Body.Script = {5000};
  Environment.StallLimitMs = 2000;
  const std::string Out = Measure(Body, 1000000);
  // The limit counts from the last slot with data (50 ms after the start).
  EXPECT_EQ(Out, "[O...................] 40.00 KBit/s; 42 ms RTT\r\n"
                 "[....................] 0.00 KBit/s; 42 ms RTT\r\n"
                 "[.                   ] 0.00 KBit/s; 42 ms RTT\r\n"
                 "*** ERROR: Download stopped: the server sent nothing for 2 s. *** \r\n"
                 "* Download finished:\r\n"
                 "2050 ms 4.88 KB 19.51 KBit/s\r\n");
}

TEST_F(CLIDownloadGridTest, AnEndlessBodyEndsAtTheLongestTestTime)
{
  TScriptedBody Body(Clock);
  Body.EndWhenDone = false;
  for (int I = 0; I < 1000; ++I)
    Body.Script.push_back(1000);
  Environment.MaxDurationMs = 3000;
  const std::string Out = Measure(Body, 0);
  EXPECT_NE(Out.find("*** ERROR: Download stopped after the longest test time of 3 s. *** \r\n"),
            std::string::npos)
      << Out;
  // Three seconds are 60 slots of 50 ms, so a loop that honours the limit stays well below 100
  // reads, while the script would last for 1000.
  EXPECT_LT(Body.Reads, 100);
}

TEST_F(CLIDownloadGridTest, FallingBehindThePlanStopsWithTheCPULoadMessage)
{
  TScriptedBody Body(Clock);
  Body.EndWhenDone = false;
  // Each read takes 3 s of the appliance's time.
  Body.CostMs = 3000;
  for (int I = 0; I < 100; ++I)
    Body.Script.push_back(1000);
  const std::string Out = Measure(Body, 0);
  EXPECT_NE(
      Out.find("*** ERROR: Download aborted as this router's CPU load is too high due to the download. *** "),
      std::string::npos)
      << Out;
  EXPECT_NE(Out.find("* Download finished:\r\n"), std::string::npos);
}

// One connection of a hostile server on loopback, its behaviour chosen by
// the test.
class THostileServer
{
public:
  // Serve picks its reply by this mode alone; the path and headers of the request play no part.
  enum TMode
  {
    hmNoLength,
    hmEndless,
    hmEndlessHeadLine,
    hmStall,
    hmControlText,
  };

  // Port 0 lets the kernel pick a free port, which getsockname reads back for URL(). The socket
  // listens before the thread starts, so a client may connect at once and wait in the backlog
  // until Serve accepts it.
  explicit THostileServer(TMode Mode) : FMode(Mode)
  {
    FListener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t L = sizeof A;
    if (::bind(FListener, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0 || ::listen(FListener, 4) != 0 ||
        ::getsockname(FListener, reinterpret_cast<sockaddr*>(&A), &L) != 0)
      throw std::runtime_error("no loopback listener");
    FPort = ntohs(A.sin_port);
    FThread = std::thread([this] { Serve(); });
  }
  ~THostileServer()
  {
    // The flag goes first, so the loops that test it end, and the shutdown wakes a wait on the
    // listener. The listener is closed after the join, as Serve may use the descriptor until then.
    FStop = true;
    ::shutdown(FListener, SHUT_RDWR);
    FThread.join();
    ::close(FListener);
  }

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(FPort) + "/file.bin"; }
  // Bytes the server managed to send.
  std::atomic<int64_t> Sent{0};

private:
  // Returns true when all of Data went out and no stop was requested, so callers can use it
  // directly as a loop condition.
  bool SendAll(int Fd, const std::string& Data)
  {
    size_t Done = 0;
    while (Done < Data.size() && !FStop)
    {
      // The wait is cut into 100 ms pieces so that FStop is noticed while a client that has
      // stopped reading keeps the socket full.
      pollfd P{Fd, POLLOUT, 0};
      if (::poll(&P, 1, 100) <= 0)
        continue;
      // A client that gives up is the normal case here. MSG_NOSIGNAL turns that into a failed
      // send, where SIGPIPE would end the whole test process.
      const ssize_t N = ::send(Fd, Data.data() + Done, Data.size() - Done, MSG_NOSIGNAL);
      if (N <= 0)
        return false;
      Done += static_cast<size_t>(N);
      Sent += N;
    }
    return !FStop;
  }

  // Serves a single connection and then ends, so a test needs a new server for each download.
  void Serve()
  {
    pollfd P{FListener, POLLIN, 0};
    while (!FStop && ::poll(&P, 1, 100) <= 0)
    {
    }
    if (FStop)
      return;
    const int Fd = ::accept4(FListener, nullptr, nullptr, SOCK_CLOEXEC);
    if (Fd < 0)
      return;
    std::string Request;
    char Buffer[4096];
    // The request is read up to its empty line before replying, since closing a socket with unread
    // input can reset the connection and lose the reply.
    while (Request.find("\r\n\r\n") == std::string::npos)
    {
      const ssize_t N = ::recv(Fd, Buffer, sizeof Buffer, 0);
      if (N <= 0)
        break;
      Request.append(Buffer, static_cast<size_t>(N));
    }
    const std::string Piece(65536, 'x');
    switch (FMode)
    {
    case hmNoLength:
      // With no length in the head, the close after the switch is what marks the end of the body.
      if (SendAll(Fd, "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n"))
        for (int I = 0; I < 5 && SendAll(Fd, Piece); ++I)
        {
        }
      break;
    case hmEndless:
      if (SendAll(Fd, "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n"))
        while (SendAll(Fd, Piece))
        {
        }
      break;
    case hmEndlessHeadLine:
      // Up to a gigabyte of one head line, unless the client gives up first.
      if (SendAll(Fd, "HTTP/1.1 200 OK\r\nX-Long: "))
        for (int I = 0; I < 16384 && SendAll(Fd, Piece); ++I)
        {
        }
      break;
    case hmStall:
      // Sends 1000 of the promised 1000000 bytes and then holds the connection open; closing it
      // would look like a broken transfer, not a stall.
      if (SendAll(Fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" + std::string(1000, 'x')))
        while (!FStop)
          SleepMilliseconds(20);
      break;
    case hmControlText:
      // The escape sequence is the ANSI one that clears the screen, so passing it on would visibly
      // act on the user's terminal.
      SendAll(Fd, "HTTP/1.1 200 OK\r\nContent-Type: text/\x1b[2Jplain\r\nContent-Length: 3\r\n\r\nabc");
      SleepMilliseconds(200);
      break;
    }
    ::close(Fd);
  }

  TMode FMode;
  int FListener = -1;
  uint16_t FPort = 0;
  std::atomic<bool> FStop{false};
  std::thread FThread;
};

class CLIDownloadServerTest : public CLIDownloadTest
{
protected:
  // Runs the tool to its end on the calling thread over a real connection, then collects
  // everything it wrote to the session.
  std::string Download(const std::string& URL)
  {
    TCLIConfigDownloadTestTool Tool(*Session, "values", URL, Environment);
    Tool.Run();
    return Received();
  }
};

TEST_F(CLIDownloadServerTest, ABodyWithoutLengthRunsUntilTheServerCloses)
{
  THostileServer Server(THostileServer::hmNoLength);
  // Has to exist before the download starts in order to catch the line logged at its end.
  TCaptureLog Log;
  const std::string Out = Download(Server.URL());
  EXPECT_NE(Out.find("* Connecting to " + Server.URL() +
                     " ...\r\nStatus: HTTP/1.1 200 OK\r\n"
                     "Content-Type: application/octet-stream\r\nContent-Length: 0\r\n["),
            std::string::npos)
      << Out;
  EXPECT_EQ(Out.find("Redirected to: "), std::string::npos);
  // Five pieces of 65536 bytes are 327680 bytes, or 320 KB. The missing length is shown as 0 above
  // and must not be taken for an empty body.
  EXPECT_NE(Out.find(" 320.00 KB "), std::string::npos) << Out;
  EXPECT_NE(Out.find("* Download finished:\r\n"), std::string::npos);
  EXPECT_TRUE(Log.Contains("[SSHCLI] Test download finished."));
}

TEST_F(CLIDownloadServerTest, AnEndlessBodyEndsAtTheLongestTestTime)
{
  THostileServer Server(THostileServer::hmEndless);
  // The message gives whole seconds, so 1500 ms appears as 1 s.
  Environment.MaxDurationMs = 1500;
  const std::string Out = Download(Server.URL());
  EXPECT_NE(Out.find("*** ERROR: Download stopped after the longest test time of 1 s. *** "),
            std::string::npos)
      << Out;
  EXPECT_NE(Out.find("* Download finished:\r\n"), std::string::npos);
}

TEST_F(CLIDownloadServerTest, AnEndlessHeadLineIsRefusedLongBeforeItsEnd)
{
  THostileServer Server(THostileServer::hmEndlessHeadLine);
  const std::string Out = Download(Server.URL());
  EXPECT_NE(Out.find("*** ERROR: The following error occured: "), std::string::npos) << Out;
  EXPECT_EQ(Out.find("Status: "), std::string::npos);
  // Sent counts what the kernel accepted, including data still in socket buffers, so the bound of
  // 64 MiB is generous; the server offers a full gigabyte.
  EXPECT_LT(Server.Sent.load(), int64_t{64} << 20);
}

TEST_F(CLIDownloadServerTest, AStallAfterTheHeadEndsAtTheStallLimit)
{
  THostileServer Server(THostileServer::hmStall);
  Environment.StallLimitMs = 1000;
  const std::string Out = Download(Server.URL());
  // The 1000 bytes sent with the head must count as data in the first slot, before the stall
  // begins.
  EXPECT_NE(Out.find("Content-Length: 1000000\r\n[O"), std::string::npos) << Out;
  EXPECT_NE(Out.find("*** ERROR: Download stopped: the server sent nothing for 1 s. *** "), std::string::npos)
      << Out;
}

TEST_F(CLIDownloadServerTest, TheServersTextsReachTheTerminalWithoutControlCharacters)
{
  THostileServer Server(THostileServer::hmControlText);
  const std::string Out = Download(Server.URL());
  // Just the escape character is replaced; the rest of the sequence stays as harmless visible
  // text.
  EXPECT_NE(Out.find("Content-Type: text/?[2Jplain\r\n"), std::string::npos) << Out;
  EXPECT_EQ(Out.find('\x1b'), std::string::npos);
}

TEST_F(CLIDownloadServerTest, RedirectsAreShownInOrderAndALoopIsRefused)
{
  TScriptedHTTPServer Server;
  const std::string Two = Download(Server.URL("/r/2"));
  const size_t First = Two.find("Redirected to: " + Server.URL("/r/1") + "\r\n");
  EXPECT_NE(First, std::string::npos) << Two;
  // Searching on from the first hit checks the order as well: /r/2 leads to /r/1 and that to /r/0,
  // whose body has 6 bytes.
  EXPECT_NE(Two.find("Redirected to: " + Server.URL("/r/0") + "\r\n", First), std::string::npos) << Two;
  EXPECT_NE(Two.find(" ms " + FormatByteCount(6) + " "), std::string::npos) << Two;

  const std::string Loop = Download(Server.URL("/loop"));
  EXPECT_NE(Loop.find("*** ERROR: Remote server redirected too often or to nowhere: HTTP/1.1 302 Found *** "),
            std::string::npos)
      << Loop;
  // A refused redirect never reaches the measuring, so no summary may appear.
  EXPECT_EQ(Loop.find("Download finished"), std::string::npos);

  const std::string Missing = Download(Server.URL("/missing"));
  EXPECT_NE(Missing.find("*** ERROR: Remote server reported error: HTTP/1.1 404 Not Found *** "),
            std::string::npos);
}

TEST_F(CLIDownloadServerTest, ACertificateForAnotherNameFailsWithTheCheckersReason)
{
  // Trusting the test authority leaves the host name as the reason for the failure; otherwise an
  // unknown issuer could fail the check first.
  AddHTTPSTrustedCertificates(THTTPTestCertificates::Get().Pem("ca"));
  TScriptedHTTPServer Server("A", "server");
  const std::string Wrong = Download(Server.URL("/next", "https://", "wrong.test"));
  EXPECT_NE(Wrong.find(
                "*** ERROR: The following error occured: " + std::string(HTTPConnectResultText(crSSLFailed)) +
                " *** \r\n*** ERROR: The SSL certificate check has failed: Certificate identity mismatch "
                "(not valid for wrong.test). *** "),
            std::string::npos)
      << Wrong;
  // The counterpart: the same server and certificate work under localhost, so the failure above
  // came from the name.
  const std::string Right = Download(Server.URL("/data", "https://", "localhost"));
  EXPECT_NE(Right.find(" 3.00 MB "), std::string::npos) << Right;
}

} // namespace

} // namespace corvalin::test
