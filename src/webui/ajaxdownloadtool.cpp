/*
 * Turns the form parameters of two tools, the download test and the connectivity diagnostics, into
 * a checked URL and a network interface, then runs the transfer. Measurements and diagnostics run
 * on a worker thread that pushes lines to the tool's instance. A download meant for the browser
 * runs inside the request itself: its body goes out on the request's connection while its progress
 * lines go to the instance. A worker is first given its job by StartDownload or StartDiagnostics
 * and only then handed to StartThread, since Execute does nothing without a job.
 */
#include "webui/ajaxdownloadtool.h"

#include "appliance/hubwaninterface.h"
#include "appliance/routerlanaliases.h"
#include "appliance/routerlansettings.h"
#include "config/configuratoraccess.h"
#include "foundation/datetimetext.h"
#include "foundation/downloadmeasurement.h"
#include "foundation/easypolls.h"
#include "foundation/httpurl.h"
#include "foundation/inputvalidation.h"
#include "foundation/tcpsocket.h"
#include "httpserver/bytestream.h"
#include "httpserver/httpconnection.h"
#include "webui/ajaxshellthread.h"
#include "webui/connectivitydiagnostics.h"

#include <exception>

namespace corvalin
{

namespace
{

// The device names come from the diagnostics class, so both tools bind to the same interfaces.
constexpr std::string_view LANDevice = TConnectivityDiagnostics::LANDevice;
constexpr std::string_view DefaultWANDevice = TConnectivityDiagnostics::DefaultWANDevice;
// What the browser's connection may take to accept a relayed piece.
constexpr int32_t RelayWaitMs = 1000;
constexpr std::string_view NoServerText = NoTestDownloadServerText;

// The line the measurement ends each second with, as the tools' output area
// expects it.
constexpr std::string_view RoundLineEnd = " ";

// The output of a worker: its pushes, which fail once nobody listens. The
// prefix goes before whole lines, not before the end of a line that pieces
// of text began.
class TPushDisplay : public TDownloadDisplay
{
public:
  TPushDisplay(TAJAXWidgetThread& Thread, std::string LinePrefix = {})
      : FThread(Thread), FPrefix(std::move(LinePrefix))
  {
  }
  // Leaves the line open, so that the next Line() is taken as its end and gets no prefix.
  bool Text(std::string_view Text) override
  {
    FLineOpen = true;
    return FThread.PushText(std::string(Text));
  }
  bool Line(std::string_view Text) override
  {
    // The flag has to be read before it is reset. With the prefix "LAN: ", Line("a") pushes "LAN:
    // a"; Text("OO.") followed by Line("b") pushes "OO." and then a bare "b"; the Line() after
    // that is prefixed again.
    const bool Whole = !FLineOpen;
    FLineOpen = false;
    return FThread.PushLine((Whole ? FPrefix : std::string()) + std::string(Text));
  }
  // The daemon stopping ends a run at the next slot.
  bool UserAborted() override { return FThread.Terminated(); }

private:
  TAJAXWidgetThread& FThread;
  std::string FPrefix;
  bool FLineOpen = false;
};

// The diagnostics' report as the worker's pushes.
class TWorkerDiagnosticsReport : public TDiagnosticsReport
{
public:
  TWorkerDiagnosticsReport(TAJAXWidgetThread& Thread, THostResolveCallback Resolve)
      : FThread(Thread), FResolve(std::move(Resolve))
  {
  }
  bool Line(const std::string& Text) override { return FThread.PushLine(Text); }
  std::unique_ptr<TDownloadDisplay> Display(std::string_view Prefix) override
  {
    // Each display starts with no open line, so its first whole line carries the prefix. It refers
    // to the worker and must not outlive it.
    return std::make_unique<TPushDisplay>(FThread, std::string(Prefix));
  }
  TDownloadTestOutcome Fetch(const TDownloadTestRequest& Request, TDownloadDisplay& Display) override
  {
    // Every fetch gets its own streamer, so no connection state passes from one test to the next.
    THTTPStreamer Streamer(true, FResolve);
    return RunDownloadTest(Streamer, Request, Display, FThread.Clock());
  }
  bool RunProgram(const std::vector<std::string>& Argv, const std::function<bool(const std::string&)>& Sink,
                  int32_t TimeoutMs, size_t MaxLines) override
  {
    return RunProgramForLines(Argv, {}, Sink, TimeoutMs, MaxLines, FThread.Clock());
  }
  bool Stopped() override { return FThread.Terminated(); }

private:
  TAJAXWidgetThread& FThread;
  THostResolveCallback FResolve;
};

} // namespace

// Maps the configured object to the interface the test binds to and the name shown in the form. An
// object of another type, or a null pointer, fails all three casts and comes back with Found still
// false, which callers must check before using Bind.
TDownloadToolSite DownloadToolSite(const TPersistent* Object)
{
  TDownloadToolSite Site;
  if (const auto* WAN = dynamic_cast<const TRouterWANInterface*>(Object))
  {
    // A WAN interface without a device name falls back to the default WAN device, so Bind isn't
    // left empty here.
    Site.Bind = WAN->GetInterfaceName().empty() ? std::string(DefaultWANDevice) : WAN->GetInterfaceName();
    Site.DisplayName = WAN->GetVisibleName();
  }
  else if (dynamic_cast<const TRouterLANSettings*>(Object))
  {
    Site.Bind = LANDevice;
    Site.DisplayName = "LAN";
  }
  else if (const auto* Alias = dynamic_cast<const TRouterLANAlias*>(Object))
  {
    // An alias shares the LAN device; only the name shown tells it from the LAN itself.
    Site.Bind = LANDevice;
    Site.DisplayName = "LAN Alias " + Alias->GetName();
  }
  else
    return Site;
  Site.Found = true;
  return Site;
}

std::string CheckedDownloadURL(const std::string& Text)
{
  // Length and characters are checked on the text as typed, before anything is parsed. As the
  // scheme is added afterwards, the result can reach 2048 + 7 = 2055 characters.
  if (Text.empty() || Text.size() > 2048 || !IsRequestLineSafe(Text))
    return {};
  std::string URL = Text.find("://") == std::string::npos ? "http://" + Text : Text;
  std::string Protocol, Host, Path, Fragment;
  uint16_t Port = 0;
  // ParseURL hands back the protocol with its "://", hence the form of the comparison. Other
  // schemes are refused even if they parse.
  if (!ParseURL(URL, Protocol, Host, Path, Port, Fragment) ||
      (Protocol != "http://" && Protocol != "https://"))
    return {};
  // User information would hide the real host from a reader of the form.
  const size_t AuthorityEnd = URL.find_first_of("/?#", URL.find("://") + 3);
  // Only the part before the first slash, question mark or hash after the scheme is searched, so
  // an "@" in a path or query is accepted while "user@myhost" is not. Without such a character
  // AuthorityEnd is npos and substr takes the whole URL.
  if (URL.substr(0, AuthorityEnd).find('@') != std::string::npos)
    return {};
  if (!IsValidHostOrIP(Host))
    return {};
  return URL;
}

// Accepts just the four sizes the form offers, compared as exact text: "100" gives 100, while "",
// "50" and "010" all give the default of 10. The request's own number is thus never passed on.
int32_t DownloadTestSizeOf(const std::string& Text)
{
  for (int32_t Size : {1, 10, 100, 1000})
    if (Text == std::to_string(Size))
      return Size;
  return 10;
}

// Without a configurator or LAN settings the result is empty, which callers treat like a server
// that was not configured.
std::string TestDownloadServerOf(TConfiguratorAccess* Configurator)
{
  if (!Configurator)
    return {};
  const auto* LAN = dynamic_cast<const TRouterLANSettings*>(Configurator->FindObject("LANSettings"));
  return LAN ? LAN->GetTestDownloadServer() : std::string();
}

std::string ConfiguredTestDownloadServer(const TAjaxWidgetEnvironment& Environment)
{
  // A function set in the environment decides alone: even if it returns an empty name, the
  // configuration is not asked.
  if (Environment.TestDownloadServer)
    return Environment.TestDownloadServer();
  return TestDownloadServerOf(Environment.Configurator);
}

// Has three outcomes. A URL means go ahead; an empty result with Problem set is an error to show;
// an empty result with an empty Problem means there is nothing to fetch, as for "hub" or a blank
// URL field. Any other unknown method is handled like "url".
std::string ChosenDownloadURL(const std::string& Method, const std::string& CDNSize, const std::string& Text,
                              const std::string& Server, std::string& Problem)
{
  // Cleared first, because callers tell an error from "nothing to do" by this string alone.
  Problem.clear();
  if (Method == "hub")
    return {};
  if (Method.empty() || Method == "cdn")
  {
    if (Server.empty())
    {
      Problem = NoServerText;
      return {};
    }
    return CDNDownloadURL(Server, DownloadTestSizeOf(CDNSize));
  }
  if (Text.empty())
    return {};
  std::string URL = CheckedDownloadURL(Text);
  if (URL.empty())
    Problem = "Invalid URL";
  return URL;
}

bool RelayDownloadPiece(THTTPConnection& Browser, std::string_view Piece, std::string& Problem)
{
  if (Piece.empty())
    return true;
  // Only a real socket can be waited for; other streams go straight to SendBody. The wait of up to
  // 1000 ms comes before each piece, so a browser that stalls ends the download with its own
  // message and does not hold it up indefinitely.
  if (const auto* Socket = dynamic_cast<const TSocketByteStream*>(&Browser.Stream()))
    if (WaitForFd(Socket->Socket().Handle(), RelayWaitMs, true) != WaitReady)
    {
      Problem = "Download aborted as the connection to the browser is slower than our download";
      return false;
    }
  if (!Browser.SendBody(Piece.data(), static_cast<int64_t>(Piece.size())))
  {
    Problem = "Failed sending download data to browser";
    return false;
  }
  return true;
}

// --- The worker.

TAjaxConfigToolDownloadTestThread::TAjaxConfigToolDownloadTestThread(TAjaxMessageHandler& Bus,
                                                                     std::string InstanceName,
                                                                     const TClockSource& Clock,
                                                                     THostResolveCallback Resolve)
    : TAJAXWidgetThread(Bus, std::move(InstanceName), Clock, "TAjaxConfigToolDownloadTestThread"),
      FResolve(std::move(Resolve))
{
}

// The worker must have ended before the members go, since Execute still reads the URLs, the device
// and the resolver. Waiting in the base class would be too late: by then they are destroyed.
TAjaxConfigToolDownloadTestThread::~TAjaxConfigToolDownloadTestThread()
{
  Terminate();
  WaitFor();
}

// Only records the job; the transfer begins when the thread runs. One object takes one job, so a
// second call to this or to StartDiagnostics returns false and changes nothing.
bool TAjaxConfigToolDownloadTestThread::StartDownload(const std::string& URL, const std::string& Bind,
                                                      int64_t TimeLimitMs, int64_t SizeLimit)
{
  if (FMode != dmNotStarted)
    return false;
  FURL = URL;
  FBind = Bind;
  FTimeLimitMs = TimeLimitMs;
  FSizeLimit = SizeLimit;
  FMode = dmDownload;
  return true;
}

bool TAjaxConfigToolDownloadTestThread::StartDiagnostics(const std::string& CustomURL,
                                                         const std::string& Server,
                                                         const std::string& WANDevice)
{
  if (FMode != dmNotStarted)
    return false;
  FURL = CustomURL;
  FServer = Server;
  // The tool passes an empty device when its object is not a WAN interface, and the default WAN
  // device then takes its place.
  FWANDevice = WANDevice.empty() ? std::string(DefaultWANDevice) : WANDevice;
  FMode = dmDiagnostics;
  return true;
}

// Runs the recorded job and pushes one closing line, whether the job returned or threw. Standard
// exceptions are caught here because one leaving the thread's function would end the whole
// process. A worker without a job pushes nothing.
void TAjaxConfigToolDownloadTestThread::Execute()
{
  try
  {
    if (FMode == dmDownload)
      RunDownload();
    else if (FMode == dmDiagnostics)
      RunDiagnostics();
    else
      return;
    PushLine("Test finished.", true);
  }
  catch (const std::exception& E)
  {
    PushLine("Internal error. " + std::string(E.what()), true);
  }
}

void TAjaxConfigToolDownloadTestThread::RunDownload()
{
  THTTPStreamer Streamer(true, FResolve);
  TPushDisplay Display(*this);
  TDownloadTestRequest Request;
  Request.URL = FURL;
  Request.Bind = FBind;
  Request.BlankLines = true;
  Request.Options.TimeLimitMs = FTimeLimitMs;
  Request.Options.SizeLimit = FSizeLimit;
  Request.Options.LineEnd = RoundLineEnd;
  RunDownloadTest(Streamer, Request, Display, Clock());
}

void TAjaxConfigToolDownloadTestThread::RunDiagnostics()
{
  // Declared before the diagnostics that use it, so it is also destroyed after them.
  TWorkerDiagnosticsReport Report(*this, FResolve);
  TConnectivityDiagnostics Diagnostics(Report, {FURL, FServer, FWANDevice});
  Diagnostics.Run();
}

// --- The download test tool.

std::string TAJAXConfigDownloadTool::ChosenURL(std::string& Problem) const
{
  return ChosenDownloadURL(Param("method"), Param("cdnsize"), Param("url"),
                           ConfiguredTestDownloadServer(Environment()), Problem);
}

std::string TAJAXConfigDownloadTool::HandleRequest()
{
  if (std::string Error = CheckSourceObject(false); !Error.empty())
    return Error;
  const TDownloadToolSite Site = DownloadToolSite(SourceObject());
  // Tells a submitted form from the tool's first opening: the form's "download" radio buttons
  // always send "0" or "1", and the first request has no such parameter.
  const bool Asked = Request().GetParameters().Has("download");
  // The reply is the file (or a 204): its head goes out once the server
  // answered, so nothing else may start the reply before.
  if (Param("download") == "1")
  {
    std::string Problem;
    const std::string URL = Site.Found ? ChosenURL(Problem) : std::string();
    if (URL.empty())
    {
      // The problem goes to the instance's output area, because the reply itself is a 204 and has
      // no room for text. An object without a site, or a choice with nothing to fetch, gets the
      // 204 alone.
      if (!Problem.empty())
        AsyncOutputLine("Error while trying to download: " + Problem, true);
      SendNoContent();
    }
    else
      RunBrowserDownload(URL, Site.Bind);
    // Either path has already answered on the connection, so there is no reply text to return.
    return {};
  }
  WriteToolStartReply("downloadtest", "Download test tool", SubmitAjax, false, 0);
  BeginForm();
  if (Site.Found)
  {
    // Follows the same mapping as ChosenDownloadURL, empty to "cdn" and unknown to "url", so the
    // button shown as selected matches the download that runs.
    std::string Method = Param("method");
    if (Method.empty())
      Method = "cdn";
    else if (Method != "cdn" && Method != "hub")
      Method = "url";
    const int32_t CDNSize = DownloadTestSizeOf(Param("cdnsize"));
    const std::string Server = ConfiguredTestDownloadServer(Environment());
    WriteHeading("Download test through " + Site.DisplayName);
    WriteText(
        "Using this tool you may perform a download test from a remote HTTP/HTTPS server, with the download "
        "being done through this router's interface " +
        Site.DisplayName + ".");
    WriteText(
        "As a source of test download data, the Corvalin content delivery network (CDN) can be used, which "
        "has servers deployed world-wide. The server closed to this router will be chosen automatically - "
        "this choice is done by the CDN based on the IP source address of the DNS server/resolver used by "
        "this router. Using this source, you can validate your download speed from the public Internet.");
    if (Server.empty())
      WriteText(std::string(NoServerText));
    WriteText(
        "If this router is acting as a VPN Node and currently is connected to a VPN Hub, you can download "
        "data from a traffic generator running on that VPN Hub. For this to work <i>Allow HTTP test "
        "downloads</i> must be enabled in the <i>Logging & Maintenance</i> settings of the VPN Hub. Using "
        "this test, you can check the bandwidth available between this router and the VPN Hub, or test "
        "behaviour of the interface (packet loss, round trip time) when using a specified download speed.");
    WriteText(
        "And finally, you may also provide the HTTP or HTTPS URL of a file to download from any server "
        "reachable. This test is often used to validate bandwidth from a server located in the same data "
        "center as the VPN Hub, or to test Internet bandwidth for any remote host (for example a server in "
        "a different country).");
    WriteText(
        "The data downloaded by this router can either be discarded, or forwarded to this web browser to "
        "provide a local download.");
    WriteText(
        "During the download, the download speed and packet loss is monitored and displayed. A <b>O</b> "
        "column in the output progress bar means that data was received, while a <b>.</b> means no data "
        "was received for 50ms - which can be an indicator for packet loss.");
    BeginPanel("Settings");
    WriteRadio("Download from Corvalin content delivery network", "method", "cdn", Method == "cdn");
    // Matched to the combo box by position: a size of 100 gives false, false, true, false. A new
    // size has to be added here, to the labels, to the values and to DownloadTestSizeOf, all in
    // the same order.
    std::vector<bool> Selected;
    for (int32_t Size : {1, 10, 100, 1000})
      Selected.push_back(Size == CDNSize);
    WriteComboBox("&nbsp;&nbsp;&nbsp;&nbsp;Download size:", "cdnsize", false,
                  {"1 MByte", "10 MByte", "100 MByte", "1 GByte"}, {"1", "10", "100", "1000"}, Selected);
    WriteRadio("Download from HTTP/HTTPS URL", "method", "url", Method == "url");
    WriteTextField("&nbsp;&nbsp;&nbsp;&nbsp;URL:", "url", Param("url"), 0, 255, "url");
    WriteText("Received data:");
    WriteRadio("Measure and discard", "download", "0", true);
    WriteRadio("Local download (send to this browser)", "download", "1", false);
    EndPanel();
    WriteSubHeading("Result");
    WriteTextArea("", true, "output");
    if (Asked)
    {
      std::string Problem;
      const std::string URL = ChosenURL(Problem);
      if (!URL.empty())
      {
        auto Thread = std::make_unique<TAjaxConfigToolDownloadTestThread>(
            Environment().Bus, InstanceName(), *Environment().Clock, Environment().Resolve);
        // The job is set while this function still owns the worker; the move into StartThread
        // gives that ownership away.
        Thread->StartDownload(URL, Site.Bind, 0, 0);
        if (!StartThread(std::move(Thread)))
          WriteText("Error while trying to download: Too many tools running");
      }
      else if (!Problem.empty())
        WriteText("Error while trying to download: " + Problem);
    }
  }
  EndForm();
  return FinishReply();
}

namespace
{

// The relay: lines to the tool's instance, the body to the browser that
// asked for it.
class TRelayDisplay : public TDownloadDisplay
{
public:
  explicit TRelayDisplay(TCustomAJAXWidget& Tool, THTTPConnection& Browser) : FTool(Tool), FBrowser(Browser)
  {
  }

