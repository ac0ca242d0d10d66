// The plain HTML download test window: the form's choices and echoes, the
// refusals, and real downloads from the scripted server on loopback (lines
// on the page, or the file relayed byte-exact, or an error page).
#include "webui/htmldownloadtool.h"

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

class HTMLDownloadTool : public test::TPortToolsFixture
{
protected:
  HTMLDownloadTool()
  {
    WAN.HTMLTools().AddTool("downloadtest", "Download", "", true, false);
    F.Configuration.Objects["OTHER"]->HTMLTools().AddTool("downloadtest", "Download", "", true, false);
    Environment.Configurator = &F.Configuration;
    Environment.TestDownloadServer = [this] { return TestServer; };
  }

  // The window's page (the returned one, or the one it wrote).
  std::string Page(const std::string& Query)
  {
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

TEST_F(HTMLDownloadTool, TheFormEchoesTheChoiceEscapedAndStartsNothingAlone)
{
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
    EXPECT_EQ(Body.find("<h2>Result</h2>") != std::string::npos, Case.Result) << Body;
    EXPECT_TRUE(Body.ends_with("</body>\r\n</html>\r\n"));
  }
  TestServer.clear();
  EXPECT_NE(Page("sourceobject=WAN").find(NoTestDownloadServerText), std::string::npos);
  EXPECT_NE(
      Page("sourceobject=WAN&download=0").find("Error while trying to download: No test download server"),
      std::string::npos);
  EXPECT_EQ(Page("sourceobject=WAN&download=1&method=url&url=ftp://x/"),
            THTMLConfigTool::FormatError("Error while trying to download: Invalid URL"));
}

// A browser that keeps its window open: after the request nothing more
// comes, but the connection stays.
class TOpenBrowserStream : public TStringByteStream
{
public:
  using TStringByteStream::TStringByteStream;
  int32_t Receive(void* Buffer, int32_t Length, int32_t TimeoutMs) override
  {
    const int32_t Got = TStringByteStream::Receive(Buffer, Length, TimeoutMs);
    return Got < 0 ? 0 : Got;
  }
};
using TOpenBrowserRequest = test::TBasicWidgetRequest<TOpenBrowserStream>;

class HTMLDownloadServerTest : public HTMLDownloadTool
{
protected:
  void SetUp() override { AddHTTPSTrustedCertificates(test::THTTPTestCertificates::Get().Pem("ca")); }

  // The lines measuring URL write, unbound.
  std::string Measure(const std::string& URL)
  {
    TOpenBrowserRequest Request("sessionid=S1&sourceobject=WAN");
    TConfigDownloadTool Tool(Environment, Request.Connection, "alice");
    Tool.WritePageHeader("Download test tool");
    Tool.MeasureOnPage(URL, "dummy");
    const std::string All = Request.Stream.Output();
    const size_t Start = All.find("<pre>");
    return Start == std::string::npos ? All : All.substr(Start);
  }
  // The reply of a local download: the page returned, or what went out.
  std::string Relay(const std::string& URL, std::string& Page)
  {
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
  EXPECT_EQ(Out.rfind("<pre>\r\nConnecting to " + Server.URL("/data") + " ...\r\n" + Scroll + "\r\n" +
                          Scroll + "Status: HTTP/1.1 200 OK\r\n",
                      0),
            0u)
      << Out;
  EXPECT_NE(Out.find("Content-Length: 3145728\r\n" + Scroll), std::string::npos) << Out;
  EXPECT_NE(Out.find("\r\n" + Scroll + "["), std::string::npos) << Out;
  EXPECT_NE(Out.find("Download finished:\r\n" + Scroll), std::string::npos) << Out;
  EXPECT_TRUE(Out.ends_with("</pre>\r\n")) << Out;

  // A window the browser closed ends the measurement after its slot.
  test::TWidgetRequest Closed("sessionid=S1&sourceobject=WAN");
  TConfigDownloadTool Tool(Environment, Closed.Connection, "alice");
  Tool.WritePageHeader("Download test tool");
  Tool.MeasureOnPage(Server.URL("/data"), "dummy");
  EXPECT_EQ(Closed.Stream.Output().find("Download finished:"), std::string::npos);
  EXPECT_TRUE(Tool.IsDisconnected());

  const std::string Missing = Measure(Server.URL("/missing"));
  EXPECT_NE(Missing.find("Remote server reported error: HTTP/1.1 404 Not Found\r\n"), std::string::npos)
      << Missing;
  EXPECT_EQ(Missing.find("Download finished"), std::string::npos);
}

TEST_F(HTMLDownloadServerTest, TheRelayIsTheFileAloneOrAnErrorPage)
{
  test::TScriptedHTTPServer Server;
  std::string Page;
  const std::string Whole = Relay(Server.URL("/data"), Page);
  EXPECT_EQ(Page, "");
  const size_t HeadEnd = Whole.find("\r\n\r\n");
  ASSERT_NE(HeadEnd, std::string::npos);
  const std::string Head = Whole.substr(0, HeadEnd);
  EXPECT_NE(Head.find("Content-Length: 3145728"), std::string::npos) << Head;
  EXPECT_NE(Head.find("filename=\"data\""), std::string::npos) << Head;
  std::string Pattern;
  for (int I = 0; I < 12288; ++I)
    for (int B = 0; B < 256; ++B)
      Pattern += static_cast<char>(B);
  EXPECT_TRUE(Whole.substr(HeadEnd + 4) == Pattern) << Whole.size() - HeadEnd - 4 << " body bytes";

  const std::string Open = Relay(Server.URL("/nolength"), Page);
  EXPECT_EQ(Open.find("Content-Length"), std::string::npos) << Open;
  EXPECT_EQ(Open.substr(Open.find("\r\n\r\n") + 4), "until the end");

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
    EXPECT_EQ(Relay(Failure.URL, Page), "") << "nothing before the page";
    EXPECT_EQ(Page, THTMLConfigTool::FormatError(Failure.Error));
  }
}

} // namespace
} // namespace corvalin
