// The upload of the traffic accounting's backlog to the reporting server: a
// multipart form with one file field "traffic" ("traffic.txt", text/plain)
// holding one line per backlog entry:
//   yyyymmddhhnnss source destination gross net CR LF
// (names URL-encoded, so every line has exactly five fields), POSTed to the
// report URL. Status 200 clears the backlog; anything else keeps it.
#pragma once

#include "monitoring/trafficaccounting.h"

#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace corvalin
{

// One exchange with the server: true with the status line (without its
// protocol word) when it completed, false with an error text otherwise.
using TTrafficReportSender =
    std::function<bool(const std::string& URL, const std::vector<std::string>& Headers,
                       const std::string& Body, std::string& StatusLine, std::string& ErrorText)>;

struct TTrafficReportEnvironment
{
  // The device serial, empty when the device has none that is valid
  // (nothing is committed then).
  std::function<std::string()> Serial;
  TTrafficReportSender Send;
  // Boundaries of the multipart body.
  std::function<std::string()> Token;

  // The appliance's: its serial, SendHTTPRequest bound to Device (the
  // tunnel's interface) with the server certificate checked, RandomToken.
  static TTrafficReportEnvironment System(const std::string& Device = "tun0");
};

// The file part's text: its head lines and one line per entry.
std::string TrafficReportPart(const std::deque<TTrafficAccountingLogEntry>& Backlog);
// A boundary that occurs nowhere in Part.
std::string TrafficReportBoundary(const std::string& Part, const std::function<std::string()>& Token);
std::string TrafficReportBody(const std::string& Part, const std::string& Boundary);

} // namespace corvalin
