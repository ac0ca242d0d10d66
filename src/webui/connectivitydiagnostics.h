// The connectivity diagnostics series, shared by the browser's two front
// ends (the AJAX tool's worker and the plain HTML window): on the LAN side
// and then on the WAN side a first download of 1 MB, a 30-second download
// sized by the first one's rate, a verdict on loss and, when there was loss,
// a traceroute towards the server. The front ends only say where the report
// goes, how a download is fetched and how a program runs.
//
// Nothing a server sends reaches a command: the server's own address is
// traced only when it is an IP address as inet_pton reads it, or else the
// address the download reached (or the URL's host) when it passes the host
// check; the program gets an argument list with "--" before the address.
#pragma once

#include "foundation/downloadmeasurement.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace corvalin
{

// Where the series reports and how it reaches the network.
class TDiagnosticsReport
{
public:
  virtual ~TDiagnosticsReport() = default;
  // One whole line of the report; false once nobody reads any more.
  virtual bool Line(const std::string& Text) = 0;
  // The display of one measurement, whose whole lines start with Prefix.
  virtual std::unique_ptr<TDownloadDisplay> Display(std::string_view Prefix) = 0;
  // One download test on a client of its own.
  virtual TDownloadTestOutcome Fetch(const TDownloadTestRequest& Request, TDownloadDisplay& Display) = 0;
  // Runs Argv (never a shell) and hands each output line to Sink until it
  // returns false, MaxLines went out or TimeoutMs passed; false when it could
  // not start.
  virtual bool RunProgram(const std::vector<std::string>& Argv,
                          const std::function<bool(const std::string&)>& Sink, int32_t TimeoutMs,
                          size_t MaxLines) = 0;
  // True once the run should end (the daemon stops).
  virtual bool Stopped() = 0;
};

struct TDiagnosticsSettings
{
  // Empty: the test files of Server.
  std::string CustomURL;
  std::string Server;
  // The LAN side is tested through LANDevice, the WAN side through
  // WANDevice (the default WAN device when empty).
  std::string WANDevice;
};

// The address a traceroute of the diagnostics goes to: the edge server's
// address when the server named one that is an IPv4 or IPv6 address, else
// Fallback (the address the download reached, or the URL's host) when it is
// a host name or an address; empty when neither may be traced.
std::string DiagnosticsTraceTarget(const std::string& EdgeIP, const std::string& Fallback);
// The traceroute of the diagnostics through Device towards Target (see
// DiagnosticsTraceTarget): ICMP probes, "--" before the address.
std::vector<std::string> DiagnosticsTraceCommand(const std::string& Device, const std::string& Target);

class TConnectivityDiagnostics
{
public:
  static constexpr std::string_view LANDevice = "tun0";
  static constexpr std::string_view DefaultWANDevice = "eth1";
  // The first download: 1 MiB and a little more, and what counts as having
  // got through.
  static constexpr int64_t FirstDownloadLimit = 1053576;
  static constexpr int64_t FirstDownloadEnough = 1048576;
  static constexpr int64_t LongDownloadMs = 30000;
  static constexpr std::string_view Prefix = "  | ";
  // Longer lines of a traceroute are cut.
  static constexpr size_t MaxTraceLine = 256;
  static constexpr int32_t MaxTraceLines = 64;
  static constexpr int32_t TraceTimeoutMs = 120000;

  TConnectivityDiagnostics(TDiagnosticsReport& Report, TDiagnosticsSettings Settings);

  // Both sides, with "End of test." after them.
  void Run();
  void DiagnoseInterface(const std::string& Device, const std::string& Label);

private:
  // One download through Request's device; false (with the reason on the
  // report where there is one) when the series ends with it.
  bool Measure(const TDownloadTestRequest& Request, TDownloadTestOutcome& Outcome);
  void Traceroute(const std::string& Device, const std::string& Target);

  TDiagnosticsReport& FReport;
  TDiagnosticsSettings FSettings;
};

} // namespace corvalin
