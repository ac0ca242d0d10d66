/*
 * Holds the settings for sending sampled VPN traffic to a reporting server and posts the collected
 * backlog there over HTTP. The setters keep URL, username and password under one lock, announce
 * real changes, and let reporting be switched on only while all three are filled in. CommitReport
 * turns the base class's backlog into a multipart body, sends it to a URL built from those
 * settings, and empties the backlog only after the server answers 200. Log lines use a second form
 * of the URL with the password masked.
 */
#include "monitoring/vpntrafficaccounting.h"

#include "config/configtypes.h"
#include "foundation/httpheaderlines.h"
#include "foundation/inputvalidation.h"
#include "foundation/log.h"
#include "foundation/tokens.h"
#include "foundation/urlencoding.h"

namespace corvalin
{

namespace
{

bool HasWebScheme(const std::string& URL)
{
  const std::string Lower = LowerCaseASCII(URL);
  return Lower.rfind("https://", 0) == 0 || Lower.rfind("http://", 0) == 0;
}

bool IsPlainHTTP(const std::string& URL)
{
  return LowerCaseASCII(URL).rfind("http://", 0) == 0;
}

} // namespace

const TPropertyTable& TVPNTrafficAccounting::ClassProperties()
{
  using C = TVPNTrafficAccounting;
  // Built once, on the first call. ServerReportingEnabled comes after the three values it depends
  // on; a caller applying properties in table order needs that, since the setter turns true into
  // false while one of them is empty.
  static const TPropertyTable Table =
      TPropertyTableBuilder<C, TConfigurableObject>("TVPNTrafficAccounting")
          .Add("CommitInterval", &C::GetCommitInterval, &C::SetCommitInterval,
               Shown(
                   "Commit Interval",
                   "Interval in minutes on how often to commit sampled traffic data to the reporting server. "
                   "Samples are taken once per minute, which also is the minimum value for the commit "
                   "interval. Default value is 5 minutes.")
                   .Limits(1, 60))
          .Add("ReportingServerURL", &C::GetReportingServerURL, &C::SetReportingServerURL,
               Shown(
                   "Reporting Server URL",
                   "This is the URL of the reporting server sampled traffic data should be sent to. This is "
                   "the full URL of the webserver script accepting the data. Both http:// and https:// (SSL) "
                   "URLs are supported. Example: https://reports.example.com/traffic/collect.php")
                   .Limits(0, 255))
          .Add("ReportingServerUsername", &C::GetReportingServerUsername, &C::SetReportingServerUsername,
               Shown("Reporting Server Username",
                     "This is the account username to be used when committing data to the accounting server. "
                     "This must match an existing account on the chosen server.")
                   .Limits(0, 64))
          .Add<TPasswordString>(
              "ReportingServerPassword", &C::GetReportingServerPassword, &C::SetReportingServerPassword,
              Shown("Reporting Server Password",
                    "This is the account password to be used when committing data to the accounting server. "
                    "This must match an existing account on the chosen server.")
                  .Limits(0, 64))
          .Add("ServerReportingEnabled", &C::GetServerReportingEnabled, &C::SetServerReportingEnabled,
               Shown("Server Reporting enabled",
                     "This decides if the server reporting functionality is enabled. You may only enable it "
                     "after [i]Reporting Server URL[/i], [i]Reporting Server Username[/i] and [i]Reporting "
                     "Server Password[/i] are configured."))
          .Build();
  return Table;
}

TVPNTrafficAccounting::TVPNTrafficAccounting(TTargetTrafficTotals& Totals, TTargetNamer Namer,
                                             int64_t BacklogLimit, TTrafficReportEnvironment Reports)
    : TTrafficAccounting(Totals, std::move(Namer), BacklogLimit), FReports(std::move(Reports))
{
  SetObjectName("TrafficAccounting");
  SetVisibleName("Traffic Accounting");
  SetDescription(
      "Using this object you may configure the integrated traffic accounting system. For all tunnels and VPN "
      "client connections, data transfer is measured once per second. The gathered data may be viewed with "
      "the [i]Realtime 24h traffic statistics[/i] tool. In addition, sampled data may be committed at "
      "configured intervals to a central traffic accounting server, where the data may later be downloaded "
      "to generate monthly traffic statistics.");
  SetStoredInFile(true);
  HTMLTools().AddTool("trafficstats", "Realtime 24h traffic statistics", "", false, false);
  AJAXTools().AddTool("trafficstats", "Realtime 24h traffic statistics", "", false, false);
}

std::string TVPNTrafficAccounting::GetReportingServerURL() const
{
  TLockGuard Guard(FLock);
  return FURL;
}

void TVPNTrafficAccounting::SetReportingServerURL(const std::string& Value)
{
  if (Value.empty())
  {
    TTrafficAccounting::SetServerReportingEnabled(false);
    return;
  }
  // A URL without a web scheme is dropped silently: the earlier one stays and no change is
  // announced.
  if (!HasWebScheme(Value))
    return;
  {
    TLockGuard Guard(FLock);
    if (FURL == Value)
      return;
    FURL = Value;
  }
  // The inner block has ended, so Changed and the warning run without FLock; WarnOfPlainHTTP takes
  // that lock itself through the getter.
  Changed(false);
  if (GetServerReportingEnabled())
    WarnOfPlainHTTP();
}

std::string TVPNTrafficAccounting::GetReportingServerUsername() const
{
  TLockGuard Guard(FLock);
  return FUsername;
}

void TVPNTrafficAccounting::SetReportingServerUsername(const std::string& Value)
{
  {
    TLockGuard Guard(FLock);
    if (FUsername == Value)
      return;
    FUsername = Value;
  }
  Changed(false);
  // Reporting cannot go on without an account name. The base setter is called directly because
  // switching off needs no completeness check.
  if (Value.empty())
    TTrafficAccounting::SetServerReportingEnabled(false);
}

std::string TVPNTrafficAccounting::GetReportingServerPassword() const
{
  TLockGuard Guard(FLock);
  return FPassword;
}

void TVPNTrafficAccounting::SetReportingServerPassword(const std::string& Value)
{
  // This check only logs; the password is still stored unless the angle bracket test below refuses
  // it. Both run before the comparison with the stored value, so setting the same password again
  // logs again.
  if (!Value.empty() && !IsValidName(Value))
    Log(lsCritical,
        "The traffic accounting password contains illegal characters. In future firmware releases, "
        "this password will no longer be accepted.");
  if (Value.find_first_of("<>") != std::string::npos)
  {
    Log(lsCritical, "The traffic accounting password contains illegal characters (angle brackets). These "
                    "characters are not allowed. The password will not be set. Change it NOW!");
    // The earlier password and the reporting state stay as they were.
    return;
  }
  {
    TLockGuard Guard(FLock);
    if (FPassword == Value)
      return;
    FPassword = Value;
  }
  Changed(false);
  if (Value.empty())
    TTrafficAccounting::SetServerReportingEnabled(false);
}

void TVPNTrafficAccounting::SetServerReportingEnabled(bool Value)
{
  // Asking for true while a setting is missing switches reporting off rather than leaving it
  // alone: with an empty password, true becomes false.
  bool Complete = false;
  {
    TLockGuard Guard(FLock);
    Complete = !FURL.empty() && !FUsername.empty() && !FPassword.empty();
  }
  TTrafficAccounting::SetServerReportingEnabled(Value && Complete);
  // Reads the state back instead of testing Value, since the request may have been refused just
  // above.
  if (GetServerReportingEnabled())
    WarnOfPlainHTTP();
}

void TVPNTrafficAccounting::WarnOfPlainHTTP() const
{
  if (IsPlainHTTP(GetReportingServerURL()))
    Log(lsWarning, "Traffic accounting reports go to a plain http:// URL: the reporting server's password "
                   "travels in clear");
}

// Carries the real password, so the result is for sending only; log lines take LogURL. One lock
// covers all three fields, so no setter can change one halfway. Encoding keeps an "&" in a name or
// password from starting a new parameter: "a&b" goes out as "a%26b".
std::string TVPNTrafficAccounting::RequestURL(const std::string& Serial) const
{
  TLockGuard Guard(FLock);
  return FURL + "?act=put&account=" + URLEncode(FUsername) + "&password=" + URLEncode(FPassword) +
         "&serial=" + Serial;
}

// Mirrors RequestURL's layout, so a change to one belongs in the other. The mask has a fixed
// length and does not reveal the password's.
std::string TVPNTrafficAccounting::LogURL(const std::string& Serial) const
{
  TLockGuard Guard(FLock);
  return FURL + "?act=put&account=" + URLEncode(FUsername) + "&password=XXXXXXXX&serial=" + Serial;
}

void TVPNTrafficAccounting::CommitReport()
{
  // Without a serial source, or with an empty serial, nothing is sent or logged and the backlog is
  // kept.
  const std::string Serial = FReports.Serial ? FReports.Serial() : std::string();
  if (Serial.empty())
    return;
  // A reference, not a copy: clearing it below empties the base class's own backlog.
  std::deque<TTrafficAccountingLogEntry>& Entries = MutableBacklog();
  if (Entries.empty())
  {
    Log(lsInformational, "Traffic accounting reporting is enabled, but there is not traffic data to commit");
    return;
  }
  const std::string Part = TrafficReportPart(Entries);
  // The boundary is derived from the finished part, and the same string must appear in both the
  // body and the Content-Type header. Content-Length counts the final body, so Body must not
  // change after the headers are built.
  const std::string Boundary = TrafficReportBoundary(Part, FReports.Token);
  const std::string Body = TrafficReportBody(Part, Boundary);
  const std::vector<std::string> Headers = {"User-Agent: Corvalin Traffic Accounting",
                                            "Accept: text/html,text/plain", "Connection: close",
                                            "Content-Type: multipart/form-data; boundary=" + Boundary,
                                            "Content-Length: " + std::to_string(Body.size())};
  std::string StatusLine;
  std::string ErrorText;
  if (!FReports.Send(RequestURL(Serial), Headers, Body, StatusLine, ErrorText))
  {
    Log(lsAlert, "Unable to submit traffic accounting data to server with URL " + LogURL(Serial) +
                     ", the following error occured: " + TrimBlanks(ErrorText));
    // The entries stay in the backlog, so a later commit can send them again.
    return;
  }
  // Expects the line to begin with the code itself: "200 OK" matches, "HTTP/1.1 200 OK" would not.
  if (StatusLine.rfind("200", 0) == 0)
  {
    // The count has to be logged before the clear, or it would read 0.
    Log(lsInformational,
        "Committed " + std::to_string(Entries.size()) + " traffic accounting entries to server");
    Entries.clear();
    return;
  }
  // Any other answer, a redirect such as "302 Found" included, counts as a failure and also keeps
  // the entries.
  Log(lsAlert, "Unable to submit traffic accounting data to server with URL " + LogURL(Serial) +
                   ", webserver reported the following error: " + StatusLine);
}

} // namespace corvalin
