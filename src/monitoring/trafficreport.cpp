/*
 * Turns the accounting backlog into the text of a multipart upload and supplies the default ways
 * to read the serial, send a request and draw tokens. The part is built first, because the
 * boundary is chosen by searching that finished text, and the body then wraps the same part in the
 * boundary.
 */
#include "monitoring/trafficreport.h"

#include "config/deviceidentity.h"
#include "foundation/datetimetext.h"
#include "foundation/randomtoken.h"
#include "foundation/sendhttprequest.h"
#include "foundation/urlencoding.h"

namespace corvalin
{

TTrafficReportEnvironment TTrafficReportEnvironment::System(const std::string& Device)
{
  TTrafficReportEnvironment Environment;
  Environment.Serial = [] { return HasValidSerial() ? DeviceIdentity().Serial : std::string(); };
  Environment.Send = [Device](const std::string& URL, const std::vector<std::string>& Headers,
                              const std::string& Body, std::string& StatusLine, std::string& ErrorText)
  {
    std::string RequestURL = URL;
    std::vector<std::string> ResponseHeaders;
    std::string ResponseBody = Body;
    // The body is sent from and the answer's body read into the same text.
    return SendHTTPRequest(ErrorText, 1, RequestURL, StatusLine, &Headers, ResponseHeaders, ResponseBody,
                           Device, true);
  };
  Environment.Token = [] { return RandomToken(); };
  return Environment;
}

std::string TrafficReportPart(const std::deque<TTrafficAccountingLogEntry>& Backlog)
{
  std::string Part = "Content-Disposition: form-data; name=\"traffic\"; filename=\"traffic.txt\"\r\n"
                     "Content-Type: text/plain\r\n\r\n";
  for (const TTrafficAccountingLogEntry& Entry : Backlog)
    Part += DateTimeToCompactStr(Entry.Time) + " " + URLEncode(Entry.Source) + " " +
            URLEncode(Entry.Destination) + " " + std::to_string(Entry.GrossBytes) + " " +
            std::to_string(Entry.NetBytes) + "\r\n";
  return Part;
}

std::string TrafficReportBoundary(const std::string& Part, const std::function<std::string()>& Token)
{
  std::string Boundary = Token();
  // An empty token would leave a bare "--" as delimiter, and one found in the part would end it
  // early. Token must sooner or later return a new value, since the loop has no limit.
  while (Boundary.empty() || Part.find(Boundary) != std::string::npos)
    Boundary = Token();
  return Boundary;
}

std::string TrafficReportBody(const std::string& Part, const std::string& Boundary)
{
  // Part has to end in CR LF, as TrafficReportPart leaves it, so that the closing delimiter starts
  // a line.
  return "--" + Boundary + "\r\n" + Part + "--" + Boundary + "--\r\n";
}

} // namespace corvalin
