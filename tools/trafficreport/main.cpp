// The traffic accounting's report upload with the daemon's own classes and
// HTTP client, against a reporting server of the tests: two pairs carry
// traffic, then one minute tick per minute given, each committing the
// backlog (commit interval 1). Prints "minute M backlog N" after each tick.
//
//   corvalin-trafficreport [--step] URL MINUTES [DEVICE]
//
// With --step it reads one line from stdin before each minute (and stops at
// the end of its input), so that a test can change the server's answer
// between two commits.
// DEVICE (default "lo") is the interface the client binds to. When
// CORVALIN_TRAFFICREPORT_CA names a PEM file, its CA certificates are trusted
// by this process (a test CA). At the end it prints "seconds S" (the run's
// wall time) and "maxrss KB" (its peak resident memory), for the hostile
// servers' bounds.
#include "foundation/datetime.h"
#include "foundation/httpscertvalidator.h"
#include "foundation/logsink.h"
#include "foundation/monotonicclock.h"
#include "monitoring/vpntrafficaccounting.h"
#include "tunnels/targettraffictotals.h"

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace
{

// The log lines on stdout, for the test to read.
class TPrintedLog final : public corvalin::TLogSink
{
public:
  void Add(corvalin::TLogSeverity Severity, std::string_view Message) override
  {
    std::cout << "log " << int(Severity) << " " << Message << std::endl;
  }
};

} // namespace

int main(int argc, char** argv)
{
  using namespace corvalin;
  const bool Step = argc > 1 && std::string(argv[1]) == "--step";
  if (Step)
  {
    --argc;
    ++argv;
  }
  if (argc < 3)
  {
    std::cerr << "usage: corvalin-trafficreport [--step] URL MINUTES [DEVICE]\n";
    return 2;
  }
  const std::string URL = argv[1];
  const int Minutes = std::atoi(argv[2]);
  const std::string Device = argc > 3 ? argv[3] : "lo";
  TPrintedLog Printed;
  SetLogSink(&Printed);
  if (const char* CAFile = std::getenv("CORVALIN_TRAFFICREPORT_CA"))
  {
    std::ifstream CA(CAFile);
    std::stringstream Pem;
    Pem << CA.rdbuf();
    if (AddHTTPSTrustedCertificates(Pem.str()) < 1)
    {
      std::cerr << "no CA certificate in " << CAFile << "\n";
      return 1;
    }
  }
  const int64_t Start = GetMonotonicMilliseconds();

  TTrafficReportEnvironment Reports = TTrafficReportEnvironment::System(Device);
  Reports.Serial = [] { return std::string("CV-TEST-0001"); };
  TTargetTrafficTotals Totals;
  auto Namer = [](int32_t Target) -> std::string {
    return Target == 1 ? "LAN" : Target == 2 ? "Paris Office" : "Control";
  };
  TVPNTrafficAccounting Accounting(Totals, Namer, 1000, Reports);
  Accounting.SetReportingServerURL(URL);
  Accounting.SetReportingServerUsername("acct & co");
  Accounting.SetReportingServerPassword("p@ss word");
  Accounting.SetCommitInterval(1);
  Accounting.SetServerReportingEnabled(true);
  if (!Accounting.GetServerReportingEnabled())
  {
    std::cerr << "reporting did not switch on\n";
    return 1;
  }
  for (int Minute = 0; Minute < Minutes; ++Minute)
  {
    std::string Go;
    if (Step && !std::getline(std::cin, Go))
      break;
    Totals.CountTraffic(1, 2, 1540 + Minute, 1500 + Minute, 1);
    Totals.CountTraffic(2, 1, 640, 600, 1);
    Accounting.MinuteTick(Minute, ReadWallClock().LocalTime);
    std::cout << "minute " << Minute << " backlog " << Accounting.Backlog().size() << std::endl;
  }
  SetLogSink(nullptr);
  rusage Usage{};
  getrusage(RUSAGE_SELF, &Usage);
  std::cout << "seconds " << (GetMonotonicMilliseconds() - Start) / 1000 << "\nmaxrss " << Usage.ru_maxrss
            << std::endl;
  return 0;
}
