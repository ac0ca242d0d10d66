// The browser's download tests through one interface of the appliance:
// "downloadtest" fetches a test file (from the test server of the settings,
// in one of four sizes) or any HTTP/HTTPS URL the user gives, and either
// measures and discards it in a worker that pushes one line of marks per
// second to the tool's output area, or relays it to the browser as a file
// while the lines are pushed. "connectivitydiagnostics" runs a fixed series
// on the LAN and the WAN side (a first 1 MB download, a 30-second download
// sized by the first one's rate, a verdict on loss and, when there was loss,
// a traceroute towards the server) and prints a report.
//
// The measurement itself is the appliance's one download test engine
// (foundation/downloadmeasurement.h) and the diagnostics series is the one
// the HTML window runs too (webui/connectivitydiagnostics.h); this file only
// connects them to forms, the bus and the browser's connection.
#pragma once

#include "webui/ajaxconfigtool.h"
#include "webui/ajaxwidgetthread.h"
#include "webui/connectivitydiagnostics.h"

#include <cstdint>
#include <string>
#include <vector>

namespace corvalin
{

class TConfiguratorAccess;
class TPersistent;

// Where a download test leaves the appliance.
struct TDownloadToolSite
{
  // False: the object has no interface.
  bool Found = false;
  // The device the connection is bound to.
  std::string Bind;
  std::string DisplayName;
};

TDownloadToolSite DownloadToolSite(const TPersistent* Object);

// The URL a user typed, made whole: "http://" in front when it names no
// scheme. Empty for one that may not be fetched: control characters or
// blanks, user information before the host, a scheme other than http and
// https, no host or a bad port.
std::string CheckedDownloadURL(const std::string& Text);

class TAjaxConfigToolDownloadTestThread : public TAJAXWidgetThread
{
public:
  enum TMode : uint8_t
  {
    dmNotStarted = 0,
    dmDownload = 1,
    dmDiagnostics = 4,
  };
  TAjaxConfigToolDownloadTestThread(TAjaxMessageHandler& Bus, std::string InstanceName,
                                    const TClockSource& Clock = TClockSource::Real(),
                                    THostResolveCallback Resolve = nullptr);
  ~TAjaxConfigToolDownloadTestThread() override;

  // Store what the run needs and choose its mode, once: false when a mode
  // was chosen before. The caller then hands the thread to the worker set.
  bool StartDownload(const std::string& URL, const std::string& Bind, int64_t TimeLimitMs, int64_t SizeLimit);
  // CustomURL empty: the test files of Server. The LAN side is tested
  // through tun0, the WAN side through WANDevice.
  bool StartDiagnostics(const std::string& CustomURL, const std::string& Server,
                        const std::string& WANDevice);
  TMode Mode() const { return FMode; }

protected:
  void Execute() override;

private:
  void RunDownload();
  void RunDiagnostics();

  THostResolveCallback FResolve;
  TMode FMode = dmNotStarted;
  std::string FURL;
  std::string FBind;
  std::string FServer;
  std::string FWANDevice;
  int64_t FTimeLimitMs = 0;
  int64_t FSizeLimit = 0;
};

class TAJAXConfigDownloadTool : public TAJAXConfigTool
{
public:
  using TAJAXConfigTool::TAJAXConfigTool;
  std::string HandleRequest() override;
  // Runs the test on the request's own connection and relays the body to
  // the browser: the download head once the server answered (its length
  // when the server sent one, else a connection that closes at the end),
  // or 204 when no download took place.
  void RunBrowserDownload(const std::string& URL, const std::string& Bind);

private:
  // The URL of the form's choice; empty (with Problem set) when none.
  std::string ChosenURL(std::string& Problem) const;
};

class TAJAXConfigConnectivityDiagnosticsTool : public TAJAXConfigTool
{
public:
  using TAJAXConfigTool::TAJAXConfigTool;
  std::string HandleRequest() override;
};

// The test server of the settings: the environment's, or the LAN settings'.
std::string ConfiguredTestDownloadServer(const TAjaxWidgetEnvironment& Environment);
// The LAN settings' test server (empty without one).
std::string TestDownloadServerOf(TConfiguratorAccess* Configurator);
// The test file of the size "cdnsize" names (1, 10, 100, 1000 MByte; 10 for
// anything else).
int32_t DownloadTestSizeOf(const std::string& Text);

// The URL a download test form chose: Method "cdn" (or empty) the test file
// of CDNSize on Server, "hub" none, anything else the user's URL checked.
// Empty (Problem set when the choice cannot be fetched) when none.
std::string ChosenDownloadURL(const std::string& Method, const std::string& CDNSize, const std::string& Text,
                              const std::string& Server, std::string& Problem);

// One piece of a download relayed to the browser that asked for it, which
// may take at most a second to accept it; false (Problem says why) when it
// does not.
bool RelayDownloadPiece(THTTPConnection& Browser, std::string_view Piece, std::string& Problem);

} // namespace corvalin
