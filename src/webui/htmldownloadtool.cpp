/*
 * Runs a download test through the chosen interface and either measures it on the page or passes
 * the file on to the browser. Both ways share Fetch and differ in the display they hand it:
 * THTMLDownloadDisplay writes progress into the page, while THTMLRelayDisplay sends a file head
 * and then the raw bytes. HandleRequest must decide between them before it writes anything,
 * because one connection can carry either a page or a file. Once a head is out, an error can no
 * longer become a page of its own.
 */
#include "webui/htmldownloadtool.h"

#include "foundation/currentthread.h"
#include "foundation/datetimetext.h"
#include "foundation/downloadmeasurement.h"
#include "foundation/escaping.h"
#include "foundation/httpurl.h"
#include "httpserver/httpconnection.h"
#include "httpserver/httpparameters.h"
#include "webui/ajaxdownloadtool.h"

namespace corvalin
{

namespace
{

// The relay: no page, the file's bytes on the connection once the server
// answered; the first reason to stop is kept for the error page.
class THTMLRelayDisplay : public TDownloadDisplay
{
public:
  THTMLRelayDisplay(THTMLConfigTool& Tool, THTTPConnection& Browser, std::string FileName)
      : FTool(Tool), FBrowser(Browser), FFileName(std::move(FileName))
  {
  }
  // Progress texts are dropped here and in Line, because anything written between the pieces would
  // end up in the saved file.
  bool Text(std::string_view) override { return !FTool.IsDisconnected(); }
  bool Line(std::string_view) override { return !FTool.IsDisconnected(); }
  void Error(std::string_view Text) override
  {
    if (FProblem.empty())
      FProblem = Text;
  }
  bool ResponseArrived(const THTTPStreamer& Streamer) override
  {
    // Only a length of at least 1 is passed on. With a missing length or one of 0 the head is sent
    // with -1 and the flag for an unknown length, while 1048576 is announced as it is.
    const bool Length = Streamer.HasContentLength() && Streamer.ContentLength() >= 1;
    // RelayDownload reads this flag afterwards to tell whether an error page is still possible.
    FHeadSent = FBrowser.SendDownloadHeaders(FFileName, Length ? Streamer.ContentLength() : -1, !Length,
                                             "application/octet-stream");
    return FHeadSent;
  }
  bool Relay(std::string_view Piece) override
  {
    std::string Problem;
    if (RelayDownloadPiece(FBrowser, Piece, Problem))
      return true;
    // Goes through Error so that a reason recorded earlier is not overwritten.
    Error(Problem);
    return false;
  }
  bool UserAborted() override { return CurrentThreadTerminated(); }
  bool HeadSent() const { return FHeadSent; }
  const std::string& Problem() const { return FProblem; }

private:
  THTMLConfigTool& FTool;
  THTTPConnection& FBrowser;
  std::string FFileName;
  std::string FProblem;
  bool FHeadSent = false;
};

// The name at the end of the URL's path, or one made up from the time.
std::string DownloadFileName(const std::string& URL)
{
  std::string Protocol, Host, Path, Fragment;
  uint16_t Port = 0;
  if (ParseURL(URL, Protocol, Host, Path, Port, Fragment))
  {
    // The query is cut off before the last slash is looked for, since it may contain slashes
    // itself: "/files/test.bin?x=1/2" gives "test.bin", where the other order would give "2".
    Path = Path.substr(0, Path.find_first_of("?#"));
    const size_t Slash = Path.rfind('/');
    std::string Name = Slash == std::string::npos ? Path : Path.substr(Slash + 1);
    if (!Name.empty())
      return Name;
  }
  // Reached when the URL cannot be parsed and also when its path ends in a slash, which leaves no
  // name.
  return "unknown_filename_" + NowFileStampStr() + ".bin";
}

} // namespace

// Leaves the line open, so that the next Line finishes it instead of starting a new one.
bool THTMLDownloadDisplay::Text(std::string_view Text)
{
  FLineOpen = true;
  return FTool.SendUTF8(EscapeHTML(Text));
}

// The prefix is written only for a line that comes in one piece. With the prefix "A: ", Line("x")
// gives "A: x", but Text("x") followed by Line("y") gives "xy". The scroll call follows each
// finished line.
bool THTMLDownloadDisplay::Line(std::string_view Text)
{
  const bool Whole = !FLineOpen;
  FLineOpen = false;
  return FTool.SendUTF8((Whole ? EscapeHTML(FPrefix) : std::string()) + EscapeHTML(Text) + "\r\n" +
                        THTMLConfigTool::ScrollScript);
}

bool THTMLDownloadDisplay::UserAborted()
{
  return FTool.PeerClosed() || CurrentThreadTerminated();
}

// A function set in the environment takes precedence over the configured settings. The server is
// looked up anew on each call.
std::string ConfiguredTestDownloadServer(const THTMLToolEnvironment& Environment)
{
  return Environment.TestDownloadServer ? Environment.TestDownloadServer()
                                        : TestDownloadServerOf(Environment.Configurator);
}

// An empty result has two meanings that HandleRequest tells apart by Problem: with a text the
// choice was wrong, without one no source was named.
std::string TConfigDownloadTool::ChosenURL(std::string& Problem) const
{
  return ChosenDownloadURL(Param("method"), Param("cdnsize"), Param("url"),
                           ConfiguredTestDownloadServer(Environment()), Problem);
}

// Fills the form from the request's own parameters, so the choices survive a submit. An empty
// method preselects cdn, and an unknown one such as "ftp" is treated as url.
void TConfigDownloadTool::WriteForm(const std::string& DisplayName)
{
  std::string Method = Param("method");
  if (Method.empty())
    Method = "cdn";
  else if (Method != "cdn" && Method != "hub")
    Method = "url";
  const int32_t Size = DownloadTestSizeOf(Param("cdnsize"));
  // Escaped once here, as the name is put into the page twice.
  const std::string Name = EscapeHTML(DisplayName);
  std::string Page = "<h1>Download test through " + Name +
                     "</h1>\r\n<p>Using this tool you may perform a download test from a remote HTTP/HTTPS "
                     "server, with the download being done through this router's interface " +
                     Name + ".</p>\r\n";
  Page += "<p>As a source of test download data, the Corvalin content delivery network (CDN) can be used, "
          "which has "
          "servers deployed world-wide. The server closed to this router will be chosen automatically - this "
          "choice "
          "is done by the CDN based on the IP source address of the DNS server/resolver used by this router. "
          "Using "
          "this source, you can validate your download speed from the public Internet.</p>\r\n";
  if (ConfiguredTestDownloadServer(Environment()).empty())
    Page += "<p>" + EscapeHTML(NoTestDownloadServerText) + "</p>\r\n";
  Page +=
      "<p>If this router is acting as a VPN Node and currently is connected to a VPN Hub, you can download "
      "data "
      "from a traffic generator running on that VPN Hub. For this to work <i>Allow HTTP test downloads</i> "
      "must "
      "be enabled in the <i>Logging & Maintenance</i> settings of the VPN Hub. Using this test, you can "
      "check "
      "the bandwidth available between this router and the VPN Hub, or test behaviour of the interface "
      "(packet "
      "loss, round trip time) when using a specified download speed.</p>\r\n"
      "<p>And finally, you may also provide the HTTP or HTTPS URL of a file to download from any server "
      "reachable. This test is often used to validate bandwidth from a server located in the same data "
      "center "
      "as the VPN Hub, or to test Internet bandwidth for any remote host (for example a server in a "
      "different "
      "country).</p>\r\n"
      "<p>The data downloaded by this router can either be discarded, or forwarded to this web browser to "
      "provide a local download.</p>\r\n"
      "<p>During the download, the download speed and packet loss is monitored and displayed. A <b>O</b> "
      "column "
      "in the output progress bar means that data was received, while a <b>.</b> means no data was received "
      "for "
      "50ms - which can be an indicator for packet loss.</p>\r\n<h2>Settings</h2>\r\n";
  // Sent before SendFormStart, which writes straight to the connection; text still waiting in Page
  // would otherwise land inside the form.
  SendUTF8(Page);
  SendFormStart("downloadtest");
  Page = std::string("<input type=radio name=\"method\" value=\"cdn\"") +
         (Method == "cdn" ? " checked" : "") +
         ">Download from Corvalin content delivery network<br><br>\r\n"
         "&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;Download size: <select name=\"cdnsize\" size=\"1\">";
  // The option whose value equals Size is marked. If Size were none of these four, no option would
  // carry the mark.
  for (const auto& [Value, Label] : {std::pair{1, "1 MByte"}, std::pair{10, "10 MByte"},
                                     std::pair{100, "100 MByte"}, std::pair{1000, "1 GByte"}})
    Page += "<option value=\"" + std::to_string(Value) + "\"" + (Value == Size ? " selected" : "") + ">" +
            Label + "</option>";
  // One of the two "Received data" choices is always sent with the form, so an empty download
  // parameter tells HandleRequest that the form has not been submitted yet. Discarding is
  // preselected each time, whatever was chosen before.
  Page += std::string("</select><br><br>\r\n<input type=radio name=\"method\" value=\"url\"") +
          (Method == "url" ? " checked" : "") +
          ">Download from HTTP/HTTPS URL<br><br>\r\n"
          "&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;URL: <input type=text name=\"url\" value=\"" +
          EscapeHTML(Param("url")) +
          "\" size=40><br><br>\r\n"
          "Received data: <input type=radio name=\"download\" value=\"0\" checked>Measure and discard "
          "<input type=radio name=\"download\" value=\"1\">Local download (send to this browser)<br>\r\n";
  SendUTF8(Page);
  SendFormEnd("OK");
}

std::string TConfigDownloadTool::RelayDownload(const std::string& URL, const std::string& Bind)
{
  THTMLRelayDisplay Display(*this, Request(), DownloadFileName(URL));
  TDownloadTestRequest Test;
  Test.URL = URL;
  Test.Bind = Bind;
  const TDownloadTestOutcome Outcome = Fetch(Test, Display);
  // After the head the browser is already saving a file, and an error page would be appended to
  // its content.
  if (Display.HeadSent())
    return {};
  std::string Problem = Display.Problem();
  // Without a connection, the text for that state replaces whatever the display had recorded.
  if (Outcome.State != crConnected)
    Problem = HTTPConnectResultText(Outcome.State);
  // Comparing rfind at position 0 with 0 tests how the text begins. A problem starting with
  // "Remote server" stands by itself, while "Timeout" would become "Error while trying to
  // download: Timeout".
  if (Problem.rfind("Remote server", 0) != 0)
    Problem = "Error while trying to download: " + Problem;
  return FormatError(Problem);
}

// The pre element keeps the CR LF of the lines as line breaks. The outcome is not looked at; the
// page shows what the display was given during the run.
void TConfigDownloadTool::MeasureOnPage(const std::string& URL, const std::string& Bind)
{
  SendUTF8("<pre>\r\n");
  THTMLDownloadDisplay Display(*this);
  TDownloadTestRequest Test;
  Test.URL = URL;
  Test.Bind = Bind;
  Test.BlankLines = true;
  Fetch(Test, Display);
  SendUTF8("</pre>\r\n");
}

TDownloadTestOutcome TConfigDownloadTool::Fetch(const TDownloadTestRequest& Test, TDownloadDisplay& Display)
{
  // A fresh streamer for each test, using the environment's name lookup. Where the data goes is up
  // to the display.
  THTTPStreamer Streamer(true, Environment().Resolve);
  return RunDownloadTest(Streamer, Test, Display, *Environment().Clock);
}

std::string TConfigDownloadTool::HandleRequest()
{
  if (std::string Error = CheckSourceObject(false); !Error.empty())
    return Error;
  const TDownloadToolSite Site = DownloadToolSite(SourceObject());
  const std::string Download = Param("download");
  std::string Problem;
  // A source is chosen only after a submit and only for an object with a download site, so the
  // first opening shows no error about a missing choice.
  const std::string URL = Site.Found && !Download.empty() ? ChosenURL(Problem) : std::string();
  // A choice that names no source (the hub, or no URL typed) shows the form
  // again, as a measurement without a source does.
  if (Download == "1" && Site.Found && (!URL.empty() || !Problem.empty()))
  {
    // The page has not begun at this point, so the problem can still be returned as a page of its
    // own.
    if (URL.empty())
      return FormatError("Error while trying to download: " + Problem);
    return RelayDownload(URL, Site.Bind);
  }
  WritePageHeader("Download test tool");
  SendScrollFunction();
  // An object without a download site gets just the empty page frame.
  if (Site.Found)
  {
    WriteForm(Site.DisplayName);
    // True when there is something to report, be it a measurement or a wrong choice. When both are
    // empty, only the form is shown.
    if (!URL.empty() || !Problem.empty())
    {
      SendUTF8(std::string("<h2>Result</h2>\r\n") + ScrollToEndScript);
      if (URL.empty())
        SendUTF8("<pre>\r\n" + EscapeHTML("Error while trying to download: " + Problem) + "\r\n</pre>\r\n");
      else
        MeasureOnPage(URL, Site.Bind);
    }
  }
  WritePageFooter();
  return {};
}

} // namespace corvalin
