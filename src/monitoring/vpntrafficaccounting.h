// The configuration object "Traffic Accounting": the traffic accounting with
// the settings of the report upload (reporting server URL, account, password,
// commit interval, the switch) and the tool "trafficstats" that draws the
// pairs' 24-hour graphs.
//
// The URL carries the account's password as a query parameter because the
// reporting server expects it there; no log line ever shows it (the log URL
// says "XXXXXXXX"), and a plain http:// URL is warned about whenever
// reporting is switched on with it, because the password then travels in
// clear.
#pragma once

#include "foundation/fixedcriticalsection.h"
#include "monitoring/trafficaccounting.h"
#include "monitoring/trafficreport.h"

#include <string>

namespace corvalin
{

class TVPNTrafficAccounting : public TTrafficAccounting
{
public:
  static const TPropertyTable& ClassProperties();
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  TVPNTrafficAccounting(TTargetTrafficTotals& Totals, TTargetNamer Namer = nullptr,
                        int64_t BacklogLimit = DefaultTrafficBacklogLimit(),
                        TTrafficReportEnvironment Reports = TTrafficReportEnvironment::System());

  std::string GetReportingServerURL() const;
  // Only http:// and https:// URLs (any case) are taken; an empty one
  // switches reporting off and keeps the stored URL.
  void SetReportingServerURL(const std::string& Value);
  std::string GetReportingServerUsername() const;
  void SetReportingServerUsername(const std::string& Value);
  std::string GetReportingServerPassword() const;
  // Refused (the old one kept) when it holds "<" or ">".
  void SetReportingServerPassword(const std::string& Value);
  // On only with URL, user name and password set.
  void SetServerReportingEnabled(bool Value) override;

  // The request URL as logged: the password replaced by "XXXXXXXX".
  std::string LogURL(const std::string& Serial) const;
  // The request URL as sent.
  std::string RequestURL(const std::string& Serial) const;

protected:
  // One upload of the whole backlog; a 200 answer clears it.
  void CommitReport() override;

private:
  void WarnOfPlainHTTP() const;

  TTrafficReportEnvironment FReports;
  mutable TFixedCriticalSection FLock{this};
  std::string FURL;
  std::string FUsername;
  std::string FPassword;
};

} // namespace corvalin
