// The plain HTML tools read their parameters from any logged-in browser (a
// link can make an administrator's browser send whatever it holds). Whatever
// they hold: no crash, every page the tools write carries only the tags and
// scripts of the tools themselves (every echoed value and every line shown
// is escaped), and a program is started only with its list of arguments and
// a checked host after "--".
//
// Input: one byte choosing the tool (bits 0-3, of the 13 names), the source
// object (bits 4-6) and the user (bit 7: one without any right), then the
// tool's parameters URL-encoded ("host=a&pingcount=3").
#include "appliance/hubwaninterface.h"
#include "appliance/routerlanaliases.h"
#include "appliance/routerlansettings.h"
#include "appliance/routervlans.h"
#include "foundation/inputvalidation.h"
#include "foundation/logging.h"
#include "tests/support/fakecommandrunner.h"
#include "tests/webui/widgetfixture.h"
#include "webui/htmldiagnosticstool.h"
#include "webui/htmldownloadtool.h"
#include "webui/htmltoolregistry.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

namespace
{

using namespace corvalin;

void Require(bool Condition)
{
  if (!Condition)
    std::abort();
}

struct TFixture
{
  TFixture()
  {
    Alias = dynamic_cast<TRouterLANAlias*>(LAN.GetLANAliases()->AddNewItem("office", false));
    Configuration.Borrowed = {{"LANSETTINGS", &LAN}, {"LANSETTINGS.ALIASES.office", Alias}, {"WAN", &WAN}};
    auto& Other = Configuration.Add("OTHER");
    auto& LogObject = Configuration.Add("LOGGING");
    THTMLToolRegistry Names(Environment);
    for (const std::string& Name : Names.ToolNames())
    {
      Other.HTMLTools().AddTool(Name, Name, "", true, false);
      LogObject.HTMLTools().AddTool(Name, Name, "", true, false);
    }
    for (const char* Path : {"", "LANSETTINGS", "LANSETTINGS.ALIASES.office", "WAN", "OTHER", "LOGGING"})
      Configuration.Writers.insert(std::string("alice:") + Path);
    Environment.Configurator = &Configuration;
    Environment.Logging = &Logging;
    // Nothing leaves the process: names resolve from a table, devices have
    // fixed addresses.
    Environment.Resolve = [](const std::string& Host)
    {
      TIPv4orV6Address Address{};
      if (Host == "gw.example")
        StrToAddress("192.0.2.9", Address);
      return Address;
    };
    Environment.InterfaceAddress = [](std::string_view) { return std::string("172.23.0.1"); };
    Logging.Add(lsWarning, "Failed login of user <script>alert(\"x\")</script>");
    Logging.Flush(10000);
  }

