// The tool base, the demonstration tools, ping and traceroute: options,
// limits, refused hosts, the command lines the programs get and the stream
// around their output.
#include "cli/cliconfigtools.h"
#include "cli/clitunnelconfigtools.h"
#include "tests/cli/clitoolfixture.h"
#include "tests/support/capturelog.h"
#include "tests/support/manualclock.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvalin::test
{

namespace
{

class CLIToolsTest : public TToolFixture, public ::testing::Test
{
protected:
  // The stream's random delimiter as "<D>".
  std::string Run(const std::string& Name, const std::string& Arguments)
  {
    std::string Text = RunTool(Name, Arguments);
    const std::string Delimiter = Session->StreamDelimiter();
    for (size_t At; !Delimiter.empty() && (At = Text.find(Delimiter)) != std::string::npos;)
      Text.replace(At, Delimiter.size(), "<D>");
    return Text;
  }
};

TEST_F(CLIToolsTest, UsageListsTheOptionsInTheirOrder)
{
  EXPECT_EQ(Run("ping", ""), "OK 5 lines following; Ping tool Help\r\n"
                             "Usage: ping [options] host\r\n"
                             "\r\n"
                             "  -h              Prints this help text\r\n"
                             "  -c <count>      <count> of pings to send (default: 3)\r\n"
                             "  -s <size>       Send <size> data bytes in packets (default: 56)\r\n");
  const std::string Traceroute = Run("traceroute", "-h");
  EXPECT_EQ(Traceroute.substr(0, Traceroute.find("\r\n")), "OK 9 lines following; Help");
  EXPECT_NE(Traceroute.find("  -m <maxhops>    set maximum Time-to-live"), std::string::npos);
  EXPECT_EQ(Run("nosuchtool", ""), "<no tool>");
}

TEST_F(CLIToolsTest, DummyArgsShowsWhatTheParserMadeOfTheWords)
{
  struct
  {
    const char* Arguments;
    const char* Expected;
  } Cases[] = {
      {"--test --ip 10.0.0.1", "STREAM <D> is delimiter; Dummy Args Tool\r\ntest: True\r\nhost: "
                               "10.0.0.1\r\nname: (nothing)\r\n<D>\r\n"},
      // Two names of one key: the first given wins.
      {"--dest=a.example --ip=b.example --name \"two words\"",
       "STREAM <D> is delimiter; Dummy Args Tool\r\ntest: False\r\nhost: a.example\r\nname: two "
       "words\r\n<D>\r\n"},
      {"--name", "ERROR 132 The given command parameter is invalid\r\n"},
      {"--unknown", "ERROR 132 The given command parameter is invalid\r\n"},
      {"--test=yes", "ERROR 132 The given command parameter is invalid\r\n"},
  };
  for (const auto& C : Cases)
    EXPECT_EQ(Run("dummyargs", C.Arguments), C.Expected) << C.Arguments;
  EXPECT_EQ(Run("dummyargs", "").substr(0, 28), "OK 7 lines following; Help\r\n");
}

TEST_F(CLIToolsTest, DummyToolWritesItsLinesASecondApartUntilCtrlC)
{
  TManualClock Clock;
  Environment.Clock = &Clock;
  EXPECT_EQ(Run("dummy", "ignored words"), "STREAM <D> is delimiter; Hello world\r\n"
                                           "=== H1 Headline === \r\n"
                                           "== H2 Headline == \r\n"
                                           "* Label:\r\n"
                                           "Furzi0\r\nFurzi1\r\nFurzi2\r\nFurzi3\r\nFurzi4\r\nFurzi5\r\n"
                                           "*** ERROR: Aua! *** \r\n"
                                           "<D>\r\n");
  EXPECT_EQ(Clock.Sleeps, std::vector<uint32_t>(6, 1000));

  // The session going ends the lines early.
  Clock.Sleeps.clear();
  Clock.OnSleep = [this] { Session->RequestExit(); };
  const std::string Early = Run("dummy", "");
  EXPECT_NE(Early.find("Furzi0\r\n*** ERROR: Aua!"), std::string::npos);
  EXPECT_EQ(Clock.Sleeps.size(), 1u);
}

TEST(CLIToolNumbers, AreLimitedAndFallBackToTheirDefault)
{
  struct
  {
    const char* Text;
    int64_t Expected;
  } Cases[] = {{"5", 5},
               {"0", 1},
               {"-5", 1},
               {"5000", 999},
               {"1000000000000", 999},
               {"99999999999999999999999999", 999},
               {"abc", 3},
               {"", 3},
               {"5x", 3},
               {"+7", 7},
               {"-", 3},
               {" 5", 3}};
  for (const auto& C : Cases)
    EXPECT_EQ(ClampedToolNumber(C.Text, 3, 1, 999), C.Expected) << C.Text;
}

struct TCommandCase
{
  const char* Tool;
  const char* Arguments;
  // The command line the program gets, words between "|"; empty when none runs.
  const char* Command;
  // Part of the reply.
  const char* Reply;
};

class CLINetworkToolsTest : public CLIToolsTest, public ::testing::WithParamInterface<TCommandCase>
{
};

std::string Joined(const std::vector<std::string>& Words)
{
  std::string Text;
  for (const std::string& Word : Words)
    Text += (Text.empty() ? "" : "|") + Word;
  return Text;
}

TEST_P(CLINetworkToolsTest, BuildTheCommandLineOrRefuse)
{
  const TCommandCase& C = GetParam();
  const std::string Reply = Run(C.Tool, C.Arguments);
  EXPECT_NE(Reply.find(C.Reply), std::string::npos) << Reply;
  if (*C.Command)
  {
    ASSERT_EQ(Launcher.Started().size(), 1u) << Reply;
    EXPECT_EQ(Joined(Launcher.Started()[0]), C.Command);
    // The stand-in's output, its line ends made CR LF on a raw terminal.
    EXPECT_NE(Reply.find("== Result == \r\nfirst line\r\nsecond line\r\n<D>\r\n"), std::string::npos)
        << Reply;
  }
  else
    EXPECT_TRUE(Launcher.Started().empty()) << Joined(Launcher.Started()[0]);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CLINetworkToolsTest,
    ::testing::Values(
        TCommandCase{"ping", "10.0.0.1", "ping|-I|192.0.2.1|-c|3|-s|56|--|10.0.0.1",
                     "=== ICMP Ping through LAN === "},
        TCommandCase{"ping", "-c 0 -s 2000 localhost", "ping|-I|192.0.2.1|-c|1|-s|1500|--|localhost",
                     "Ping tool"},
        TCommandCase{"ping", "-c 5000 -s abc 10.0.0.1", "ping|-I|192.0.2.1|-c|999|-s|56|--|10.0.0.1", ""},
        TCommandCase{"ping", "-c -5 10.0.0.1", "ping|-I|192.0.2.1|-c|1|-s|56|--|10.0.0.1", ""},
        TCommandCase{"ping", "-c 1000000000000 10.0.0.1", "ping|-I|192.0.2.1|-c|999|-s|56|--|10.0.0.1", ""},
        TCommandCase{"ping", "-c", "", "ERROR 132"}, TCommandCase{"ping", "-c 5", "", "ERROR 131"},
        // A host that reads as an option never reaches the program.
        TCommandCase{"ping", "-f", "", "ERROR 132"}, TCommandCase{"ping", "10.0.0.1 -f", "", "ERROR 132"},
        TCommandCase{"ping", "--=x 10.0.0.1", "", "ERROR 132"},
        TCommandCase{"ping", "\"-f\"", "", "ERROR 132"},
        TCommandCase{"ping", "-c 3 \"-f 10.0.0.1\"", "", "ERROR 132"},
        TCommandCase{"ping", "\"a b\"", "", "*** ERROR: Invalid host name or address *** "},
        TCommandCase{"ping", "\"host;reboot\"", "", "*** ERROR: Invalid host name or address *** "},
        TCommandCase{"ping", "$(reboot)", "", "*** ERROR: Invalid host name or address *** "},
        TCommandCase{"ping", "unknown.test", "",
                     "== Result == \r\n*** ERROR: Unable to resolve hostname unknown.test"},
        TCommandCase{"traceroute", "10.0.0.1", "traceroute|-s|192.0.2.1|--|10.0.0.1",
                     "=== Traceroute through LAN === "},
        TCommandCase{"traceroute", "10.0.0.1 60", "traceroute|-s|192.0.2.1|--|10.0.0.1|60", ""},
        TCommandCase{"traceroute", "10.0.0.1 sixty", "traceroute|-s|192.0.2.1|--|10.0.0.1", ""},
        TCommandCase{"traceroute", "10.0.0.1 99999999", "traceroute|-s|192.0.2.1|--|10.0.0.1|65000", ""},
        TCommandCase{"traceroute", "-I -n -l -m x -q 50 -p 0 10.0.0.1",
                     "traceroute|-s|192.0.2.1|-I|-n|-m|30|-q|10|-p|1|--|10.0.0.1", ""},
        TCommandCase{"traceroute", "-m 300 -q 0 -p 70000 10.0.0.1",
                     "traceroute|-s|192.0.2.1|-m|255|-q|1|-p|65535|--|10.0.0.1", ""},
        TCommandCase{"traceroute", "-n", "", "ERROR 131"},
        TCommandCase{"traceroute", "-x 10.0.0.1", "", "ERROR 132"},
        TCommandCase{"traceroute", "10.0.0.1 -5", "", "ERROR 132"}));

TEST_F(CLIToolsTest, AVeryLongHostIsRefusedWhole)
{
  const std::string Reply = Run("ping", std::string(10000, 'a'));
  EXPECT_NE(Reply.find("*** ERROR: Invalid host name or address *** \r\n<D>\r\n"), std::string::npos);
  EXPECT_TRUE(Launcher.Started().empty());
}

TEST_F(CLIToolsTest, WithoutSiteTheProgramsGetNoSourceAndTheHeadingNoLabel)
{
  Environment.Site = nullptr;
  const std::string Reply = Run("ping", "10.0.0.1");
  EXPECT_NE(Reply.find(
                "=== ICMP Ping === \r\n* Using this tool you may send a number of ICMP Echo requests (pings) "
                "to a remote host through the interface of the routing table.\r\n"),
            std::string::npos)
      << Reply;
  ASSERT_EQ(Launcher.Started().size(), 1u);
  EXPECT_EQ(Joined(Launcher.Started()[0]), "ping|-c|3|-s|56|--|10.0.0.1");
}

TEST_F(CLIToolsTest, AProgramThatCannotRunIsReportedAndLogged)
{
  TCaptureLog Log;
  Launcher.Allow("/nonexistent/corvalin-test-program");
  Launcher.SetStandIn({"/nonexistent/corvalin-test-program"});
  const std::string Reply = Run("ping", "10.0.0.1");
  EXPECT_NE(Reply.find("== Result == \r\n*** ERROR: cannot run ping *** \r\n<D>\r\n"), std::string::npos)
      << Reply;
  EXPECT_TRUE(Log.Contains("[SSHCLI] cannot run ping"));
}

} // namespace

} // namespace corvalin::test