  bool Text(std::string_view Text) override { return FTool.AsyncOutput(Text); }
  bool Line(std::string_view Text) override { return FTool.AsyncOutputLine(Text); }
  // Sends the browser its reply head once the server's answer is known. A length of at least 1 is
  // passed on; a missing or zero length becomes -1 with the flag for an unknown length set.
  // Returning false reports that the browser could not be reached.
  bool ResponseArrived(const THTTPStreamer& Streamer) override
  {
    const bool Length = Streamer.HasContentLength() && Streamer.ContentLength() >= 1;
    FHeadSent = FBrowser.SendDownloadHeaders("testdownload" + NowFileStampStr() + ".bin",
                                             Length ? Streamer.ContentLength() : -1, !Length,
                                             "application/octet-stream");
    if (!FHeadSent)
      Line("Failed sending download data to browser");
    return FHeadSent;
  }
  // The reason for a failed piece goes to the tool's instance, as the browser's own connection is
  // by now carrying the file.
  bool Relay(std::string_view Piece) override
  {
    std::string Problem;
    if (RelayDownloadPiece(FBrowser, Piece, Problem))
      return true;
    Line(Problem);
    return false;
  }
  bool HeadSent() const { return FHeadSent; }

private:
  TCustomAJAXWidget& FTool;
  THTTPConnection& FBrowser;
  bool FHeadSent = false;
};

} // namespace

void TAJAXConfigDownloadTool::RunBrowserDownload(const std::string& URL, const std::string& Bind)
{
  THTTPStreamer Streamer(true, Environment().Resolve);
  TRelayDisplay Display(*this, Request());
  TDownloadTestRequest Test;
  Test.URL = URL;
  Test.Bind = Bind;
  Test.Options.LineEnd = RoundLineEnd;
  RunDownloadTest(Streamer, Test, Display, *Environment().Clock);
  // A reply can have only one head. If the download's head went out, whatever follows belongs to
  // the file; if it did not, for instance because the server never answered, the request still
  // needs an answer.
  if (!Display.HeadSent())
    SendNoContent();
  AsyncOutputLine("Test finished.", true);
}

// --- The connectivity diagnostics tool.

std::string TAJAXConfigConnectivityDiagnosticsTool::HandleRequest()
{
  if (std::string Error = CheckSourceObject(false); !Error.empty())
    return Error;
  // The URL field counts only when its method is chosen. Otherwise Text and therefore URL stay
  // empty, and the diagnostics get no custom URL.
  const bool Custom = Param("method") == "url";
  const std::string Text = Custom ? Param("url") : std::string();
  const std::string URL = CheckedDownloadURL(Text);
  WriteToolStartReply("connectivitydiagnostics", "Connectivity Diagnostics tool", SubmitAjax, false, 0);
  BeginForm();
  WriteHeading("Connectivity Diagnostics tool");
  WriteText(
      "Using this tool you may perform a set of automated download tests to find and detect bottlenecks on "
      "your VPN.");
  const std::string Server = ConfiguredTestDownloadServer(Environment());
  if (Server.empty())
    WriteText(std::string(NoServerText));
  BeginPanel("Settings");
  WriteRadio("Use Corvalin content delivery network test servers for downloads", "method", "cdn", !Custom);
  WriteRadio(
      "Download from custom HTTP/HTTPS URL (pointing to a binary file with a minimum size of 500 MByte)",
      "method", "url", Custom);
  WriteTextField("&nbsp;&nbsp;&nbsp;&nbsp;URL:", "url", Custom ? Text : std::string(), 0, 255, "url");
  // Makes the submitted form ask for a run; the first opening lacks the parameter and shows the
  // settings only.
  WriteHiddenField("start", "1");
  EndPanel();
  if (Param("start") == "1")
  {
    // A blank field is an error here, unlike in the download test, where it just means that
    // nothing is fetched.
    if (Custom && URL.empty())
      WriteText("Error while trying to download: Invalid URL");
    else
    {
      WriteSubHeading("Result");
      WriteTextArea("", true, "output");
      // Null for LAN objects, which leads to an empty device name below and so to the default WAN
      // device.
      const auto* WAN = dynamic_cast<const TRouterWANInterface*>(SourceObject());
      auto Thread = std::make_unique<TAjaxConfigToolDownloadTestThread>(
          Environment().Bus, InstanceName(), *Environment().Clock, Environment().Resolve);
      Thread->StartDiagnostics(URL, Server, WAN ? WAN->GetInterfaceName() : std::string());
      if (!StartThread(std::move(Thread)))
        WriteText("Error while trying to download: Too many tools running");
    }
  }
  EndForm();
  return FinishReply();
}

} // namespace corvalin
