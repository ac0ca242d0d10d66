/*
 * Shows the connectivity diagnostics form and, once it is submitted, runs the test series on the
 * same page. The tool is itself the report that TConnectivityDiagnostics writes to: Run gets its
 * lines, downloads and programs through the overrides here, which lead back to the page and the
 * request. The scroll function has to be on the page before the first Line, because each line is
 * followed by a call to it.
 */
#include "webui/htmldiagnosticstool.h"

#include "appliance/hubwaninterface.h"
#include "foundation/currentthread.h"
#include "foundation/escaping.h"
#include "webui/ajaxdownloadtool.h"
#include "webui/htmldownloadtool.h"

namespace corvalin
{

bool TConfigConnectivityDiagnosticsTool::Line(const std::string& Text)
{
  return SendUTF8(EscapeHTML(Text) + "\r\n" + ScrollScript);
}

// The display writes through this tool and refers to it, so it must not outlive the tool.
std::unique_ptr<TDownloadDisplay> TConfigConnectivityDiagnosticsTool::Display(std::string_view Prefix)
{
  return std::make_unique<THTMLDownloadDisplay>(*this, std::string(Prefix));
}

TDownloadTestOutcome TConfigConnectivityDiagnosticsTool::Fetch(const TDownloadTestRequest& Request,
                                                               TDownloadDisplay& Display)
{
  // The streamer lives for one call, so no connection state is carried from one download of the
  // series to the next.
  THTTPStreamer Streamer(true, Environment().Resolve);
  return RunDownloadTest(Streamer, Request, Display, *Environment().Clock);
}

bool TConfigConnectivityDiagnosticsTool::RunProgram(const std::vector<std::string>& Argv,
                                                    const std::function<bool(const std::string&)>& Sink,
                                                    int32_t TimeoutMs, size_t MaxLines)
{
  // The empty filter leaves the output unfiltered, and lines go to Sink rather than to the page.
  // False means that too many programs are already running.
  return RunCommandForLines(Argv, {}, Sink, TimeoutMs, MaxLines);
}

bool TConfigConnectivityDiagnosticsTool::Stopped()
{
  // PeerClosed notices a closed browser without a send, which matters while a step of the series
  // writes nothing.
  return CurrentThreadTerminated() || PeerClosed();
}

// Custom and URLText restore the user's last choice, so the form above a result still shows what
// was tested. The URL is escaped because it lands inside an attribute.
void TConfigConnectivityDiagnosticsTool::WriteForm(bool Custom, const std::string& URLText)
{
  std::string Page =
      "<h1>Connectivity Diagnostics tool</h1>\r\n"
      "<p>Using this tool you may perform a set of automated download tests to find and detect bottlenecks "
      "on your VPN.</p>\r\n";
  if (ConfiguredTestDownloadServer(Environment()).empty())
    Page += "<p>" + EscapeHTML(NoTestDownloadServerText) + "</p>\r\n";
  Page += "<h2>Settings</h2>\r\n";
  SendUTF8(Page);
  SendFormStart("connectivitydiagnostics");
  SendUTF8(std::string("<input type=\"hidden\" name=\"start\" value=\"1\">\r\n"
                       "<input type=radio name=\"method\" value=\"cdn\"") +
           (Custom ? "" : " checked") +
           ">Use Corvalin content delivery network test servers for downloads<br><br>\r\n"
           "<input type=radio name=\"method\" value=\"url\"" +
           (Custom ? " checked" : "") +
           ">Download from custom HTTP/HTTPS URL (pointing to a binary file with a minimum size of 500 "
           "MByte)<br><br>\r\n"
           "&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;URL: <input type=text name=\"url\" value=\"" +
           EscapeHTML(URLText) + "\" size=40><br><br>\r\n");
  SendFormEnd("OK");
}

std::string TConfigConnectivityDiagnosticsTool::HandleRequest()
{
  if (std::string Error = CheckSourceObject(false); !Error.empty())
    return Error;
  const bool Custom = Param("method") == "url";
  // A URL that was typed but not selected is dropped here, so it neither reappears in the form nor
  // reaches the test.
  const std::string Text = Custom ? Param("url") : std::string();
  WritePageHeader("Connectivity Diagnostics tool");
  SendScrollFunction();
  WriteForm(Custom, Text);
  if (Param("start") == "1")
  {
    SendUTF8(std::string("<h2>Result</h2>\r\n") + ScrollToEndScript + "<pre>\r\n" + ScrollToEndScript);
    const std::string URL = CheckedDownloadURL(Text);
    // An empty URL is an error only when the user chose one; otherwise it leaves the series to the
    // configured server. The message goes onto the page, since the page has already begun and a
    // separate error page is no longer possible.
    if (Custom && URL.empty())
      Line("Error while trying to download: Invalid URL");
    else
    {
      // The cast gives null for a source object that is no WAN interface, and the series then gets
      // an empty interface name.
      const auto* WAN = dynamic_cast<const TRouterWANInterface*>(SourceObject());
      const std::string Server = ConfiguredTestDownloadServer(Environment());
      TConnectivityDiagnostics Diagnostics(*this,
                                           {URL, Server, WAN ? WAN->GetInterfaceName() : std::string()});
      Diagnostics.Run();
    }
    SendUTF8("</pre>\r\n");
  }
  WritePageFooter();
  return {};
}

} // namespace corvalin
