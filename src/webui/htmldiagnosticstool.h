// The plain HTML connectivity diagnostics window ("connectivitydiagnostics"):
// the form (the settings' test server or a URL the user gives) and, once
// started, the report of the appliance's one diagnostics series
// (webui/connectivitydiagnostics.h) written on the page as it runs, every
// line escaped and followed by the scroll call.
#pragma once

#include "webui/connectivitydiagnostics.h"
#include "webui/htmlconfigtool.h"

namespace corvalin
{

class TConfigConnectivityDiagnosticsTool : public THTMLConfigTool, public TDiagnosticsReport
{
public:
  using THTMLConfigTool::THTMLConfigTool;
  std::string HandleRequest() override;

  // The report's side, on this page.
  bool Line(const std::string& Text) override;
  std::unique_ptr<TDownloadDisplay> Display(std::string_view Prefix) override;
  TDownloadTestOutcome Fetch(const TDownloadTestRequest& Request, TDownloadDisplay& Display) override;
  bool RunProgram(const std::vector<std::string>& Argv, const std::function<bool(const std::string&)>& Sink,
                  int32_t TimeoutMs, size_t MaxLines) override;
  bool Stopped() override;

private:
  void WriteForm(bool Custom, const std::string& URLText);
};

} // namespace corvalin
