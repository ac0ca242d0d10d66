// The plain HTML download test window: the form's choices and echoes, the
// refusals, and real downloads from the scripted server on loopback (lines
// on the page, or the file relayed byte-exact, or an error page). The
// connectivity diagnostics window: its form, rights and escaping, and the
// shared series on scripted downloads and a recorded traceroute.
#include "webui/htmldownloadtool.h"

#include "webui/htmldiagnosticstool.h"

#include "foundation/httpscertvalidator.h"
#include "tests/foundation/httptestservers.h"
#include "tests/webui/porttoolsfixture.h"
#include "webui/htmltoolregistry.h"

#include <gtest/gtest.h>

#include <string>

namespace corvalin
{
namespace
{

// Sets up the download window for two objects, WAN and OTHER, and runs it as alice. The
// diagnostics and server fixtures below build on it and share its environment.
class HTMLDownloadTool : public test::TPortToolsFixture
{
protected:
  HTMLDownloadTool()
  {
    WAN.HTMLTools().AddTool("downloadtest", "Download", "", true, false);
    F.Configuration.Objects["OTHER"]->HTMLTools().AddTool("downloadtest", "Download", "", true, false);
    Environment.Configurator = &F.Configuration;
    // The function reads TestServer at each call, so a test can clear the name after the fixture
    // is built and see how the window behaves without a server.
    Environment.TestDownloadServer = [this] { return TestServer; };
  }

  // The window's page (the returned one, or the one it wrote).
  std::string Page(const std::string& Query)
  {
    // Asks through the registry, so that offering and rights are checked as in a real request. An
    // empty returned page means that the window wrote its own, and then the HTTP head is cut off.
    THTMLToolRegistry Registry(Environment);
    test::TWidgetRequest Request("sessionid=S1&" + Query);
    std::string Page;
    EXPECT_TRUE(Registry.RunTool("downloadtest", "alice", Request.Connection, Page));
    if (Page.empty())
    {
      const std::string All = Request.Stream.Output();
      Page = All.substr(All.find("\r\n\r\n") + 4);
    }
    return Page;
  }

