// The browser's download test and connectivity diagnostics: the form's
// choices, the URL checks, the worker and the relay against real servers on
// loopback (plain and TLS), and the traceroute of the diagnostics, which
// never takes a server's text unchecked. No program runs: the command runner
// of these tests records and refuses.
#include "webui/ajaxdownloadtool.h"

#include "foundation/downloadmeasurement.h"
#include "foundation/httpscertvalidator.h"
#include "tests/foundation/httptestservers.h"
#include "tests/webui/porttoolsfixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace corvalin
{
namespace
{

// The workers push to this instance, so the attached instance and the requests must name the same
// one.
constexpr const char* Instance = "TMP7";

// The tests that bind to the appliance's devices expect them to be missing,
// so that the bind fails at once.
bool ApplianceDevicesMissing()
{
  // Linux lists its network devices in this folder. One of the two is enough to skip, as the
  // diagnostics try to bind to both.
  return !std::filesystem::exists("/sys/class/net/tun0") && !std::filesystem::exists("/sys/class/net/eth1");
}

// Runs the tools through their requests and reads back two results: the returned form, and the
// lines pushed to the instance. Tests that need another test server change TestServer before the
// request.
class AjaxDownloadTool : public test::TPortToolsFixture
{
protected:
  AjaxDownloadTool()
  {
    // Gives the tool to an object that has no interface, for the case where a start is asked for
    // but there is nothing to test through.
    F.Configuration.Objects["OTHER"]->AJAXTools().AddTool("downloadtest", "Download", "", true, false);
    // Reads the member at each call, so a test can change or clear the server between two
    // requests.
    F.Environment.TestDownloadServer = [this] { return TestServer; };
    // The workers measure in real time against real servers.
    F.Environment.Clock = &TClockSource::Real();
  }

  // A run's closing line ends the instance: every run listens anew.
  void Listen() { ASSERT_TRUE(F.Bus.AttachInstance("S1", Instance)); }

  // What the workers pushed to the instance: lines end in "\n", the closing
  // line is marked "[closed] ".
  std::string Pushed()
  {
    std::string Out;
    for (const std::string& Item : F.PollAll("S1"))
    {
      const bool Closed = Item.find("\"closed\": true") != std::string::npos;
      // "ol" carries a whole line and "o" a piece without a line end. The quotes in the keys keep
      // one from matching the other.
      for (const char* Key : {"\"ol\": \"", "\"o\": \""})
        if (const size_t At = Item.find(Key); At != std::string::npos)
        {
          const size_t Start = At + std::string(Key).size();
          // The text ends at the item's last quote and brace, so escaped quotes inside it do not
          // cut it short.
          const std::string Text = Item.substr(Start, Item.rfind("\"}") - Start);
          Out += Closed ? "[closed] " : "";
          // Drops each escaping backslash and keeps the character after it, so "\/" becomes "/".
          for (size_t I = 0; I < Text.size(); ++I)
            Out += Text[I] == '\\' && I + 1 < Text.size() ? Text[++I] : Text[I];
          // Key[2] is the letter l in "ol" and the closing quote in "o", so whole lines alone get
          // the line end.
          Out += Key[2] == 'l' ? "\n" : "";
          break;
        }
    }
    return Out;
  }

  // Attaches the instance before the request, or the pushed lines would have nowhere to go.
  // Callers read Pushed() right afterwards, so they count on the worker having ended by then.
  std::string Page(const std::string& Query)
  {
    Listen();
    std::string Page;
    EXPECT_TRUE(Run("downloadtest", "instanceid=" + std::string(Instance) + "&" + Query, Page));
    return Page;
  }

  std::string TestServer = "files.example.test";
};

TEST_F(AjaxDownloadTool, TheFormAloneStartsNothing)
{
  const std::string Form = Page("sourceobject=WAN");
  EXPECT_NE(Form.find("Download test through "), std::string::npos) << Form;
  EXPECT_NE(Form.find("itemId: 'output'"), std::string::npos) << Form;
  EXPECT_EQ(Form.find("No test download server is set"), std::string::npos) << Form;
  // Without the download parameter the request shows the form and starts no worker.
  EXPECT_EQ(F.Threads.Running(), 0);
  EXPECT_EQ(Pushed(), "");

  // An object without an interface gets the start reply and an empty form.
  const std::string Empty = Page("sourceobject=OTHER&download=0");
  EXPECT_EQ(Empty.find("Download test through"), std::string::npos) << Empty;
  EXPECT_EQ(Pushed(), "");
}

TEST_F(AjaxDownloadTool, TheChoiceOfTheFormDecidesWhatIsFetched)
{
  struct TCase
  {
    std::string Query;
    std::string Server;
    // The first pushed line, or "" when no test starts.
    std::string Connecting;
    // In the reply's form.
    std::string FormText;
  };
  const std::vector<TCase> Cases = {
      {"method=cdn&cdnsize=100", "files.example.test",
       "Connecting to http://files.example.test/testfile100mb.bin ...", ""},
      {"cdnsize=5", "files.example.test", "Connecting to http://files.example.test/testfile10mb.bin ...", ""},
      {"method=cdn&cdnsize=1000", "192.0.2.80", "Connecting to http://192.0.2.80/testfile1000mb.bin ...", ""},
      {"method=url&url=gw.example/f.bin", "", "Connecting to http://gw.example/f.bin ...", ""},
      {"method=other&url=HTTPS://gw.example/f.bin", "", "Connecting to HTTPS://gw.example/f.bin ...", ""},
      {"method=hub&hubsize=10", "files.example.test", "", ""},
      {"method=cdn", "", "", "No test download server is set"},
      {"method=url&url=ftp://gw.example/f.bin", "x", "", "Error while trying to download: Invalid URL"},
      {"method=url&url=http://user:pw@gw.example/f.bin", "x", "",
       "Error while trying to download: Invalid URL"},
      {"method=url&url=http://gw.example/a%0d%0aX-Evil:%201", "x", "",
       "Error while trying to download: Invalid URL"},
      {"method=url&url=http://-oProxy/x", "x", "", "Error while trying to download: Invalid URL"},
      {"method=url&url=", "x", "", ""},
  };
  if (!ApplianceDevicesMissing())
    GTEST_SKIP() << "this host has tun0 or eth1";
  for (const TCase& Case : Cases)
  {
    SCOPED_TRACE(Case.Query);
    // Set before the request, which asks for the server while it is handled.
    TestServer = Case.Server;
    const std::string Form = Page("sourceobject=LANSETTINGS&download=0&" + Case.Query);
    const std::string Out = Pushed();
    if (Case.Connecting.empty())
      EXPECT_EQ(Out, "");
    else
    {
      // One character more than the text, so that the line end is compared too and a longer
      // address does not pass.
      EXPECT_EQ(Out.substr(0, Case.Connecting.size() + 1), Case.Connecting + "\n") << Out;
      // tun0 cannot be bound here: the run ends with the client's text.
      EXPECT_NE(Out.find("The following error occured: "), std::string::npos) << Out;
      EXPECT_NE(Out.find("[closed] Test finished.\n"), std::string::npos) << Out;
    }
    if (!Case.FormText.empty())
    {
      EXPECT_NE(Form.find(Case.FormText), std::string::npos) << Form;
    }
    // Checked in every round, so that the trace names the query that started a command.
    EXPECT_TRUE(Runner.ShellCommands().empty());
  }
}

TEST(DownloadURLCheck, OnlyPlainHTTPAndHTTPSAddressesPass)
{
  struct
  {
    const char* Text;
    const char* URL;
  } Cases[] = {
      {"example.test/x.bin", "http://example.test/x.bin"},
      {"https://example.test:8443/x?y=1", "https://example.test:8443/x?y=1"},
      {"http://192.0.2.1/", "http://192.0.2.1/"},
      {"http://[2001:db8::1]:8080/f", "http://[2001:db8::1]:8080/f"},
      {"http://example.test/a@b", "http://example.test/a@b"},
      {"", ""},
      {"ftp://example.test/x", ""},
      {"file:///etc/passwd", ""},
      {"http://user@example.test/", ""},
      {"http://example.test/a b", ""},
      {"http://example.test/a\tb", ""},
      {"http://example.test:0/", ""},
      {"http://example.test:99999/", ""},
      {"http://-x/", ""},
      {"http:///nohost", ""},
  };
  for (const auto& C : Cases)
    EXPECT_EQ(CheckedDownloadURL(C.Text), C.URL) << C.Text;
}

TEST(DiagnosticsTrace, OnlyAnAddressOrAHostReachesTheTraceroute)
{
  struct
  {
    const char* EdgeIP;
    const char* Host;
    const char* Target;
  } Cases[] = {
      {"192.0.2.7", "cdn.example.test", "192.0.2.7"},
      {"2001:db8::7", "", "2001:db8::7"},
      {"1.2.3.4;touch pwned", "cdn.example.test", "cdn.example.test"},
      {"1.2.3.4;touch pwned", "", ""},
      {"$(touch pwned)", "a;b", ""},
      {"", "-oProxy", ""},
      {" 192.0.2.7", "192.0.2.9", "192.0.2.9"},
  };
  for (const auto& C : Cases)
    EXPECT_EQ(DiagnosticsTraceTarget(C.EdgeIP, C.Host), C.Target) << C.EdgeIP << " " << C.Host;
  // The command is a list of arguments, so no shell splits it, and "--" ends the options: what
  // follows is read as the target.
  EXPECT_EQ(DiagnosticsTraceCommand("eth1", "192.0.2.7"),
            (std::vector<std::string>{"traceroute", "-i", "eth1", "-I", "--", "192.0.2.7"}));
}

// Real downloads from the scripted server on loopback, without binding.
class AjaxDownloadServerTest : public AjaxDownloadTool
{
protected:
  // The test servers' certificates come from a test CA, which must be trusted before an https
  // download can get past the check of the issuer.
  void SetUp() override { AddHTTPSTrustedCertificates(test::THTTPTestCertificates::Get().Pem("ca")); }

  std::string Measure(const std::string& URL)
  {
    Listen();
    auto Thread = std::make_unique<TAjaxConfigToolDownloadTestThread>(F.Bus, Instance, TClockSource::Real());
    // The mode is set before the thread starts. The two refused calls below must leave the first
    // choice as it is, since the run that follows is still this download.
    EXPECT_TRUE(Thread->StartDownload(URL, "dummy", 0, 0));
    EXPECT_FALSE(Thread->StartDownload(URL, "dummy", 0, 0)) << "the mode is chosen once";
    EXPECT_FALSE(Thread->StartDiagnostics(URL, "", ""));
    // The thread list owns the worker from here on and Thread is empty, so the worker must be
    // fully set up before this line.
    EXPECT_TRUE(F.Threads.Start("S1", std::move(Thread)));
    // Reading the lines before the worker has ended would miss the last ones.
    EXPECT_TRUE(test::AllWorkersEnded(F.Threads));
    return Pushed();
  }

  // The reply of a local download of URL: the head and the body.
  std::string Relay(const std::string& URL)
  {
    // Calls the relay directly, without the form's request. It runs on this thread, so the reply
    // is complete when it returns.
    Listen();
    test::TWidgetRequest Request("sessionid=S1&instanceid=" + std::string(Instance) + "&sourceobject=WAN");
    TAJAXConfigDownloadTool Tool(F.Environment, Request.Connection, "alice");
    Tool.RunBrowserDownload(URL, "dummy");
    return Request.Stream.Output();
  }
};

TEST_F(AjaxDownloadServerTest, TheWorkerShowsTheResponseAndMeasuresTheBody)
{
  test::TScriptedHTTPServer Server;
  const std::string Out = Measure(Server.URL("/data"));
  // Compares what stands before the first "[", where the progress lines begin. If the run was
  // redirected the length is 0, and the comparison fails.
  EXPECT_EQ(Out.substr(0, Out.find("Redirected") == std::string::npos ? Out.find('[') : 0),
            "Connecting to " + Server.URL("/data") +
                " ...\n\nStatus: HTTP/1.1 200 OK\nContent-Type: \nContent-Length: 3145728\n\n")
      << Out;
  EXPECT_NE(Out.find("] "), std::string::npos) << Out;
  // Each second's line ends in a blank; a closed connection shows no
  // round-trip time.
  EXPECT_NE(Out.find("MBit/s \n"), std::string::npos) << Out;
  EXPECT_NE(Out.find("Download finished:\n"), std::string::npos) << Out;
  // 3145728 bytes divided by 1048576 are the 3.00 MB shown.
  EXPECT_NE(Out.find(" ms 3.00 MB "), std::string::npos) << Out;
  // The closing line has 24 characters with its line end, and nothing may follow it.
  EXPECT_EQ(Out.substr(Out.size() - 24), "[closed] Test finished.\n") << Out;

  // The server's own address and place come first, as text.
  const std::string Edge = Measure(Server.URL("/edge"));
  EXPECT_NE(Edge.find("CDN Server IP: 192.0.2.7\nCDN Server Location: FRA\n\nStatus: HTTP/1.1 200 OK\n"),
            std::string::npos)
      << Edge;
}

// Covers an error status, endless redirects, an expired certificate and a port where nothing
// listens. Each must give its own text and no summary of a finished download, yet still close the
// run.
TEST_F(AjaxDownloadServerTest, FailuresEndTheRunWithTheirText)
{
  test::TScriptedHTTPServer Plain;
  test::TScriptedHTTPServer Expired("E", "expired");
  struct
  {
    std::string URL;
    std::string Text;
  } Cases[] = {
      {Plain.URL("/missing"), "Remote server reported error: HTTP/1.1 404 Not Found\n"},
      {Plain.URL("/loop"), "Remote server redirected too often or to nowhere: HTTP/1.1 302 Found\n"},
      {Expired.URL("/next", "https://", "127.0.0.1"),
       "The following error occured: SSL connect failed\n"
       "The SSL certificate check has failed: Certificate is expired.\n"},
      {"http://127.0.0.1:1/x", "The following error occured: Unable to connect\n"},
  };
  for (const auto& C : Cases)
  {
    SCOPED_TRACE(C.URL);
    const std::string Out = Measure(C.URL);
    EXPECT_NE(Out.find(C.Text), std::string::npos) << Out;
    EXPECT_EQ(Out.find("Download finished:"), std::string::npos) << Out;
    EXPECT_NE(Out.find("[closed] Test finished.\n"), std::string::npos) << Out;
  }
}

TEST_F(AjaxDownloadServerTest, TheRelayDeliversTheFileByteExactOr204)
{
  test::TScriptedHTTPServer Server;
  const std::string Whole = Relay(Server.URL("/data"));
  const size_t HeadEnd = Whole.find("\r\n\r\n");
  ASSERT_NE(HeadEnd, std::string::npos);
  const std::string Head = Whole.substr(0, HeadEnd);
  EXPECT_EQ(Head.substr(0, 15), "HTTP/1.1 200 OK") << Head;
  EXPECT_NE(Head.find("Content-Length: 3145728"), std::string::npos) << Head;
  EXPECT_NE(Head.find("testdownload"), std::string::npos) << Head;
  std::string Pattern;
  // 12288 rounds of the 256 byte values make the 3145728 bytes of the file, so zero bytes and line
  // ends are covered too.
  for (int I = 0; I < 12288; ++I)
    for (int B = 0; B < 256; ++B)
      Pattern += static_cast<char>(B);
  // Compared as a truth value, so that a failure prints the body's size and not 3 MB of bytes.
  EXPECT_TRUE(Whole.substr(HeadEnd + 4) == Pattern) << Whole.size() - HeadEnd - 4 << " body bytes";
  EXPECT_NE(Pushed().find("Download finished:\n"), std::string::npos);

  // Without a length the browser's connection ends the file.
  const std::string Open = Relay(Server.URL("/nolength"));
  EXPECT_EQ(Open.find("Content-Length"), std::string::npos) << Open;
  EXPECT_NE(Open.find("Connection: close"), std::string::npos) << Open;
  EXPECT_EQ(Open.substr(Open.find("\r\n\r\n") + 4), "until the end");
  // Empties the queue: the closing line of this run would otherwise satisfy the check in the loop
  // below.
  Pushed();

  for (const std::string& URL : {Server.URL("/missing"), std::string("http://127.0.0.1:1/x")})
  {
    const std::string Reply = Relay(URL);
    // The relay holds its reply back until the server has answered, so a failed download can still
    // become a 204, which has no body and leaves the browser on its page.
    EXPECT_EQ(Reply.substr(0, 12), "HTTP/1.1 204") << Reply;
    EXPECT_NE(Pushed().find("[closed] Test finished.\n"), std::string::npos);
  }

  // Through the form's request: the reply is the relay's alone.
  Listen();
  test::TWidgetRequest Request("sessionid=S1&instanceid=" + std::string(Instance) +
                               "&sourceobject=WAN&download=1&method=url&url=http://127.0.0.1:1/x");
  TAJAXConfigDownloadTool Tool(F.Environment, Request.Connection, "alice");
  EXPECT_EQ(Tool.HandleRequest(), "");
  EXPECT_EQ(Request.Stream.Output().substr(0, 12), "HTTP/1.1 204") << Request.Stream.Output();
  // The search starts after the first character, so it skips the reply's own status line and would
  // find a second reply.
  EXPECT_EQ(Request.Stream.Output().find("HTTP/1.1", 1), std::string::npos) << Request.Stream.Output();
}

// Both sides fail to bind here, so the run shows that a failed LAN test does not keep the WAN test
// from starting and that the closing line still comes.
TEST_F(AjaxDownloadTool, DiagnosticsReportEachSideAndRunNoShell)
{
  if (!ApplianceDevicesMissing())
    GTEST_SKIP() << "this host has tun0 or eth1";
  std::string Page;
  F.Configuration.Objects["OTHER"]->AJAXTools().AddTool("connectivitydiagnostics", "Diagnostics", "", true,
                                                        false);
  Listen();
  ASSERT_TRUE(Run("connectivitydiagnostics",
                  "instanceid=" + std::string(Instance) +
                      "&sourceobject=OTHER&start=1&method=url&url=gw.example/f.bin",
                  Page));
  EXPECT_NE(Page.find("Connectivity Diagnostics tool"), std::string::npos) << Page;
  const std::string Out = Pushed();
  // Neither tun0 nor eth1 can be bound here.
  EXPECT_EQ(Out.substr(0, Out.find("  | ")),
            "Testing LAN interface performance...\n"
            "| LAN: Trying to download 1MB from http://gw.example/f.bin...\n")
      << Out;
  const std::string Failed = "| [ERROR] Error while trying to download: Unable to bind to IP/interface\n";
  // The same error appears for both sides. Joined with the line that follows it, each search finds
  // one side's failure and not the other's.
  EXPECT_NE(Out.find(Failed + "Testing WAN interface performance...\n"), std::string::npos) << Out;
  EXPECT_NE(Out.find(Failed + "End of test.\n[closed] Test finished.\n"), std::string::npos) << Out;
  EXPECT_TRUE(Runner.ShellCommands().empty());
  // With nothing downloaded there is no server to trace, so no traceroute is started on a terminal
  // either.
  EXPECT_TRUE(Runner.TerminalCommands().empty());

  // Without a test server the CDN series has nothing to fetch.
  TestServer.clear();
  // The first run's closing line ended the instance, so the second needs it attached again.
  Listen();
  ASSERT_TRUE(Run("connectivitydiagnostics",
                  "instanceid=" + std::string(Instance) + "&sourceobject=OTHER&start=1&method=cdn", Page));
  EXPECT_NE(Page.find("No test download server is set"), std::string::npos) << Page;
  // The missing server is told twice, in the form and as a pushed line, and the run is still
  // closed.
  EXPECT_NE(Pushed().find(std::string(NoTestDownloadServerText) + "\n[closed] Test finished.\n"),
            std::string::npos);
}

} // namespace
} // namespace corvalin
