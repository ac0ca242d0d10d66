// The plain HTML download test window ("downloadtest") through one interface
// of the appliance: a test file of the settings' test server in one of four
// sizes, or any HTTP/HTTPS URL the user gives, either measured on the page
// (one line of marks per second, written as the second ends) or relayed to
// the browser as a file.
//
// The measurement is the appliance's one download test engine
// (foundation/downloadmeasurement.h); the URL check and the relay are the
// AJAX tool's. Everything a server or the user sends is escaped on the page.
// A relayed download that fails before its head went out answers an error
// page with the reason (a server's error status included), never a bare line.
#pragma once

#include "foundation/downloadmeasurement.h"
#include "webui/htmlconfigtool.h"

namespace corvalin
{

// The settings' test server for the HTML windows: the environment's, or the
// LAN settings'.
std::string ConfiguredTestDownloadServer(const THTMLToolEnvironment& Environment);

// Scrolls a growing page to its end, in the lines the windows write it.
inline constexpr const char* ScrollToEndScript =
    "<script type=\"text/javascript\">\r\n"
    "document.documentElement.scrollTop=document.documentElement.scrollHeight-"
    "document.documentElement.clientHeight;\r\n"
    "</script>\r\n";

// The page as a measurement's display: pieces and lines escaped, whole
// lines after Prefix, each line followed by the scroll call. A browser that
// closed the window, or the daemon stopping, ends the run.
class THTMLDownloadDisplay : public TDownloadDisplay
{
public:
  explicit THTMLDownloadDisplay(THTMLConfigTool& Tool, std::string Prefix = {})
      : FTool(Tool), FPrefix(std::move(Prefix))
  {
  }
  bool Text(std::string_view Text) override;
  bool Line(std::string_view Text) override;
  bool UserAborted() override;

private:
  THTMLConfigTool& FTool;
  std::string FPrefix;
  bool FLineOpen = false;
};

class TConfigDownloadTool : public THTMLConfigTool
{
public:
  using THTMLConfigTool::THTMLConfigTool;
  std::string HandleRequest() override;

  // The file relayed on this connection; the error page when no head went
  // out.
  std::string RelayDownload(const std::string& URL, const std::string& Bind);
  // The measurement's lines on the page, between "<pre>" and "</pre>".
  void MeasureOnPage(const std::string& URL, const std::string& Bind);

protected:
  // The download itself (a request on a streamer of its own); a test puts a
  // scripted server's answer here.
  virtual TDownloadTestOutcome Fetch(const TDownloadTestRequest& Test, TDownloadDisplay& Display);

private:
  // The URL of the form's choice; empty (with Problem set when the choice
  // cannot be fetched) when none.
  std::string ChosenURL(std::string& Problem) const;
  void WriteForm(const std::string& DisplayName);
};

} // namespace corvalin
