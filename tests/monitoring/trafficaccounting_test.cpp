/*
 * Feeds the traffic accounting made-up counts and clock minutes and checks what comes out at each
 * stage. CountTraffic adds to a pair of targets, MinuteTick turns the sums into samples and, with
 * reporting on, into backlog entries, and a commit follows when the interval is up. The earlier
 * tests replace the commit with a recorder; the later ones let the real commit build its request
 * and hand it to a fake server whose answer the test picks. A pair must be counted before the tick
 * that is to sample it, and URL, username and password must be set before reporting is switched
 * on.
 */
#include "foundation/datetime.h"
#include "monitoring/trafficaccountingthread.h"
#include "monitoring/vpntrafficaccounting.h"
#include "tests/support/capturelog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvalin
{
namespace
{

// Replaces sending with a note of the backlog's size, so a test without a server can tell at which
// ticks a commit was due. Since nothing is taken out, the recorded sizes add up: 3, 18, 33 rather
// than 3, 15, 15.
class TCountingAccounting : public TVPNTrafficAccounting
{
public:
  using TVPNTrafficAccounting::TVPNTrafficAccounting;
  std::vector<size_t> CommittedBacklogs; // the backlog's size at each commit

protected:
  void CommitReport() override { CommittedBacklogs.push_back(Backlog().size()); }
};

std::string AccountingTargetName(int32_t Target)
{
  return Target == 1 ? "LAN" : Target == 2 ? "Control" : "Tunnel " + std::to_string(Target);
}

// The three values come first, because switching on has no effect while one is missing. The space
// in the username and the ampersand in the password make the URL encoding show in the request
// tests. A failing ASSERT leaves only this helper, not the test that called it.
void EnableReporting(TVPNTrafficAccounting& Accounting)
{
  Accounting.SetReportingServerURL("https://reports.example.com/put");
  Accounting.SetReportingServerUsername("site 7");
  Accounting.SetReportingServerPassword("s3cret&more");
  Accounting.SetServerReportingEnabled(true);
  ASSERT_TRUE(Accounting.GetServerReportingEnabled());
}

TEST(TrafficAccounting, TheFirstTickSamplesAtOnceAndEachNewMinuteAgain)
{
  TTargetTrafficTotals Totals;
  TCountingAccounting Accounting(Totals, AccountingTargetName, 1000);
  // The minute handed to MinuteTick below is 37 although this time is in minute 8: whether a tick
  // samples hangs on the minute argument, while the time only stamps the entries.
  const TDateTime Now = EncodeDateTime(2026, 3, 5, 7, 8, 9, 0);
  Accounting.CountTraffic(1, 10, 1540, 1500, 1);
  Accounting.MinuteTick(37, Now);
  Accounting.CountTraffic(1, 10, 100, 100, 1);
  Accounting.MinuteTick(37, Now); // the same minute again: nothing sampled
  std::vector<int64_t> Newest;
  Accounting.ForEachPair(
      [&](const TTrafficPairSamples& Pair) {
        // The last slot holds the newest finished minute, and Current what was counted since. Only
        // one pair exists here, so the assignment runs once per walk.
        Newest = {Pair.Gross[TTrafficPairSamples::Minutes - 1], Pair.Current.Gross.load()};
      });
  // The first tick moved 1540 into the samples. The 100 counted afterwards is still in Current,
  // because the second tick named the same minute.
  EXPECT_EQ(Newest, (std::vector<int64_t>{1540, 100}));
  // Not reporting: no backlog and no commits.
  EXPECT_TRUE(Accounting.Backlog().empty());
  EXPECT_TRUE(Accounting.CommittedBacklogs.empty());

  TTrafficTotals Values;
  ASSERT_TRUE(Accounting.GetTargetCounters(10, Values));
  // The totals of a target add the net sizes, 1500 + 100 = 1600, not the gross 1640, and count
  // both calls. They grow with CountTraffic itself, so the 100 that no tick has sampled is in them
  // too.
  EXPECT_EQ(Values, (TTrafficTotals{0, 1600, 0, 2, 0}));
  // A reset sets the counters to zero but keeps the target known: the next read still succeeds. A
  // negative target is refused.
  Accounting.ResetTargetCounters(10);
  ASSERT_TRUE(Accounting.GetTargetCounters(10, Values));
  EXPECT_EQ(Values, TTrafficTotals{});
  EXPECT_FALSE(Accounting.GetTargetCounters(-3, Values));
}

TEST(TrafficAccounting, ReportingAddsAnEntryPerPairAndMinuteAndCommitsEveryInterval)
{
  TTargetTrafficTotals Totals;
  TCountingAccounting Accounting(Totals, AccountingTargetName, 1000);
  EnableReporting(Accounting);
  // The interval counts from the last commit and isn't tied to the clock's multiples of five. With
  // three pairs the commits fall on minutes 58, 3 and 8, after 1, 6 and 11 ticks, which gives 3,
  // 18 and 33 entries. Minute 3 comes five minutes after 58 only if the change of hour is handled.
  Accounting.SetCommitInterval(5);
  Accounting.CountTraffic(1, 10, 1540, 1500, 1);
  Accounting.CountTraffic(10, 1, 600, 600, 1);
  Accounting.CountTraffic(2, 10, 80, 0, 1);
  const TDateTime Now = EncodeDateTime(2026, 3, 5, 7, 58, 0, 0);
  // Minutes 58, 59, 0, 1, ... 10 across the hour.
  for (int32_t Tick = 0; Tick < 13; ++Tick)
    Accounting.MinuteTick((58 + Tick) % 60, Now);
  // The first tick commits its own three entries; then every five minutes
  // (the fake commit keeps the backlog, as a failed one does).
  EXPECT_EQ(Accounting.CommittedBacklogs, (std::vector<size_t>{3, 18, 33}));
  // 13 ticks with 3 pairs each; the last two ticks, minutes 9 and 10, add entries without a
  // commit.
  ASSERT_EQ(Accounting.Backlog().size(), 39u);
  const TTrafficAccountingLogEntry& First = Accounting.Backlog()[0];
  EXPECT_EQ(First.Source, "LAN");
  EXPECT_EQ(First.Destination, "Tunnel 10");
  EXPECT_EQ(First.GrossBytes, 1540);
  EXPECT_EQ(First.NetBytes, 1500);
  EXPECT_EQ(First.Time, Now);
  // A quiet minute still gets its entries, with zero counts.
  EXPECT_EQ(Accounting.Backlog()[3].GrossBytes, 0);
  // Indexes 3 to 5 belong to the second tick. The pairs keep the order in which they were counted
  // above, so the one from target 2 is third in each tick.
  EXPECT_EQ(Accounting.Backlog()[5].Source, "Control");
}

TEST(TrafficAccounting, AFullBacklogDropsItsHundredOldestEntries)
{
  TTargetTrafficTotals Totals;
  test::TCaptureLog Capture;
  // The last argument is the most entries the backlog may hold.
  TCountingAccounting Accounting(Totals, AccountingTargetName, 250);
  EnableReporting(Accounting);
  Accounting.SetCommitInterval(60);
  // Fifty destinations make fifty pairs, so each tick adds 50 entries and the fifth reaches
  // exactly 250.
  for (int32_t Target = 0; Target < 50; ++Target)
    Accounting.CountTraffic(1, 100 + Target, 10, 10, 1);
  for (int32_t Minute = 0; Minute < 5; ++Minute)
    Accounting.MinuteTick(Minute, 0);
  // 250 entries fit; the 251st drops the 100 oldest.
  EXPECT_EQ(Accounting.Backlog().size(), 250u);
  Accounting.MinuteTick(5, 0);
  // The first entry of this tick finds the backlog full and drops 100, leaving 150; the tick's 50
  // entries then fit, which makes 200. One drop serves the whole tick.
  EXPECT_EQ(Accounting.Backlog().size(), 200u);
  EXPECT_TRUE(Capture.Contains(
      "Too many uncommitted traffic accounting log entries in backlog, deleting 100 oldest"));
}

TEST(TrafficAccounting, ReportingSettingsClampIgnoreAndSwitchOff)
{
  TTargetTrafficTotals Totals;
  test::TCaptureLog Capture;
  TVPNTrafficAccounting Accounting(Totals, nullptr, 1000);
  struct TIntervalCase
  {
    int32_t Written;
    int32_t Read;
  };
  // Values outside 1 to 60 move to the nearer end instead of being refused: 0 and -4 become 1, 90
  // becomes 60.
  for (const TIntervalCase& Case : {TIntervalCase{0, 1}, {-4, 1}, {90, 60}, {17, 17}})
  {
    Accounting.SetCommitInterval(Case.Written);
    EXPECT_EQ(Accounting.GetCommitInterval(), Case.Read) << Case.Written;
  }

  // Only with all three values set.
  Accounting.SetServerReportingEnabled(true);
  // The request to switch on is dropped, not remembered, so the test has to repeat it after each
  // value it adds.
  EXPECT_FALSE(Accounting.GetServerReportingEnabled());
  Accounting.SetReportingServerURL("ftp://reports.example.com/");
  // Only http and https are taken; another scheme leaves the stored URL as it was, here empty.
  EXPECT_EQ(Accounting.GetReportingServerURL(), "");
  Accounting.SetReportingServerURL("HTTPS://Reports.example.com/put");
  // The scheme is compared without regard to case, and the URL is kept as written.
  EXPECT_EQ(Accounting.GetReportingServerURL(), "HTTPS://Reports.example.com/put");
  Accounting.SetReportingServerUsername("site 7");
  Accounting.SetServerReportingEnabled(true);
  EXPECT_FALSE(Accounting.GetServerReportingEnabled());
  Accounting.SetReportingServerPassword("pass<word>");
  EXPECT_TRUE(Capture.Contains("(angle brackets)"));
  // A password with angle brackets is refused and the old one stays. The next one, with an
  // ampersand and a space, only draws a warning and is stored.
  EXPECT_EQ(Accounting.GetReportingServerPassword(), "");
  Accounting.SetReportingServerPassword("p&ss word");
  EXPECT_TRUE(Capture.Contains("will no longer be accepted"));
  EXPECT_EQ(Accounting.GetReportingServerPassword(), "p&ss word");
  Accounting.SetServerReportingEnabled(true);
  EXPECT_TRUE(Accounting.GetServerReportingEnabled());
  // No https: no warning about the password in clear.
  EXPECT_FALSE(Capture.Contains("in clear"));

  // Account and password are form-encoded: the space becomes a plus and the ampersand %26, which
  // would otherwise end the password parameter early.
  EXPECT_EQ(Accounting.RequestURL("SN1"),
            "HTTPS://Reports.example.com/put?act=put&account=site+7&password=p%26ss+word&serial=SN1");
  // The mask has eight characters whatever the password's length, here nine, so a log line doesn't
  // give the length away either.
  EXPECT_EQ(Accounting.LogURL("SN1"),
            "HTTPS://Reports.example.com/put?act=put&account=site+7&password=XXXXXXXX&serial=SN1");

  // An empty URL switches reporting off and keeps the stored one.
  Accounting.SetReportingServerURL("");
  EXPECT_FALSE(Accounting.GetServerReportingEnabled());
  EXPECT_EQ(Accounting.GetReportingServerURL(), "HTTPS://Reports.example.com/put");
  Accounting.SetReportingServerURL("http://reports.example.com/put");
  // Needed again, because the empty URL above switched reporting off and a new URL doesn't switch
  // it back on.
  Accounting.SetServerReportingEnabled(true);
  EXPECT_TRUE(Capture.Contains("password travels in clear"));
  // Covers each message since the start of the test, the warnings about the password itself
  // included.
  for (const std::string& Line : Capture.Messages())
    EXPECT_EQ(Line.find("p&ss"), std::string::npos) << Line;
  Accounting.SetReportingServerPassword("");
  EXPECT_FALSE(Accounting.GetServerReportingEnabled());
}

// The clock function takes no arguments, so the test moves the time through this variable between
// steps.
TDateTime GAccountingTestNow = 0;

TWallClockReading AccountingTestWallClock()
{
  return {GAccountingTestNow, 0};
}

TEST(TrafficAccounting, TheThreadTicksOncePerMinuteOfTheWallClock)
{
  TTargetTrafficTotals Totals;
  TCountingAccounting Accounting(Totals, AccountingTargetName, 1000);
  EnableReporting(Accounting);
  Accounting.SetCommitInterval(1);
  // The clock source is shared by the whole process. The previous one is put back after the last
  // step, so nothing in between may leave the test early, as a failing ASSERT would.
  const TWallClockSource Previous = SetWallClockSource(&AccountingTestWallClock);
  TVPNTrafficAccountingThread Thread(Accounting);
  Accounting.CountTraffic(1, 10, 10, 10, 1);
  GAccountingTestNow = EncodeDateTime(2026, 3, 5, 7, 8, 9, 0);
  Thread.Step();
  GAccountingTestNow = EncodeDateTime(2026, 3, 5, 7, 8, 50, 0);
  Thread.Step();
  GAccountingTestNow = EncodeDateTime(2026, 3, 5, 7, 9, 1, 0);
  Thread.Step();
  SetWallClockSource(Previous);
  // 7:08:50 is in the same minute as 7:08:09 and adds nothing. 7:09:01 is only eleven seconds
  // later but in a new minute, so it does. With an interval of 1 both minutes commit, at sizes 1
  // and 2.
  EXPECT_EQ(Accounting.Backlog().size(), 2u);
  EXPECT_EQ(Accounting.CommittedBacklogs, (std::vector<size_t>{1, 2}));
}

// A reporting server the test answers for.
struct TFakeReportServer
{
  // URLs, Headers and Bodies grow together, one element per request, so the same index in all
  // three means the same request.
  std::vector<std::string> URLs;
  std::vector<std::vector<std::string>> Headers;
  std::vector<std::string> Bodies;
  std::string Status = "200 OK";
  // A text here makes Send fail as if the server could not be reached; while it is empty, Status
  // alone decides the outcome.
  std::string Error;
  std::vector<std::string> Tokens = {"AAAA", "BBBB"};

  // The functions returned hold a pointer to this object, so the server must outlive the
  // accounting that uses them; the tests declare it first. The serial is copied.
  TTrafficReportEnvironment Environment(std::string Serial = "SN1")
  {
    TTrafficReportEnvironment Result;
    Result.Serial = [Serial] { return Serial; };
    Result.Send = [this](const std::string& URL, const std::vector<std::string>& RequestHeaders,
                         const std::string& Body, std::string& StatusLine, std::string& ErrorText)
    {
      URLs.push_back(URL);
      Headers.push_back(RequestHeaders);
      Bodies.push_back(Body);
      StatusLine = Status;
      ErrorText = Error;
      return Error.empty();
    };
    Result.Token = [this]
    {
      std::string Token = Tokens.front();
      // The last token stays and is handed out again and again, so Tokens must never be empty.
      // After AAAA is used up each request gets BBBB.
      if (Tokens.size() > 1)
        Tokens.erase(Tokens.begin());
      return Token;
    };
    return Result;
  }
};

TEST(TrafficReport, TheBacklogGoesOutAsMultipartAndOnlyA200ClearsIt)
{
  test::TCaptureLog Capture;
  TTargetTrafficTotals Totals;
  TFakeReportServer Server;
  // "AAAA" occurs in a target name, so the boundary is drawn again.
  TVPNTrafficAccounting Accounting(
      Totals, [](int32_t Target) { return Target == 1 ? "LAN" : "Site AAAA"; }, 1000, Server.Environment());
  EnableReporting(Accounting);
  Accounting.SetCommitInterval(1);
  Accounting.CountTraffic(1, 10, 1540, 1500, 1);
  Server.Status = "500 Internal Server Error";
  Accounting.MinuteTick(7, EncodeDateTime(2026, 3, 5, 7, 8, 9, 0));
  ASSERT_EQ(Server.Bodies.size(), 1u);
  EXPECT_EQ(Server.URLs[0],
            "https://reports.example.com/put?act=put&account=site+7&password=s3cret%26more&serial=SN1");
  // Fields are separated by spaces, so the space inside the target name is sent as a plus. The
  // time is year to second without separators: 2026-03-05 07:08:09 gives 20260305070809.
  const std::string Expected =
      "--BBBB\r\n"
      "Content-Disposition: form-data; name=\"traffic\"; filename=\"traffic.txt\"\r\n"
      "Content-Type: text/plain\r\n\r\n"
      "20260305070809 LAN Site+AAAA 1540 1500\r\n"
      "--BBBB--\r\n";
  EXPECT_EQ(Server.Bodies[0], Expected);
  EXPECT_EQ(Server.Headers[0], (std::vector<std::string>{
                                   "User-Agent: Corvalin Traffic Accounting", "Accept: text/html,text/plain",
                                   "Connection: close", "Content-Type: multipart/form-data; boundary=BBBB",
                                   "Content-Length: " + std::to_string(Expected.size())}));
  EXPECT_TRUE(
      Capture.Contains("Unable to submit traffic accounting data to server with URL "
                       "https://reports.example.com/put?act=put&account=site+7&password=XXXXXXXX&serial=SN1"
                       ", webserver reported the following error: 500 Internal Server Error"));
  EXPECT_EQ(Accounting.Backlog().size(), 1u);

  // Unreachable: the backlog stays too, the error is logged without the password.
  Server.Error = "  Unable to connect to remote server ";
  Accounting.MinuteTick(8, 0);
  EXPECT_TRUE(Capture.Contains(", the following error occured: Unable to connect to remote server"));
  // The pair had no traffic in minute 8 but still gets an entry, which joins the one kept from
  // minute 7.
  EXPECT_EQ(Accounting.Backlog().size(), 2u);

  Server.Error.clear();
  Server.Status = "200 OK";
  Accounting.MinuteTick(9, 0);
  // Minutes 7, 8 and 9 go out in a single request, the third one the server sees.
  EXPECT_TRUE(Capture.Contains("Committed 3 traffic accounting entries to server"));
  EXPECT_TRUE(Accounting.Backlog().empty());
  for (const std::string& Line : Capture.Messages())
    EXPECT_EQ(Line.find("s3cret"), std::string::npos) << Line;

  // An empty backlog sends nothing.
  Accounting.SetServerReportingEnabled(false);
  // With reporting off this tick uses up minute 10 without making an entry. The repeated tick
  // after switching on then has nothing to sample, and the count of requests stays at three.
  Accounting.MinuteTick(10, 0);
  Accounting.SetServerReportingEnabled(true);
  Accounting.MinuteTick(10, 0);
  EXPECT_EQ(Server.Bodies.size(), 3u);
}

TEST(TrafficReport, WithoutAValidSerialNothingIsCommittedOrLogged)
{
  test::TCaptureLog Capture;
  TTargetTrafficTotals Totals;
  TFakeReportServer Server;
  // The empty serial is the invalid one. There is no function for target names either, and the
  // tick still makes its entry.
  TVPNTrafficAccounting Accounting(Totals, nullptr, 1000, Server.Environment(""));
  EnableReporting(Accounting);
  Accounting.CountTraffic(1, 10, 1, 1, 1);
  Accounting.MinuteTick(0, 0);
  EXPECT_TRUE(Server.Bodies.empty());
  // The entry waits in the backlog. Neither the failure text nor the success text is logged, since
  // no request was tried.
  EXPECT_EQ(Accounting.Backlog().size(), 1u);
  EXPECT_FALSE(Capture.Contains("submit"));
  EXPECT_FALSE(Capture.Contains("Committed"));
}

} // namespace
} // namespace corvalin
