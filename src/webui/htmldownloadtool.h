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
  // The settings' test server.
  std::string TestServer() const;
  void WriteForm(const std::string& DisplayName);
};

} // namespace corvalin
