/*
 * Downloads through the LAN device and then the WAN device, and traces the route where the longer
 * download shows loss. Run calls DiagnoseInterface for each side; a side that fails returns early
 * without stopping the other, while a reader who has gone or a stop request ends the run. The
 * first download's average rate chooses the size of the second, and the second's lossy and silent
 * rows decide whether Traceroute runs.
 */
#include "webui/connectivitydiagnostics.h"

#include "foundation/inputvalidation.h"
#include "foundation/networktoolcommands.h"

#include <arpa/inet.h>

namespace corvalin
{

std::string DiagnosticsTraceTarget(const std::string& EdgeIP, const std::string& Host)
{
  // Sixteen bytes hold either form, 4 for IPv4 and 16 for IPv6; only inet_pton's return value
  // matters here.
  unsigned char Address[16];
  if (!EdgeIP.empty() &&
      (inet_pton(AF_INET, EdgeIP.c_str(), Address) == 1 || inet_pton(AF_INET6, EdgeIP.c_str(), Address) == 1))
    return EdgeIP;
  // A leading '-' is refused so that the target cannot be taken for an option on the command line.
  if (!Host.empty() && Host.front() != '-' && IsValidHostOrIP(Host))
    return Host;
  return {};
}

std::vector<std::string> DiagnosticsTraceCommand(const std::string& Device, const std::string& Target)
{
  TTracerouteOptions Options;
  Options.Device = Device;
  Options.ICMP = true;
  return TracerouteCommand("", Options, Target);
}

TConnectivityDiagnostics::TConnectivityDiagnostics(TDiagnosticsReport& Report, TDiagnosticsSettings Settings)
    : FReport(Report), FSettings(std::move(Settings))
{
  // Filled in once here, because the same value later serves as the download's bind device and the
  // traceroute's device.
  if (FSettings.WANDevice.empty())
    FSettings.WANDevice = DefaultWANDevice;
}

void TConnectivityDiagnostics::Run()
{
  // One source is enough; when both are set, DiagnoseInterface prefers the custom URL.
  if (FSettings.CustomURL.empty() && FSettings.Server.empty())
  {
    FReport.Line(NoTestDownloadServerText);
    return;
  }
  if (!FReport.Line("Testing LAN interface performance..."))
    return;
  DiagnoseInterface(std::string(LANDevice), "LAN");
  if (FReport.Stopped() || !FReport.Line("Testing WAN interface performance..."))
    return;
  DiagnoseInterface(FSettings.WANDevice, "WAN");
  FReport.Line("End of test.");
}

bool TConnectivityDiagnostics::Measure(const TDownloadTestRequest& Request, TDownloadTestOutcome& Outcome)
{
  {
    // The inner block ends the display's life before any further line goes to the report.
    std::unique_ptr<TDownloadDisplay> Display = FReport.Display(Prefix);
    Outcome = FReport.Fetch(Request, *Display);
  }
  if (Outcome.State != crConnected)
  {
    FReport.Line("| [ERROR] Error while trying to download: " +
                 std::string(HTTPConnectResultText(Outcome.State)));
    return false;
  }
  // A connected download that was lost or aborted also ends this side, without a line from here.
  return !Outcome.Result.Lost && !Outcome.Result.UserAborted;
}

void TConnectivityDiagnostics::DiagnoseInterface(const std::string& Device, const std::string& Label)
{
  const bool Custom = !FSettings.CustomURL.empty();
  const std::string Source = Custom ? ShownServerText(FSettings.CustomURL) : std::string("CDN");
  TDownloadTestRequest Request;
  Request.URL = Custom ? FSettings.CustomURL : CDNDownloadURL(FSettings.Server, 1);
  Request.Bind = Device;
  Request.Options.LinePrefix = Prefix;
  Request.Options.LineEnd = " ";
  // The limit is 5000 bytes above FirstDownloadEnough, so a download cut off by it still passes
  // the check below.
  Request.Options.SizeLimit = FirstDownloadLimit;
  if (!FReport.Line("| " + Label + ": Trying to download 1MB from " + Source + "..."))
    return;
  TDownloadTestOutcome First;
  if (!Measure(Request, First))
    return;
  if (First.Result.Total > 0 && First.Result.Total < FirstDownloadEnough)
  {
    FReport.Line(
        "| [ERROR] We only received " + std::to_string(First.Result.Total) +
        " bytes - it looks like the download got stuck. Check if this interface has got an MTU problem.");
    return;
  }
  const int64_t Rate = First.Result.AverageKbits;
  // The file should outlast the 30 seconds: at 2000 kbit/s they carry 7.5 MB, so 10 is enough, and
  // at 20000 kbit/s 75 MB, so 100 is. A custom URL keeps its one file.
  if (!Custom)
    Request.URL = CDNDownloadURL(FSettings.Server, Rate <= 2000 ? 10 : Rate <= 20000 ? 100 : 1000);
  // Request is reused, so the first download's byte limit must go, or it would end this one after
  // about 1 MB.
  Request.Options.SizeLimit = 0;
  Request.Options.TimeLimitMs = LongDownloadMs;
  if (!FReport.Line("| " + Label + " trying a 30 seconds download with maximum speed from " + Source + "..."))
    return;
  TDownloadTestOutcome Long;
  if (!Measure(Request, Long))
    return;
  // Both counts must stay low: 5 lossy and 2 silent rows still pass, while 6 lossy or 3 silent
  // rows lead to the traceroute.
  if (Long.Result.LossyRows <= 5 && Long.Result.SilentRows <= 2)
  {
    FReport.Line("| " + Label + ": no packet loss or drop-outs seen.");
    return;
  }
  FReport.Line("| We are seeing packet loss or drop-outs.");
  FReport.Line("| We'll now do a traceroute to the destination to see if there is a routing problem.");
  // Without the edge server's own address, the address the download
  // reached: no second lookup that could lead elsewhere.
  const std::string Target =
      DiagnosticsTraceTarget(Long.EdgeIP, Long.PeerAddress.empty() ? Long.Host : Long.PeerAddress);
  if (Target.empty())
  {
    FReport.Line(
        "| Failed doing a traceroute to the download server: its address is no IP address or host name");
    return;
  }
  // DiagnosticsTraceTarget returns EdgeIP unchanged when it picks it, so this comparison selects
  // the matching wording.
  FReport.Line(Target == Long.EdgeIP
                   ? "| Doing traceroute to CDN server at " + Target + "..."
                   : "| Trying to do a traceroute to the download server " + Target + "...");
  Traceroute(Device, Target);
}

void TConnectivityDiagnostics::Traceroute(const std::string& Device, const std::string& Target)
{
  // The sink captures this by reference, so it may run only until RunProgram returns.
  int32_t Lines = 0;
  const bool Started = FReport.RunProgram(
      DiagnosticsTraceCommand(Device, Target),
      [this, &Lines](const std::string& Line)
      {
        ++Lines;
        // The line is cut before ShownServerText and the prefix are applied, so the limit counts
        // the program's own bytes. Returning false ends the output early.
        return !FReport.Stopped() &&
               FReport.Line(std::string(Prefix) + ShownServerText(Line.substr(0, MaxTraceLine)));
      },
      TraceTimeoutMs, MaxTraceLines);
  if (!Started)
    FReport.Line("| traceroute could not be started.");
  else if (Lines > 10)
    FReport.Line("| [HINT] This is quite a lot of hops to the CDN.");
}

} // namespace corvalin