  THTMLToolEnvironment Environment;
  std::string TestServer = "files.example.test";
};

// With download=1 the tool would normally send a file. Neither query gives a URL to fetch, so the
// answer must be the form, without an error and without a result section.
TEST_F(HTMLDownloadTool, AHubChoiceNamesNoSourceAndShowsTheForm)
{
  for (const std::string Query :
       {"sourceobject=WAN&download=1&method=hub", "sourceobject=WAN&download=1&method=url"})
  {
    const std::string Body = Page(Query);
    EXPECT_EQ(Body.find("Invalid URL"), std::string::npos) << Query << "\n" << Body;
    EXPECT_NE(Body.find("<h1>Download test through "), std::string::npos) << Body;
    EXPECT_EQ(Body.find("<h2>Result</h2>"), std::string::npos) << Body;
  }
}

TEST_F(HTMLDownloadTool, TheFormEchoesTheChoiceEscapedAndStartsNothingAlone)
{
  // Result tells whether a download was attempted: it needs the download parameter, so the echo
  // rows only show their choices. An unknown method selects the URL choice, and a size that is not
  // offered, such as 5, falls back to 10. The quote and the ampersand in the URL must come back
  // escaped, or they would end the attribute. OTHER offers the tool but gives no result even with
  // download=0.
  const struct
  {
    std::string Query;
    std::vector<std::string> Pieces;
    bool Result;
  } Cases[] = {
      {"sourceobject=WAN",
       {"<title>Download test tool</title>", "function doscroll() {", "<h1>Download test through ",
        "<input type=radio name=\"method\" value=\"cdn\" checked>Download from Corvalin content delivery "
        "network<br><br>",
        "<option value=\"10\" selected>10 MByte</option>",
        "<input type=radio name=\"method\" value=\"url\">Download from HTTP/HTTPS URL<br><br>",
        "URL: <input type=text name=\"url\" value=\"\" size=40>",
        "Received data: <input type=radio name=\"download\" value=\"0\" checked>Measure and discard "
        "<input type=radio name=\"download\" value=\"1\">Local download (send to this browser)<br>",
        "<input type=submit value=\"OK\">"},
       false},
      {"sourceobject=WAN&method=other&cdnsize=1000&url=a%22b%27%26c",
       {"<option value=\"1000\" selected>1 GByte</option>",
        "<input type=radio name=\"method\" value=\"url\" checked>", "value=\"a&quot;b'&amp;c\" size=40>"},
       false},
      {"sourceobject=WAN&cdnsize=5", {"<option value=\"10\" selected>10 MByte</option>"}, false},
      {"sourceobject=WAN&download=0&method=url&url=ftp://x.example/f",
       {"<h2>Result</h2>", "<pre>\r\nError while trying to download: Invalid URL\r\n</pre>"},
       true},
      {"sourceobject=WAN&download=0&method=url&url=user%40x.example",
       {"Error while trying to download: Invalid URL"},
       true},
      {"sourceobject=OTHER&download=0&method=url&url=x.example", {"}\r\n</script>\r\n</body>"}, false},
  };
  for (const auto& Case : Cases)
  {
    SCOPED_TRACE(Case.Query);
    const std::string Body = Page(Case.Query);
    for (const std::string& Piece : Case.Pieces)
      EXPECT_NE(Body.find(Piece), std::string::npos) << Piece << "\n" << Body;
    // Compares presence with the expected flag, so a missing result and an unwanted one both fail.
    EXPECT_EQ(Body.find("<h2>Result</h2>") != std::string::npos, Case.Result) << Body;
    EXPECT_TRUE(Body.ends_with("</body>\r\n</html>\r\n"));
  }
  // Without a server name the form explains why, and a started test reports the same problem
  // instead of trying an incomplete URL.
  TestServer.clear();
  EXPECT_NE(Page("sourceobject=WAN").find(NoTestDownloadServerText), std::string::npos);
  EXPECT_NE(
      Page("sourceobject=WAN&download=0").find("Error while trying to download: No test download server"),
      std::string::npos);
  // A local download has no page open to write on, so the error is returned as a complete error
  // page; with download=0 the same error is a line in the result.
  EXPECT_EQ(Page("sourceobject=WAN&download=1&method=url&url=ftp://x/"),
            THTMLConfigTool::FormatError("Error while trying to download: Invalid URL"));
}

// A browser that keeps its window open: after the request nothing more
// comes, but the connection stays.
class TOpenBrowserStream : public TStringByteStream
{
public:
  using TStringByteStream::TStringByteStream;
  // The plain stream reports a negative value once the scripted request is used up, which the tool
  // takes as a closed browser. Turning it into 0 means "nothing received yet", so a long
  // measurement goes on.
  int32_t Receive(void* Buffer, int32_t Length, int32_t TimeoutMs) override
  {
    const int32_t Got = TStringByteStream::Receive(Buffer, Length, TimeoutMs);
    return Got < 0 ? 0 : Got;
  }
};
using TOpenBrowserRequest = test::TBasicWidgetRequest<TOpenBrowserStream>;

// Calls the download tool directly, without the registry, so tests can pass it a loopback URL and
// look at the exact bytes it writes.
class HTMLDownloadServerTest : public HTMLDownloadTool
{
protected:
  // Makes the test certificate authority trusted before each test, so that servers with
  // certificates signed by it are accepted.
  void SetUp() override { AddHTTPSTrustedCertificates(test::THTTPTestCertificates::Get().Pem("ca")); }

