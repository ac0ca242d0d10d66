/*
 * Opens the HTML tool windows against an in-memory browser and checks the text they produce. A
 * request is turned into a parsed THTTPConnection, a tool is run on it through the registry or
 * directly, and the result is either the page it returns or what it wrote to the stream after the
 * reply's head. System programs are recorded by the inherited fixture's Runner, or replaced by a
 * harmless command when a test needs output to stream. Log watcher windows stay open, so they run
 * in threads of their own while the test polls the stream's output; the stream has to be closed,
 * or the window has to end itself, before such a thread can be joined.
 */
#include "foundation/log.h"
#include "foundation/logging.h"
#include "foundation/processwide.h"
#include "foundation/systemcommands.h"
#include "foundation/vthread.h"
#include "tests/support/waitfor.h"
#include "tests/webui/porttoolsfixture.h"
#include "webui/ajaxinterfacetools.h"
#include "webui/htmllogwatcher.h"
#include "webui/htmlnetworktools.h"
#include "webui/htmltoolregistry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvalin
{
namespace
{

// A browser's connection that stays open until Close: reads find nothing,
// writes collect (or wait while the browser is stalled, or fail once
// FailAfter bytes went out).
class TBrowserStream : public THTTPByteStream
{
public:
  explicit TBrowserStream(std::string Request) : FRequest(std::move(Request)) {}

  // Hands out the request first, in pieces of at most Length bytes, and then acts as an idle
  // connection: 0 after TimeoutMs without a close, -1 once closed. The request is looked at before
  // FClosed, so unread bytes are still delivered after a Close.
  int32_t Receive(void* Buffer, int32_t Length, int32_t TimeoutMs) override
  {
    std::unique_lock Guard(FMutex);
    if (FRead < FRequest.size())
    {
      const size_t Count = std::min<size_t>(static_cast<size_t>(Length), FRequest.size() - FRead);
      FRequest.copy(static_cast<char*>(Buffer), Count, FRead);
      FRead += Count;
      return static_cast<int32_t>(Count);
    }
    // The predicate keeps the wait going when Stall notifies the same condition; only a close ends
    // it before the timeout.
    FChanged.wait_for(Guard, std::chrono::milliseconds(TimeoutMs), [this] { return FClosed; });
    return FClosed ? -1 : 0;
  }
  // Takes the whole buffer or nothing. A stalled stream blocks the caller here without a time
  // limit, as a full socket would.
  bool SendAll(const void* Buffer, int64_t Length) override
  {
    std::unique_lock Guard(FMutex);
    // A close also releases a stalled writer, which then gets false. Without that, joining a
    // window's thread while its browser is stalled would hang.
    FChanged.wait(Guard, [this] { return !FStalled || FClosed; });
    // The limit is checked against the size the output would reach and is not remembered as a
    // failure: with a limit of 3000 and 2990 bytes held, a piece of 20 is refused, but a later
    // piece of 5 would be taken.
    if (FClosed || FOutput.size() + static_cast<size_t>(Length) > FFailAfter)
      return false;
    FOutput.append(static_cast<const char*>(Buffer), static_cast<size_t>(Length));
    return true;
  }

  // Returns a copy made under the lock, so a test can poll it while a tool's thread is still
  // writing.
  std::string Output() const
  {
    std::lock_guard Guard(FMutex);
    return FOutput;
  }
  void Close() { Set(FClosed, true); }
  void Stall(bool Stalled) { Set(FStalled, Stalled); }
  // No notification is needed, because no wait depends on the limit; the next send reads it.
  void FailAfter(size_t Bytes)
  {
    std::lock_guard Guard(FMutex);
    FFailAfter = Bytes;
  }

private:
  // Field is one of the flags the waits test. It changes under the mutex, so a thread between
  // testing its predicate and going to sleep cannot miss the change. Reader and writer share
  // FChanged, hence notify_all.
  void Set(bool& Field, bool Value)
  {
    {
      std::lock_guard Guard(FMutex);
      Field = Value;
    }
    FChanged.notify_all();
  }

  mutable std::mutex FMutex;
  std::condition_variable FChanged;
  std::string FRequest;
  size_t FRead = 0;
  std::string FOutput;
  bool FClosed = false;
  bool FStalled = false;
  size_t FFailAfter = SIZE_MAX;
};

// A GET request as the web server would hand it to a tool: head received and URI parsed in the
// constructor, so the query's parameters are ready when a tool gets Connection.
struct TBrowserRequest
{
  explicit TBrowserRequest(const std::string& Query)
      : Stream("GET /exec?" + Query + " HTTP/1.1\r\nHost: box.example\r\n\r\n"), Connection(Stream, nullptr)
  {
    // The head has to be read before Target() can be passed on for parsing. The stream already
    // holds the complete request, so this does not wait for the timeout.
    Connection.ReceiveHead(1000);
    Connection.ParseRequestURI(false, "box.example", Connection.Target(), "/srv/www");
  }
  // The reply's body: what follows the head.
  std::string Body() const
  {
    // Searches one snapshot, so the position of the head's end stays valid even if more output
    // arrives meanwhile. Until the head is complete the body counts as empty, which lets WaitFor
    // conditions poll it from the start.
    const std::string All = Stream.Output();
    const size_t End = All.find("\r\n\r\n");
    return End == std::string::npos ? std::string() : All.substr(End + 4);
  }
  // Declared before Connection, which is constructed from it: members are initialised in this
  // order and destroyed in reverse, so the stream outlives the connection.
  TBrowserStream Stream;
  THTTPConnection Connection;
};

// Programs on real terminals, each replaced by what the test wants it to
// print; the replaced program's words are recorded.
class TStandInRunner : public TSystemCommandRunner
{
public:
  TStandInRunner() : FPublished(ProcessCommandRunner(), this) {}
  // Records the requested words joined by "|", so {"ifconfig", "eth0"} becomes "ifconfig|eth0",
  // then lets the base class really start StandIn on a terminal. The caller reads real output from
  // a real process, but not from the program it asked for.
  bool StartOnTerminal(const std::vector<std::string>& Argv, TTerminalProcess& Process) override
  {
    {
      // The lock covers the record alone and is released before the program is started.
      std::lock_guard Guard(FMutex);
      std::string Text;
      for (const std::string& Word : Argv)
        Text += (Text.empty() ? "" : "|") + Word;
      FStarted.push_back(Text);
    }
    return TSystemCommandRunner::StartOnTerminal(StandIn, Process);
  }
  std::vector<std::string> Started() const
  {
    std::lock_guard Guard(FMutex);
    return FStarted;
  }

  // printf repeats its format for each remaining argument, so this prints two lines. The doubled
  // backslash leaves the newline escape for printf to interpret. It is read without the lock, so a
  // test sets it before it runs a tool.
  std::vector<std::string> StandIn = {"printf", "%s\\n", "first line", "<b>&\"second\"</b>"};

private:
  mutable std::mutex FMutex;
  std::vector<std::string> FStarted;
  // Last member on purpose: it is initialised after, and destroyed before, the mutex and the lists
  // that StartOnTerminal uses.
  TPublishGuard<TSystemCommandRunner> FPublished;
};

// Adds objects, tools and rights to the port fixture's configuration and points the tools'
// environment at it. Derived fixtures extend Environment before a test builds a registry or a tool
// from it.
class HTMLTools : public test::TPortToolsFixture
{
protected:
  HTMLTools()
  {
    auto& Other = F.Configuration.Add("OTHER");
    for (const char* Name : {"ping", "traceroute", "interfaceinfo", "arptable"})
      Other.HTMLTools().AddTool(Name, Name, "", true, false);
    auto& Log = F.Configuration.Add("LOGGING");
    for (const char* Name : {"logwatcher", "backup", "restore", "trafficstats"})
      Log.HTMLTools().AddTool(Name, Name, "", true, false);
    F.Configuration.Readers.insert("alice:LOGGING");
    // Offers the tool but gets no reader entry here, so a refusal for alice comes from the missing
    // right and not from a missing tool.
    F.Configuration.Add("SECRET").HTMLTools().AddTool("arptable", "ARP", "", true, false);
    Environment.Configurator = &F.Configuration;
    Environment.Resolve = F.Environment.Resolve;
    Environment.InterfaceAddress = F.Environment.InterfaceAddress;
  }

  // The page of Tool for Query (false: 404): what the tool wrote on the
  // connection's body, or the page it returned.
  bool RunHTML(const std::string& Tool, const std::string& Query, std::string& Page,
               const std::string& User = "alice")
  {
    THTMLToolRegistry Registry(Environment);
    // A session is added unless the query brings its own, which the escaping test does to send a
    // hostile one.
    TBrowserRequest Request((Query.find("sessionid=") == std::string::npos ? "sessionid=S1&" : "") + Query);
    const bool Found = Registry.RunTool(Tool, User, Request.Connection, Page);
    // An empty page from a tool that was found means that it wrote to the connection itself, so
    // the body is taken from the stream.
    if (Found && Page.empty())
      Page = Request.Body();
    return Found;
  }

  THTMLToolEnvironment Environment;
};

TEST_F(HTMLTools, RegistryNamesTheThirteenToolsExactly)
{
  THTMLToolRegistry Registry(Environment);
  EXPECT_EQ(Registry.ToolNames(),
            (std::vector<std::string>{"ping", "traceroute", "logwatcher", "interfaceinfo", "arptable",
                                      "backup", "restore", "qosbackup", "qosrestore", "downloadtest",
                                      "connectivitydiagnostics", "localupdate", "trafficstats"}));
  std::string Page;
  // Wrong case, a trailing space, no name at all and names outside the list must all miss. The
  // query carries an object and a host that ping accepts, so a lax match would show up as a
  // started program.
  for (const char* Name : {"Ping", "ping ", "", "routingtable", "dummy", "capture"})
    EXPECT_FALSE(RunHTML(Name, "sourceobject=LANSETTINGS&host=10.0.0.1", Page)) << Name;
  EXPECT_TRUE(Started.empty());
}

TEST_F(HTMLTools, ObjectsAndRightsDecideWhatRuns)
{
  struct TCase
  {
    const char* Tool;
    std::string Query;
    std::string User;
    bool Found;
    std::string Page; // exact, or the page's start
  };
  // Built with the tools' own formatter, so the table does not repeat its markup. The refusals
  // about objects and permissions are expected as bare text instead.
  const std::string NotYet = THTMLConfigTool::FormatError("This tool is not available yet");
  // This fixture gives the backup windows no engine.
  const std::string NoEngine = THTMLConfigTool::FormatError("Internal error");
  const std::vector<TCase> Cases = {
      // Offered by the object or not.
      {"ping", "sourceobject=NOTOOLS", "alice", false, ""},
      {"interfaceinfo", "sourceobject=LANSETTINGS.ALIASES.office", "alice", false, ""},
      {"logwatcher", "sourceobject=LANSETTINGS", "alice", false, ""},
      {"ping", "sourceobject=NOSUCH", "alice", true, "Illegal source object"},
      {"ping", "", "alice", true, "Illegal source object"},
      // The object's own right.
      {"arptable", "sourceobject=SECRET", "alice", true, "No permission to access this object"},
      {"ping", "sourceobject=LANSETTINGS", "bob", true, "No permission to access this object"},
      // Whole-configuration tools need the root's right as well.
      {"backup", "sourceobject=LOGGING", "alice", true, "No permission to access this object"},
      {"backup", "sourceobject=LOGGING", "root", true, NoEngine},
      {"restore", "sourceobject=LOGGING", "reader", true, "No permission to access this object"},
      {"restore", "sourceobject=LOGGING", "root", true, NoEngine},
      // The traffic statistics window comes from src/monitoring.
      {"trafficstats", "sourceobject=LOGGING", "alice", true, NotYet},
  };
  // Entries have the form user:path, and nothing after the colon stands for the root of the
  // configuration. The user reader may read both root and LOGGING and is still refused restore,
  // which shows that reading is not enough for it.
  F.Configuration.Writers.insert("root:");
  F.Configuration.Writers.insert("root:LOGGING");
  F.Configuration.Readers.insert("reader:");
  F.Configuration.Readers.insert("reader:LOGGING");
  for (const TCase& Case : Cases)
  {
    SCOPED_TRACE(std::string(Case.Tool) + " " + Case.Query + " " + Case.User);
    std::string Page;
    EXPECT_EQ(RunHTML(Case.Tool, Case.Query, Page, Case.User), Case.Found);
    // The whole page is compared. For tools that are not found, Page has to stay as empty as it
    // was declared.
    EXPECT_EQ(Page, Case.Page);
  }
  EXPECT_TRUE(Started.empty());
}

TEST_F(HTMLTools, FirstOpeningShowsTheFrameAndTheFormOnly)
{
  std::string Page;
  // Without a host no program may run, but the form already shows the corrected numbers: a count
  // of 0 becomes 1 and a size of 2000 becomes 1500.
  ASSERT_TRUE(RunHTML("ping", "sourceobject=LANSETTINGS&pingcount=0&databytes=2000", Page));
  // Searching backwards from position 0 can match nowhere but at the very start, so a result of 0
  // means that the page begins with this text.
  EXPECT_EQ(
      Page.rfind("<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\" "
                 "\"http://www.w3.org/TR/html4/loose.dtd\">\r\n<html>\r\n<head>\r\n<title>Ping "
                 "tool</title>\r\n<link rel=\"stylesheet\" type=\"text/css\" href=\"/admin/format.css\">\r\n"
                 "</head>\r\n\r\n<body id=\"body\"",
                 0),
      0u)
      << Page;
  for (const char* Piece :
       {"<img src=\"/admin/titelbg.gif\" border=0 alt=\"\" width=750 height=92\"></div>\r\n",
        "background-image: url('/admin/navibg.gif');\"></div>\r\n", "<h1>ICMP Ping through LAN</h1>\r\n",
        "through the interface LAN.</p>\r\n<h2>Settings</h2>\r\n<form action=\"/exec\" method=get>"
        "<input type=\"hidden\" name=\"tool\" value=\"ping\"><input type=\"hidden\" name=\"sessionid\" "
        "value=\"S1\"><input type=\"hidden\" name=\"sourceobject\" value=\"LANSETTINGS\"><input "
        "type=\"hidden\" name=\"module\" value=\"configtools\">",
        "IP or Hostname: <input type=text name=\"host\" value=\"\" size=40><br>",
        "<input type=text name=\"pingcount\" value=\"1\" size=3>",
        "<input type=text name=\"databytes\" value=\"1500\" size=4>",
        "<br><input type=submit value=\"OK\">&nbsp;<input type=button onClick=\"window.close();\" "
        "value=\"Close\"></form>\r\n"})
    EXPECT_NE(Page.find(Piece), std::string::npos) << Piece << "\n" << Page;
  EXPECT_EQ(Page.find("Result"), std::string::npos);
  // The closing tags and their line ends are 7 + 2 + 7 + 2 = 18 characters, so nothing may follow
  // them.
  EXPECT_EQ(Page.substr(Page.size() - 18), "</body>\r\n</html>\r\n");

  // An object the tool cannot use: the frame and nothing in it.
  ASSERT_TRUE(RunHTML("traceroute", "sourceobject=OTHER&host=10.0.0.1", Page));
  EXPECT_NE(Page.find("<title>Traceroute tool</title>"), std::string::npos);
  EXPECT_NE(Page.find("navibg.gif');\"></div>\r\n</body>\r\n</html>\r\n"), std::string::npos) << Page;
  EXPECT_TRUE(Started.empty());
}

TEST_F(HTMLTools, EachRequestRunsExactlyThisProgram)
{
  // Each request is "tool:query". Missing or unreadable numbers fall back to 3 packets of 56
  // bytes; others are held within 1 to 999 packets and 1 to 1500 bytes, so 5000 becomes 999 and 0
  // becomes 1. The "--" ends the options, so a host cannot be taken for one. LAN pings name the
  // port's address while WAN pings name eth1, yet traceroute gets an address for both.
  const std::vector<std::pair<std::string, std::string>> Cases = {
      {"ping:sourceobject=LANSETTINGS&host=10.0.0.1", "ping|-I|172.23.0.1|-c|3|-s|56|--|10.0.0.1"},
      {"ping:sourceobject=LANSETTINGS&host=10.0.0.1&pingcount=0&databytes=2000",
       "ping|-I|172.23.0.1|-c|1|-s|1500|--|10.0.0.1"},
      {"ping:sourceobject=LANSETTINGS&host=10.0.0.1&pingcount=5000&databytes=0",
       "ping|-I|172.23.0.1|-c|999|-s|1|--|10.0.0.1"},
      {"ping:sourceobject=WAN&host=gw.example&pingcount=x&databytes=y",
       "ping|-I|eth1|-c|3|-s|56|--|gw.example"},
      {"traceroute:sourceobject=LANSETTINGS&host=10.0.0.1", "traceroute|-s|172.23.0.1|--|10.0.0.1"},
      {"traceroute:sourceobject=WAN&host=10.0.0.1&useicmp=1&numerical=1",
       "traceroute|-s|198.51.100.2|-I|-n|--|10.0.0.1"},
  };
  for (const auto& [Request, Argv] : Cases)
  {
    SCOPED_TRACE(Request);
    const size_t Colon = Request.find(':');
    std::string Page;
    // Comparing with the count from before the request proves that it ran exactly one program, not
    // merely that the last one matches.
    const size_t Before = Runner.TerminalCommands().size();
    ASSERT_TRUE(RunHTML(Request.substr(0, Colon), Request.substr(Colon + 1), Page));
    EXPECT_NE(Page.find("<h2>Result</h2>\r\n<pre>\r\n</pre>\r\n</body>"), std::string::npos) << Page;
    ASSERT_EQ(Runner.TerminalCommands().size(), Before + 1);
    std::string Text;
    // A copy, because iterating over back() directly would leave a dangling reference should
    // TerminalCommands() return its list by value.
    const std::vector<std::string> Last = Runner.TerminalCommands().back();
    for (const std::string& Word : Last)
      Text += (Text.empty() ? "" : "|") + Word;
    EXPECT_EQ(Text, Argv);
  }
  std::string Page;
  // No host again, so this checks how the form reflects the options without running anything.
  ASSERT_TRUE(RunHTML("traceroute", "sourceobject=LANSETTINGS&useicmp=1&numerical=1", Page));
  EXPECT_NE(Page.find("value=\"0\">UDP <input type=radio name=\"useicmp\" value=\"1\" checked>ICMP<br>"),
            std::string::npos)
      << Page;
  EXPECT_NE(Page.find("<input type=checkbox name=\"numerical\" value=\"1\" checked>Print hop"),
            std::string::npos);
  // The value "yes" does not count as 1, so UDP stays selected; the absent numerical option leaves
  // its box unchecked.
  ASSERT_TRUE(RunHTML("traceroute", "sourceobject=LANSETTINGS&useicmp=yes", Page));
  EXPECT_NE(Page.find("value=\"0\" checked>UDP <input type=radio name=\"useicmp\" value=\"1\">ICMP<br>"),
            std::string::npos)
      << Page;
  EXPECT_NE(Page.find("<input type=checkbox name=\"numerical\" value=\"1\">Print hop"), std::string::npos);
}

TEST_F(HTMLTools, HostileHostsRunNothingAndAreEchoedEscaped)
{
  struct TCase
  {
    std::string Query;  // as sent
    std::string Echoed; // in the form's value
    bool Unresolved;
  };
  // Hosts that look like options, hold shell characters or contain blanks and line breaks. They
  // arrive percent-decoded, so "host%3Breboot" reaches the tool as "host;reboot" and is echoed
  // that way, while quotes come back as entities and cannot end the value attribute.
  const std::vector<TCase> Cases = {
      {"", "", false},
      {"-f", "-f", false},
      {"--help", "--help", false},
      {"a%20b", "a b", false},
      {"host%3Breboot", "host;reboot", false},
      {"%24(reboot)", "$(reboot)", false},
      {"`reboot`", "`reboot`", false},
      {"%22onmouseover%3D%22alert(1)", "&quot;onmouseover=&quot;alert(1)", false},
      // The web server takes a value with markup out before any tool sees it.
      {"%22%3E%3Cscript%3Ealert(1)%3C%2Fscript%3E", "", false},
      {"a%0Ab", "a\nb", false},
      {"unknown.example", "unknown.example", true},
  };
  for (const char* Tool : {"ping", "traceroute"})
    for (const TCase& Case : Cases)
    {
      SCOPED_TRACE(std::string(Tool) + " " + Case.Query);
      std::string Page;
      ASSERT_TRUE(RunHTML(Tool, "sourceobject=LANSETTINGS&host=" + Case.Query, Page));
      EXPECT_NE(Page.find("name=\"host\" value=\"" + Case.Echoed + "\" size=40>"), std::string::npos) << Page;
      EXPECT_EQ(Page.find("<script"), std::string::npos);
      EXPECT_EQ(Page.find("<pre>"), std::string::npos);
      // Two kinds of refusal: a malformed host gives the form without any result section, while a
      // well-formed name that does not resolve gets a section with an error. Neither has a pre
      // block, since no program runs.
      EXPECT_EQ(Page.find("<h2>Result</h2>") != std::string::npos, Case.Unresolved);
      if (Case.Unresolved)
      {
        EXPECT_NE(Page.find("<h2>Result</h2>\r\n<p>Unable to resolve hostname unknown.example</p>\r\n"),
                  std::string::npos)
            << Page;
      }
    }
  // Echoed session and object paths are escaped as well.
  std::string Page;
  ASSERT_TRUE(RunHTML("ping", "sessionid=%22%20onclick%3D%22x&sourceobject=LANSETTINGS", Page));
  EXPECT_NE(Page.find("name=\"sessionid\" value=\"&quot; onclick=&quot;x\">"), std::string::npos) << Page;
  // Covers all requests of this test: 11 hosts for each of the two tools, and the one with the
  // hostile session.
  EXPECT_TRUE(Runner.TerminalCommands().empty());
}

TEST_F(HTMLTools, ProgramLinesStreamEscapedAndStopWhenTheBrowserGoes)
{
  TStandInRunner Programs;
  std::string Page;
  ASSERT_TRUE(RunHTML("ping", "sourceobject=LANSETTINGS&host=10.0.0.1", Page));
  EXPECT_NE(Page.find("<pre>\r\nfirst line\r\n&lt;b&gt;&amp;&quot;second&quot;&lt;/b&gt;\r\n</pre>\r\n"),
            std::string::npos)
      << Page;

  // A browser that stops taking lines ends the program at the next line.
  Programs.StandIn = {"seq", "1", "100000000"};
  // RunHTML cannot be used here, because the limit has to be set between building the request and
  // running the tool.
  THTMLToolRegistry Registry(Environment);
  TBrowserRequest Request("sessionid=S1&sourceobject=LANSETTINGS&host=10.0.0.1");
  Request.Stream.FailAfter(3000);
  ASSERT_TRUE(Registry.RunTool("ping", "alice", Request.Connection, Page));
  const std::string Body = Request.Body();
  // The stream may still take a short piece after refusing a longer one, so a missing end tag
  // shows that the tool gave up instead of going on to close the page.
  EXPECT_EQ(Body.find("</pre>"), std::string::npos);
  EXPECT_LT(Request.Stream.Output().size(), 3000u);
  // One program for each of the two requests: the second page did get as far as starting its own.
  EXPECT_EQ(Programs.Started().size(), 2u);
}

TEST_F(HTMLTools, TooManyProgramsAreRefused)
{
  // Starts at the limit, as if that many programs were already running, so the next one has to be
  // refused.
  std::atomic<int32_t> Running{THTMLConfigTool::MaxRunningPrograms};
  Environment.RunningPrograms = &Running;
  TBrowserRequest Request("sessionid=S1&sourceobject=LANSETTINGS&host=10.0.0.1");
  TConfigPingTool Tool(Environment, Request.Connection, "alice");
  // Empty because the page was streamed; the refusal stands where the program's lines would have
  // been.
  EXPECT_EQ(Tool.HandleRequest(), "");
  EXPECT_NE(Request.Body().find("<pre>\r\nToo many tools running\r\n</pre>"), std::string::npos);
  // A refused request must leave the shared count as it found it. One that stayed counted would
  // use up a place for good, and one taken off too often would let too many programs run.
  EXPECT_EQ(Running.load(), THTMLConfigTool::MaxRunningPrograms);
  EXPECT_TRUE(Runner.TerminalCommands().empty());
}

// Replaces the kernel's ARP table with a file of known rows for the length of a test. TablePath
// belongs to the class and not to an object, so the destructor has to put the real path back for
// later tests in the process.
class HTMLPortTables : public HTMLTools
{
protected:
  HTMLPortTables()
  {
    // The stream closes at the end of the constructor, so the rows are on disk before a test reads
    // them. The eth0.5 row must not show up for the LAN port on eth0, which a comparison by prefix
    // would get wrong. The last row has single blanks and markup in place of an address, to check
    // splitting and escaping.
    std::ofstream File(Table);
    File << "IP address       HW type     Flags       HW address            Mask     Device\n"
            "10.68.0.2        0x1         0x2         02:00:00:00:00:02     *        eth0\n"
            "10.69.5.9        0x1         0x2         02:00:00:00:05:09     *        eth0.5\n"
            "198.51.100.100   0x1         0x2         02:00:00:00:01:01     *        eth1\n"
            "10.68.0.3 0x1 0x2 <script> * eth0\n";
    TAJAXConfigARPTool::TablePath = Table;
  }
  ~HTMLPortTables() override
  {
    std::remove(Table.c_str());
    TAJAXConfigARPTool::TablePath = "/proc/net/arp";
  }
  std::string Table = ::testing::TempDir() + "htmlarptable_test";
};

TEST_F(HTMLPortTables, ARPTableOfEachPort)
{
  const std::vector<std::pair<std::string, std::string>> Cases = {
      {"LANSETTINGS", "<h1>ARP table for LAN Interface</h1>\r\n<h2>Settings</h2>\r\n<form action=\"/exec\" "
                      "method=get><input "
                      "type=\"hidden\" name=\"tool\" value=\"arptable\">"},
      {"LANSETTINGS", "<input type=submit value=\"Refresh\">&nbsp;"},
      {"LANSETTINGS", "<h2>Result</h2>\r\n<pre>\r\n10.68.0.2       02:00:00:00:00:02\r\n10.68.0.3       "
                      "&lt;script&gt;\r\n</pre>\r\n</body>"},
      {"LANSETTINGS.ALIASES.office", "<h1>ARP table for LAN alias office</h1>"},
      {"WAN", "<pre>\r\n198.51.100.100  02:00:00:00:01:01\r\n</pre>"},
      {"OTHER", "<h2>Result</h2>\r\n<p>Unsupported Interface type.</p>\r\n</body>"},
  };
  for (const auto& [Path, Piece] : Cases)
  {
    SCOPED_TRACE(Path);
    std::string Page;
    ASSERT_TRUE(RunHTML("arptable", "sourceobject=" + Path, Page));
    EXPECT_NE(Page.find("<title>Ethernet ARP table</title>"), std::string::npos);
    EXPECT_NE(Page.find(Piece), std::string::npos) << Page;
  }
}

TEST_F(HTMLPortTables, InterfaceInfoRunsIfconfigAndEthtoolOnThePortOnly)
{
  TStandInRunner Programs;
  // Both programs print these same lines, so each also gets the other's kind. For ifconfig the
  // first word goes, which turns "Settings for eth0:" into "for eth0:". For ethtool that line is
  // dropped and the others lose one character, so the tab goes from the speed line, but "eth0:
  // flags" becomes "th0: flags".
  Programs.StandIn = {"printf", "%s\\n", "eth0: flags=4163<UP>", "Settings for eth0:", "\tSpeed: 1000Mb/s"};
  std::string Page;
  ASSERT_TRUE(RunHTML("interfaceinfo", "sourceobject=LANSETTINGS", Page));
  EXPECT_NE(Page.find("<title>Ethernet Interface info</title>"), std::string::npos);
  EXPECT_NE(Page.find("<h1>Ethernet Info for LAN Interface</h1>"), std::string::npos) << Page;
  // ifconfig's lines lose the name column, ethtool's their tab and the
  // port's name line.
  EXPECT_NE(Page.find("<pre>\r\nflags=4163&lt;UP&gt;\r\nfor eth0:\r\nSpeed: 1000Mb/s\r\n\r\n"
                      "th0: flags=4163&lt;UP&gt;\r\nSpeed: 1000Mb/s\r\n</pre>"),
            std::string::npos)
      << Page;
  EXPECT_EQ(Programs.Started(), (std::vector<std::string>{"ifconfig|eth0", "ethtool|eth0"}));
  // The hub's WAN port is down until it is started.
  ASSERT_TRUE(RunHTML("interfaceinfo", "sourceobject=WAN", Page));
  EXPECT_NE(Page.find("<h1>Ethernet Info for WAN Interface</h1>"), std::string::npos);
  EXPECT_NE(Page.find("<pre>\r\nInterface is down\r\n</pre>"), std::string::npos) << Page;
  ASSERT_TRUE(RunHTML("interfaceinfo", "sourceobject=OTHER", Page));
  EXPECT_NE(Page.find("<h2>Result</h2>\r\n<p>Unsupported Interface type.</p>\r\n</body>"), std::string::npos);
  // Still the two from the LAN port: neither the port that is down nor the unsupported object
  // started a program.
  EXPECT_EQ(Programs.Started().size(), 2u);
}

// The end of a window's history, after which every line comes live (the
// scroll function sent before the history holds "scrollTop=" too).
constexpr const char* HistoryEnd = "clientHeight;</script>";

// The process's log for the test's length, and a log watcher window on it
// in a thread of its own.
class HTMLLogWatcher : public HTMLTools
{
protected:
  // One open log window. HandleRequest does not return while the window stays open, so it runs in
  // Thread; Page belongs to that thread until it is joined, whereas the body can be read at any
  // time through Shows.
  struct TWindow
  {
    TWindow(HTMLLogWatcher& Test, size_t Capacity = TLogTailReader::DefaultBound)
        : Request("sessionid=S1&sourceobject=LOGGING"),
          Tool(Test.Environment, Request.Connection, "alice", Capacity)
    {
      // Started in the constructor's body, when the members it uses have been built.
      Thread = std::thread([this] { Page = Tool.HandleRequest(); });
    }
    // Closing comes first, because the tool may otherwise wait on the open stream and the join
    // with it. Joining a thread that is no longer joinable throws, so a test that joins earlier
    // has to put a new thread in its place.
    ~TWindow()
    {
      Request.Stream.Close();
      Thread.join();
    }
    bool Shows(const std::string& Text) const { return Request.Body().find(Text) != std::string::npos; }

    TBrowserRequest Request;
    TConfigLogwatcherTool Tool;
    std::string Page;
    std::thread Thread;
  };

  HTMLLogWatcher()
  {
    Environment.Logging = &Logging;
    Environment.LogWindowFeed = &Feed;
  }

  // Windows are locals of the test bodies, so their threads are joined before the log and the feed
  // are destroyed.
  TLogging Logging;
  TLogWindowFeed Feed;
};

TEST_F(HTMLLogWatcher, HistoryThenLiveLinesEscapedInEveryWindow)
{
  Log(lsWarning, "history <line> & \"quote\"");
  // Makes sure that the line is part of the history before a window opens; otherwise it could
  // arrive as a live line.
  ASSERT_TRUE(Logging.Flush(10000));
  TWindow First(*this);
  TWindow Second(*this);
  // Both windows have to be past their history before the next line is logged, or that line could
  // be shown without the live form and its scroll script.
  ASSERT_TRUE(WaitFor([&] { return First.Shows(HistoryEnd); }));
  ASSERT_TRUE(WaitFor([&] { return Second.Shows(HistoryEnd); }));
  Log(lsWarning, "live <script>alert(1)</script>");
  for (TWindow* Window : {&First, &Second})
  {
    ASSERT_TRUE(WaitFor([&] { return Window->Shows("live &lt;script&gt;alert(1)&lt;/script&gt;"); }));
    const std::string Body = Window->Request.Body();
    EXPECT_NE(Body.find("<title>Logwatcher</title>"), std::string::npos);
    EXPECT_NE(Body.find("function doscroll() {\r\n"), std::string::npos);
    EXPECT_NE(Body.find("<h1>Realtime logfile viewer</h1>\r\n<pre>\r\n"), std::string::npos);
    EXPECT_NE(Body.find("history &lt;line&gt; &amp; &quot;quote&quot;\r\n"), std::string::npos) << Body;
    EXPECT_NE(Body.find("alert(1)&lt;/script&gt;<script type=\"text/javascript\">doscroll();</script>\r\n"),
              std::string::npos);
    // The page's own scripts carry a type attribute, so a bare tag could only come from a log line
    // that was not escaped.
    EXPECT_EQ(Body.find("<script>"), std::string::npos);
    // The history's line is not shown a second time.
    EXPECT_EQ(Body.find("history &lt;line&gt;"), Body.rfind("history &lt;line&gt;"));
    // The windows are still open, so the end of the page has not been sent.
    EXPECT_EQ(Body.find("</body>"), std::string::npos);
  }
}

TEST_F(HTMLLogWatcher, AClosedWindowEndsTheToolAndLeavesTheTail)
{
  // Held by pointer so that the window can be destroyed in the middle of the test and the log
  // checked afterwards.
  auto Window = std::make_unique<TWindow>(*this);
  ASSERT_TRUE(WaitFor([&] { return Window->Shows("<pre>"); }));
  // Without any new line the closed window is still seen.
  Window->Request.Stream.Close();
  // Returns only if the tool noticed the close by itself; nothing has been logged since to wake
  // it.
  Window->Thread.join();
  // Gives the destructor a thread that it can join again.
  Window->Thread = std::thread([] {});
  EXPECT_EQ(Window->Page, "");
  Window.reset();
  // The window left the log's tail: a new line reaches nobody's freed tool.
  EXPECT_FALSE(Logging.Tail().HasReaders());
  Log(lsWarning, "after the window");
  EXPECT_TRUE(Logging.Flush(10000));
}

TEST_F(HTMLLogWatcher, TheDaemonsStopEndsAnOpenWindow)
{
  // A web connection thread that is told to stop while its window is open.
  class TConnectionThread : public TVThread
  {
  public:
    explicit TConnectionThread(TConfigLogwatcherTool& Tool) : TVThread("TConnectionThread"), FTool(Tool) {}
    // Stops and joins here, before Ended and FTool go, and also when an assertion leaves the test
    // early. Thread is declared after Tool and Request, so it is destroyed before them.
    ~TConnectionThread() override
    {
      Terminate();
      WaitFor();
    }
    std::atomic<bool> Ended{false};

  protected:
    void Execute() override
    {
      FTool.HandleRequest();
      Ended = true;
    }

  private:
    TConfigLogwatcherTool& FTool;
  };
  TBrowserRequest Request("sessionid=S1&sourceobject=LOGGING");
  TConfigLogwatcherTool Tool(Environment, Request.Connection, "alice");
  TConnectionThread Thread(Tool);
  ASSERT_TRUE(Thread.Start());
  ASSERT_TRUE(WaitFor([&] { return Request.Body().find("<pre>") != std::string::npos; }));
  EXPECT_FALSE(Thread.Ended);
  // The browser's stream stays open and nothing is logged, so the end can come from the stop
  // request alone.
  Thread.Terminate();
  EXPECT_TRUE(WaitFor([&] { return Thread.Ended.load(); }));
}

TEST_F(HTMLLogWatcher, AStalledBrowserStaysBoundedAndNeverDelaysTheLog)
{
  // A queue of 50 lines, so that the flood of 500 below overflows it.
  TWindow Window(*this, 50);
  ASSERT_TRUE(WaitFor([&] { return Window.Shows(HistoryEnd); }));
  Window.Request.Stream.Stall(true);
  Log(lsWarning, "first of many");
  // The window's thread now waits in a send that does not finish.
  ASSERT_TRUE(Logging.Flush(10000));
  for (int I = 0; I < 500; ++I)
    Log(lsWarning, "stalled line " + std::to_string(I));
  // The log went on: every line is kept although the browser took none.
  ASSERT_TRUE(Logging.Flush(10000));
  std::vector<TLogEntry> History;
  Logging.CopyHistorySince(History, 0);
  ASSERT_FALSE(History.empty());
  EXPECT_EQ(History.back().Message(), "stalled line 499");
  Window.Request.Stream.Stall(false);
  // Once it can send again, the window reports the loss and ends the tool on its own, so the join
  // below needs no Close.
  ASSERT_TRUE(WaitFor([&] { return Window.Shows("log lines dropped"); }));
  Window.Thread.join();
  Window.Thread = std::thread([] {});
  const std::string Body = Window.Request.Body();
  EXPECT_NE(Body.find("stalled line 0<"), std::string::npos);
  EXPECT_EQ(Body.find("stalled line 499<"), std::string::npos);
  // Every line of the flood is either shown or counted as dropped, and the
  // window kept at most the batch it was sending when it stalled and one
  // full queue (how many it took before it stalled depends on when its
  // thread woke).
  size_t Shown = 0;
  for (size_t At = Body.find("stalled line "); At != std::string::npos;
       At = Body.find("stalled line ", At + 1))
    ++Shown;
  const size_t Marker = Body.find("--- ");
  // Needed before the arithmetic below: npos + 4 would wrap round to 3 and a number would be read
  // from the wrong place.
  ASSERT_NE(Marker, std::string::npos) << Body.substr(Body.size() - 300);
  // Skips the four characters of "--- "; stoul then stops at the blank after the digits, so "---
  // 420 log lines dropped" gives 420, which would go with 80 lines shown.
  const size_t Dropped = std::stoul(Body.substr(Marker + 4));
  EXPECT_EQ(Shown + Dropped, 500u) << Body.substr(Body.size() - 300);
  EXPECT_LE(Shown, 2 * 50u);
  EXPECT_NE(Body.find(" log lines dropped: this window did not keep up with the log and is closed. ---"),
            std::string::npos);
}

TEST_F(HTMLLogWatcher, TooManyWindowsAreRefused)
{
  // Preset to the limit. Unlike the refused ping, this refusal is returned as a page and not
  // streamed, and the count has to come back unchanged.
  std::atomic<int32_t> Open{TConfigLogwatcherTool::MaxOpenWatchers};
  Environment.OpenLogWatchers = &Open;
  TBrowserRequest Request("sessionid=S1&sourceobject=LOGGING");
  TConfigLogwatcherTool Tool(Environment, Request.Connection, "alice");
  EXPECT_EQ(Tool.HandleRequest(), THTMLConfigTool::FormatError("Too many log watchers open"));
  EXPECT_EQ(Open.load(), TConfigLogwatcherTool::MaxOpenWatchers);
}

} // namespace
} // namespace corvalin