  test::TFakeCommandRunner Runner;
  TLogging Logging;
  test::TWidgetConfiguration Configuration;
  TVLANCollection VLANs;
  TRouterLANSettings LAN{VLANs, {}, {}, nullptr};
  TRouterLANAlias* Alias = nullptr;
  TRouterWANInterface WAN;
  THTMLToolEnvironment Environment;
};

// The download window with a server that answers with markup in every text.
class TScriptedDownloadTool : public TConfigDownloadTool
{
public:
  using TConfigDownloadTool::TConfigDownloadTool;

protected:
  TDownloadTestOutcome Fetch(const TDownloadTestRequest& Test, TDownloadDisplay& Display) override
  {
    Display.Label("Connecting to " + Test.URL + " ...");
    Display.Line("CDN Server Location: <script>alert(1)</script>");
    Display.Text("[OO.");
    Display.Line("] \"><img src=x onerror=alert(1)>");
    Display.Error("Remote server reported error: <b onmouseover=x>");
    TDownloadTestOutcome Outcome;
    Outcome.State = crConnected;
    return Outcome;
  }
};

// The diagnostics window with the same server, lossy enough for a
// traceroute, whose edge address is a shell command.
class TScriptedDiagnosticsTool : public TConfigConnectivityDiagnosticsTool
{
public:
  using TConfigConnectivityDiagnosticsTool::TConfigConnectivityDiagnosticsTool;
  TDownloadTestOutcome Fetch(const TDownloadTestRequest& Test, TDownloadDisplay& Display) override
  {
    Display.Line("CDN Server IP: <script>alert(1)</script>");
    Display.Text(Test.Options.LinePrefix + "[O.");
    Display.Line("] \"><img src=x onerror=alert(1)>");
    TDownloadTestOutcome Outcome;
    Outcome.State = crConnected;
    Outcome.Result.Total = 2000000;
    Outcome.Result.LossyRows = 9;
    Outcome.EdgeIP = "1.2.3.4;reboot";
    Outcome.Host = "<b>";
    Outcome.PeerAddress = "192.0.2.9";
    return Outcome;
  }
};

TFixture& Fixture()
{
  // Kept for the whole run: the engine may end the process from anywhere.
  static auto* F = new TFixture();
  return *F;
}

// The fixed scripts of the tools; nothing else may hold a script.
void RemoveKnownScripts(std::string& Page)
{
  static const std::string_view Known[] = {
      "<script type=\"text/javascript\">\r\nfunction doscroll() {\r\n  if "
      "(document.documentElement.scrollTop + 50 >= "
      "document.documentElement.scrollHeight-document.documentElement.clientHeight) {\r\n  "
      "document.documentElement.scrollTop=document.documentElement.scrollHeight-document.documentElement."
      "clientHeight; }\r\n}\r\n</script>",
      "<script type=\"text/javascript\">doscroll();</script>",
      "<script type=\"text/javascript\">\r\ndocument.documentElement.scrollTop=document.documentElement."
      "scrollHeight-document.documentElement.clientHeight;\r\n</script>",
      "<script type=\"text/javascript\">document.documentElement.scrollTop=document.documentElement."
      "scrollHeight-document.documentElement.clientHeight;</script>",
      " onClick=\"window.close();\"",
  };
  for (std::string_view Text : Known)
    for (size_t At = Page.find(Text); At != std::string::npos; At = Page.find(Text, At))
      Page.erase(At, Text.size());
}

// Every tag is one the tools write, and no attribute starts a script.
void CheckMarkup(std::string Page)
{
  RemoveKnownScripts(Page);
  std::string Lower(Page);
  std::transform(Lower.begin(), Lower.end(), Lower.begin(), [](unsigned char C) { return std::tolower(C); });
  Require(Lower.find("<script") == std::string::npos);
  Require(Lower.find("javascript:") == std::string::npos);
  static const std::set<std::string> Tags = {
      "!doctype", "html", "/html", "head",   "/head",   "title",  "/title",  "link", "body", "/body", "div",
      "/div",     "img",  "h1",    "/h1",    "h2",      "/h2",    "p",       "/p",   "form", "/form", "input",
      "br",       "pre",  "/pre",  "select", "/select", "option", "/option", "b",    "/b",   "i",     "/i"};
  for (size_t At = Lower.find('<'); At != std::string::npos; At = Lower.find('<', At + 1))
  {
    const size_t End = Lower.find_first_of(" >\r\n", At + 1);
    Require(End != std::string::npos);
    Require(Tags.count(Lower.substr(At + 1, End - At - 1)) == 1);
    const size_t Close = Lower.find('>', At);
    Require(Close != std::string::npos);
    const std::string Tag = Lower.substr(At, Close - At);
    // An escaped value never holds a quote, so no attribute can be added:
    // outside the quoted values no event attribute stands.
    bool Quoted = false;
    for (size_t I = 0; I < Tag.size(); ++I)
    {
      if (Tag[I] == '"')
        Quoted = !Quoted;
      else if (!Quoted && Tag.compare(I, 3, " on") == 0)
        Require(false);
    }
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
  if (Size < 1)
    return 0;
  TFixture& F = Fixture();
  static const char* const Objects[] = {
      "LANSETTINGS",      "LANSETTINGS.ALIASES.office", "WAN", "OTHER", "LOGGING", "NOSUCH", "",
      "LANSETTINGS%22%3E"};
  THTMLToolRegistry Registry(F.Environment);
  // Nothing leaves the process: the download is a server's hostile answer.
  Registry.SetFactory("downloadtest", [](const THTMLToolEnvironment& Environment, THTTPConnection& Request,
                                         const std::string& User)
                      { return std::make_unique<TScriptedDownloadTool>(Environment, Request, User); });
  Registry.SetFactory("connectivitydiagnostics", [](const THTMLToolEnvironment& Environment,
                                                    THTTPConnection& Request, const std::string& User)
                      { return std::make_unique<TScriptedDiagnosticsTool>(Environment, Request, User); });
  const std::vector<std::string> Names = Registry.ToolNames();
  const std::string Tool = Names[(Data[0] & 15) % Names.size()];
  const std::string Body(reinterpret_cast<const char*>(Data) + 1, Size - 1);
  TStringByteStream Stream(
      "POST /exec?sessionid=S%22%3E1&sourceobject=" + std::string(Objects[(Data[0] >> 4) & 7]) +
      " HTTP/1.1\r\nHost: box.example\r\nContent-Type: "
      "application/x-www-form-urlencoded\r\nContent-Length: " +
      std::to_string(Body.size()) + "\r\n\r\n" + Body);
  THTTPConnection Connection(Stream, nullptr);
  Connection.ReceiveHead(1000);
  Connection.ParseRequestURI(false, "box.example", Connection.Target(), "/srv/www");
  const size_t Before = F.Runner.TerminalCommands().size();
  std::string Page;
  Registry.RunTool(Tool, Data[0] & 128 ? "mallory" : "alice", Connection, Page);
  const std::string& Output = Stream.Output();
  const size_t Head = Output.find("\r\n\r\n");
  CheckMarkup(Page.empty() && Head != std::string::npos ? Output.substr(Head + 4) : Page);
  const auto Started = F.Runner.TerminalCommands();
  for (size_t I = Before; I < Started.size(); ++I)
  {
    const std::vector<std::string>& Argv = Started[I];
    Require(!Argv.empty());
    if (Argv[0] == "ping" || Argv[0] == "traceroute")
    {
      const auto Dashes = std::find(Argv.begin(), Argv.end(), "--");
      Require(Dashes != Argv.end() && Dashes + 1 != Argv.end() && IsValidHostOrIP(*(Dashes + 1)));
    }
    else
      Require((Argv[0] == "ifconfig" || Argv[0] == "ethtool") && Argv.size() == 2);
  }
  return 0;
}