  // The lines measuring URL write, unbound.
  std::string Measure(const std::string& URL)
  {
    // The header has to be written first, since MeasureOnPage adds its lines to an open page. Uses
    // the stream that stays open, or the measurement would stop early.
    TOpenBrowserRequest Request("sessionid=S1&sourceobject=WAN");
    TConfigDownloadTool Tool(Environment, Request.Connection, "alice");
    Tool.WritePageHeader("Download test tool");
    Tool.MeasureOnPage(URL, "dummy");
    const std::string All = Request.Stream.Output();
    const size_t Start = All.find("<pre>");
    // Without a "<pre>" the whole output is returned, so a failing check prints what was really
    // sent.
    return Start == std::string::npos ? All : All.substr(Start);
  }
  // The reply of a local download: the page returned, or what went out.
  std::string Relay(const std::string& URL, std::string& Page)
  {
    // Hands back two things: the bytes sent, as the result, and the error page, through Page. A
    // successful relay leaves Page empty; a failed one must leave the bytes empty.
    test::TWidgetRequest Request("sessionid=S1&sourceobject=WAN");
    TConfigDownloadTool Tool(Environment, Request.Connection, "alice");
    Page = Tool.RelayDownload(URL, "dummy");
    return Request.Stream.Output();
  }
};

TEST_F(HTMLDownloadServerTest, LinesOfMarksThenTheSummaryEscaped)
{
  test::TScriptedHTTPServer Server;
  const std::string Out = Measure(Server.URL("/data"));
  const std::string Scroll = THTMLConfigTool::ScrollScript;
  // Pins the start of the output byte for byte. Each finished line is followed by the scroll
  // script, which keeps the newest line in view while the page is still loading.
  EXPECT_EQ(Out.rfind("<pre>\r\nConnecting to " + Server.URL("/data") + " ...\r\n" + Scroll + "\r\n" +
                          Scroll + "Status: HTTP/1.1 200 OK\r\n",
                      0),
            0u)
      << Out;
  // The file has 3145728 bytes, which is 12288 rows of 256 and the same size that the relay test
  // rebuilds.
  EXPECT_NE(Out.find("Content-Length: 3145728\r\n" + Scroll), std::string::npos) << Out;
  EXPECT_NE(Out.find("\r\n" + Scroll + "["), std::string::npos) << Out;
  EXPECT_NE(Out.find("Download finished:\r\n" + Scroll), std::string::npos) << Out;
  EXPECT_TRUE(Out.ends_with("</pre>\r\n")) << Out;

  // A window the browser closed ends the measurement after its slot.
  test::TWidgetRequest Closed("sessionid=S1&sourceobject=WAN");
  // This request uses the plain stream, which ends after the request, so the tool notices the
  // closed window and gives up without a summary.
  TConfigDownloadTool Tool(Environment, Closed.Connection, "alice");
  Tool.WritePageHeader("Download test tool");
  Tool.MeasureOnPage(Server.URL("/data"), "dummy");
  EXPECT_EQ(Closed.Stream.Output().find("Download finished:"), std::string::npos);
  EXPECT_TRUE(Tool.IsDisconnected());

  const std::string Missing = Measure(Server.URL("/missing"));
  EXPECT_NE(Missing.find("Remote server reported error: HTTP/1.1 404 Not Found\r\n"), std::string::npos)
      << Missing;
  // An error status ends the run after its message; the body of the 404 page must not be measured
  // as a download.
  EXPECT_EQ(Missing.find("Download finished"), std::string::npos);
}

TEST_F(HTMLDownloadServerTest, TheRelayIsTheFileAloneOrAnErrorPage)
{
  test::TScriptedHTTPServer Server;
  std::string Page;
  const std::string Whole = Relay(Server.URL("/data"), Page);
  EXPECT_EQ(Page, "");
  // Splits head and body at the first blank line. The body is binary and may hold anything, so
  // only the first match counts.
  const size_t HeadEnd = Whole.find("\r\n\r\n");
  ASSERT_NE(HeadEnd, std::string::npos);
  const std::string Head = Whole.substr(0, HeadEnd);
  EXPECT_NE(Head.find("Content-Length: 3145728"), std::string::npos) << Head;
  EXPECT_NE(Head.find("filename=\"data\""), std::string::npos) << Head;
  // Rebuilds the served file: all byte values from 0 to 255, repeated 12288 times. Zero bytes and
  // line breaks are included, so text handling anywhere in the relay would show.
  std::string Pattern;
  for (int I = 0; I < 12288; ++I)
    for (int B = 0; B < 256; ++B)
      Pattern += static_cast<char>(B);
  // Compared as a bool so that a failure prints the body size and not two texts of 3 MB.
  EXPECT_TRUE(Whole.substr(HeadEnd + 4) == Pattern) << Whole.size() - HeadEnd - 4 << " body bytes";

  // When the server names no length, the relay must not invent one; the browser then learns the
  // end from the closing connection.
  const std::string Open = Relay(Server.URL("/nolength"), Page);
  EXPECT_EQ(Open.find("Content-Length"), std::string::npos) << Open;
  EXPECT_EQ(Open.substr(Open.find("\r\n\r\n") + 4), "until the end");

  // One failure comes after connecting, with a 404 status, the other before it, on a port where
  // nothing is expected to listen.
  const struct
  {
    std::string URL;
    std::string Error;
  } Failures[] = {
      {Server.URL("/missing"), "Remote server reported error: HTTP/1.1 404 Not Found"},
      {"http://127.0.0.1:1/x", "Error while trying to download: Unable to connect"},
  };
  for (const auto& Failure : Failures)
  {
    // The relay may send its own head only once the remote answer is known to be good; bytes sent
    // earlier would make it impossible to answer with an error page.
    EXPECT_EQ(Relay(Failure.URL, Page), "") << "nothing before the page";
    EXPECT_EQ(Page, THTMLConfigTool::FormatError(Failure.Error));
  }
}

// The diagnostics window with the downloads scripted (each writes one line
// with a hostile server text and a row of marks) and the traceroute recorded.
class TScriptedDiagnosticsTool : public TConfigConnectivityDiagnosticsTool
{
public:
  using TConfigConnectivityDiagnosticsTool::TConfigConnectivityDiagnosticsTool;
  // Stores the request and then answers with the outcome at the same position: the first call gets
  // Outcomes[0]. Calls beyond the list get a default outcome. Text adds no prefix of its own, so
  // the row of marks supplies it, and the following Line completes that same row.
  TDownloadTestOutcome Fetch(const TDownloadTestRequest& Request, TDownloadDisplay& Display) override
  {
    Requests.push_back(Request);
    Display.Line("CDN Server IP: <edge>");
    Display.Text(Request.Options.LinePrefix + "[OOOO");
    Display.Line("] 1 MBit/s");
    return Requests.size() <= Outcomes.size() ? Outcomes[Requests.size() - 1] : TDownloadTestOutcome{};
  }
  // Feeds the recorded lines to Sink until it returns false, as a real run would be cut short, and
  // records the arguments for checking.
  bool RunProgram(const std::vector<std::string>& Argv, const std::function<bool(const std::string&)>& Sink,
                  int32_t, size_t) override
  {
    Programs.push_back(Argv);
    for (const std::string& Line : TraceLines)
      if (!Sink(Line))
        break;
    return true;
  }

  std::vector<TDownloadTestOutcome> Outcomes;
  std::vector<TDownloadTestRequest> Requests;
  std::vector<std::vector<std::string>> Programs;
  std::vector<std::string> TraceLines;
};

// Builds an outcome whose Measured flag follows the state, so a failed connection never looks like
// a download with a speed of zero. Total is in bytes and Kbits in KBit/s.
TDownloadTestOutcome ScriptedOutcome(THTTPConnectResult State, int64_t Total = 0, int64_t Kbits = 0)
{
  TDownloadTestOutcome Outcome;
  Outcome.State = State;
  Outcome.Measured = State == crConnected;
  Outcome.Result.Total = Total;
  Outcome.Result.AverageKbits = Kbits;
  return Outcome;
}

class HTMLDiagnosticsTool : public HTMLDownloadTool
{
protected:
  HTMLDiagnosticsTool()
  {
    WAN.HTMLTools().AddTool("connectivitydiagnostics", "Diagnostics", "", true, false);
    F.Configuration.Objects["OTHER"]->HTMLTools().AddTool("connectivitydiagnostics", "Diagnostics", "", true,
                                                          false);
  }
  // The page of the registry's window for User.
  std::string Window(const std::string& Query, const std::string& User = "alice", bool* Found = nullptr)
  {
    // Unlike Page, this leaves the HTTP head in place when the window wrote its own answer, so
    // checks here search for pieces and do not compare the start.
    THTMLToolRegistry Registry(Environment);
    test::TWidgetRequest Request("sessionid=S1&" + Query);
    std::string Page;
    const bool Offered = Registry.RunTool("connectivitydiagnostics", User, Request.Connection, Page);
    if (Found)
      *Found = Offered;
    return Page.empty() ? Request.Stream.Output() : Page;
  }
  // The page of the scripted window on a browser that keeps it open.
  std::string Scripted(TScriptedDiagnosticsTool*& Tool, const std::string& Query)
  {
    // Request and tool are kept in members because the tool works on the request's connection
    // after this method returns. Nothing has run yet at this point: the test first fills Outcomes
    // and TraceLines, then calls HandleRequest and reads Written.
    FRequest = std::make_unique<TOpenBrowserRequest>("sessionid=S1&" + Query);
    FTool = std::make_unique<TScriptedDiagnosticsTool>(Environment, FRequest->Connection, "alice");
    Tool = FTool.get();
    return FRequest->Stream.Output();
  }
  std::string Written() const { return FRequest->Stream.Output(); }

private:
  std::unique_ptr<TOpenBrowserRequest> FRequest;
  // Declared after FRequest and therefore destroyed before it, so the tool never outlives its
  // connection.
  std::unique_ptr<TScriptedDiagnosticsTool> FTool;
};

TEST_F(HTMLDiagnosticsTool, TheFormEchoesEscapedAndOnlyReadersOfOfferingObjectsGetIt)
{
  // Found separates two kinds of refusal. For mallory and for the unknown object the registry does
  // run and gives an error text, so it is true; NOTOOLS does not offer the window, so it is false
  // and no page is expected.
  const struct
  {
    std::string Query;
    std::string User;
    std::vector<std::string> Pieces;
    bool Found;
  } Cases[] = {
      {"sourceobject=WAN",
       "alice",
       {"<title>Connectivity Diagnostics tool</title>", "function doscroll() {",
        "<h1>Connectivity Diagnostics tool</h1>", "<input type=\"hidden\" name=\"start\" value=\"1\">",
        "<input type=radio name=\"method\" value=\"cdn\" checked>Use Corvalin content delivery network",
        "<input type=radio name=\"method\" value=\"url\">Download from custom HTTP/HTTPS URL",
        "<input type=\"hidden\" name=\"tool\" value=\"connectivitydiagnostics\">",
        "<input type=submit value=\"OK\">", "</body>\r\n</html>\r\n"},
       true},
      {"sourceobject=WAN&method=url&url=a%22%20onmouseover%3D%22b%26c",
       "alice",
       {"value=\"url\" checked>", "value=\"a&quot; onmouseover=&quot;b&amp;c\" size=40>"},
       true},
      {"sourceobject=WAN&method=url&url=a%22%20onmouseover%3D%22b&start=1",
       "alice",
       {"<h2>Result</h2>", "<pre>\r\n", "Error while trying to download: Invalid URL\r\n", "</pre>\r\n"},
       true},
      {"sourceobject=WAN", "mallory", {"No permission to access this object"}, true},
      {"sourceobject=NOSUCH", "alice", {"Illegal source object"}, true},
      {"sourceobject=NOTOOLS", "alice", {}, false},
  };
  for (const auto& Case : Cases)
  {
    SCOPED_TRACE(Case.Query + " " + Case.User);
    bool Found = false;
    const std::string Body = Window(Case.Query, Case.User, &Found);
    EXPECT_EQ(Found, Case.Found);
    for (const std::string& Piece : Case.Pieces)
      EXPECT_NE(Body.find(Piece), std::string::npos) << Piece << "\n" << Body;
    EXPECT_EQ(Body.find("<script>"), std::string::npos) << Body;
  }
  // With no server name, the notice appears as a paragraph at the form and once more as the first
  // line of the started test.
  TestServer.clear();
  const std::string Body = Window("sourceobject=WAN&start=1");
  EXPECT_NE(Body.find("<p>" + std::string(NoTestDownloadServerText)), std::string::npos) << Body;
  EXPECT_NE(Body.find("<pre>\r\n" + std::string(ScrollToEndScript) + NoTestDownloadServerText),
            std::string::npos)
      << Body;
}

TEST_F(HTMLDiagnosticsTool, TheSeriesRunsBothSidesAndTracesOnlyACheckedAddress)
{
  TScriptedDiagnosticsTool* Tool = nullptr;
  Scripted(Tool, "sourceobject=WAN&start=1");
  // The last outcome combines lost rows with a good peer address and a hostile edge address, so
  // the series has a reason to trace and must choose which address to use.
  TDownloadTestOutcome Lossy = ScriptedOutcome(crConnected, 30000000, 8000);
  Lossy.Result.LossyRows = 6;
  // This value comes from a server header. It must reach neither the page nor the traceroute
  // command, which is why "pwned" is searched for and the program arguments are compared.
  Lossy.EdgeIP = "1.2.3.4;touch pwned";
  Lossy.PeerAddress = "192.0.2.7";
  // The LAN side fails to bind and ends after one request. The WAN side gets its first download
  // and then the lossy long one, which makes three requests in all.
  Tool->Outcomes = {ScriptedOutcome(crBindFailed), ScriptedOutcome(crConnected, 1053576, 30000), Lossy};
  Tool->TraceLines = {" 1  <gw> 0.5 ms", " 2  192.0.2.7 1.0 ms"};
  // The window writes its page while the series runs, so nothing is left to return.
  EXPECT_EQ(Tool->HandleRequest(), "");
  const std::string Out = Written();
  const std::string S = std::string(THTMLConfigTool::ScrollScript);
  // Gives the exact order of lines for the LAN side. The server's "<edge>" arrives escaped, and
  // the marks and the speed join into one row, because no line break is written between them.
  const std::string Expected =
      "<pre>\r\n" + std::string(ScrollToEndScript) + "Testing LAN interface performance...\r\n" + S +
      "| LAN: Trying to download 1MB from CDN...\r\n" + S + "  | CDN Server IP: &lt;edge&gt;\r\n" + S +
      "  | [OOOO] 1 MBit/s\r\n" + S +
      "| [ERROR] Error while trying to download: Unable to bind to IP/interface\r\n" + S +
      "Testing WAN interface performance...\r\n" + S;
  EXPECT_NE(Out.find(Expected), std::string::npos) << Out;
  for (const std::string& Line : std::vector<std::string>{
           "| WAN trying a 30 seconds download with maximum speed from CDN...\r\n",
           "| We are seeing packet loss or drop-outs.\r\n",
           "| Trying to do a traceroute to the download server 192.0.2.7...\r\n",
           "  |  1  &lt;gw&gt; 0.5 ms\r\n", "End of test.\r\n" + S + "</pre>\r\n</body>"})
    EXPECT_NE(Out.find(Line), std::string::npos) << Line << "\n" << Out;
  EXPECT_EQ(Out.find("pwned"), std::string::npos) << "the server's header is never shown unchecked";
  ASSERT_EQ(Tool->Requests.size(), 3u);
  // The first download is limited by size: 1053576 bytes, which is 1 MiB plus 5000. It is bound to
  // the LAN interface tun0, while the third request uses the WAN's eth1.
  EXPECT_EQ(Tool->Requests[0].URL, "http://files.example.test/testfile1mb.bin");
  EXPECT_EQ(Tool->Requests[0].Bind, "tun0");
  EXPECT_EQ(Tool->Requests[0].Options.SizeLimit, 1053576);
  // At 30000 KBit/s, 30 seconds need about 112.5 million bytes, so the file must be large enough
  // not to end before the time limit. That is why this request has a time limit and a size limit
  // of 0.
  EXPECT_EQ(Tool->Requests[2].URL, "http://files.example.test/testfile1000mb.bin") << "sized by 30000 KBit/s";
  EXPECT_EQ(Tool->Requests[2].Bind, "eth1");
  EXPECT_EQ(Tool->Requests[2].Options.TimeLimitMs, 30000);
  EXPECT_EQ(Tool->Requests[2].Options.SizeLimit, 0);
  // The arguments are separate strings, and "--" ends the options, so the address cannot be read
  // as one. The trace leaves through eth1, the interface that the lossy download used.
  EXPECT_EQ(Tool->Programs,
            (std::vector<std::vector<std::string>>{{"traceroute", "-i", "eth1", "-I", "--", "192.0.2.7"}}));
}

TEST_F(HTMLDiagnosticsTool, AStuckFirstDownloadEndsTheSideAndACustomURLIsUsedAsGiven)
{
  TScriptedDiagnosticsTool* Tool = nullptr;
  Scripted(Tool, "sourceobject=WAN&start=1&method=url&url=mirror.example/big.bin");
  // The LAN download delivers 1000 bytes, too few for the 1 MB test, so that side stops there. On
  // the WAN side 1048576 bytes are enough to go on, and the long download has no lossy rows.
  Tool->Outcomes = {ScriptedOutcome(crConnected, 1000, 10), ScriptedOutcome(crConnected, 1048576, 10),
                    ScriptedOutcome(crConnected, 4000000, 10)};
  Tool->HandleRequest();
  const std::string Out = Written();
  EXPECT_NE(Out.find("| LAN: Trying to download 1MB from http://mirror.example/big.bin...\r\n"),
            std::string::npos)
      << Out;
  EXPECT_NE(Out.find("| [ERROR] We only received 1000 bytes - it looks like the download got stuck."),
            std::string::npos)
      << Out;
  EXPECT_NE(Out.find("| WAN: no packet loss or drop-outs seen.\r\n"), std::string::npos) << Out;
  ASSERT_EQ(Tool->Requests.size(), 3u);
  for (const auto& Request : Tool->Requests)
    EXPECT_EQ(Request.URL, "http://mirror.example/big.bin");
  // Without packet loss there is nothing to trace, so no program is started.
  EXPECT_TRUE(Tool->Programs.empty());
}

} // namespace
} // namespace corvalin
