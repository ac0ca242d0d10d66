// corvalin-syslogfeed: the daemon's remote syslog road, for bench/syslog.sh.
// Every line read from standard input is logged at Notice through the
// process-wide log; its logging thread hands each entry to the syslog sender
// as the daemon's logging settings install it, and the sender sends it to
// the collector. At the end of the input the tool waits until the logging
// thread has handled every line and prints one line:
//
//   lines N sent S failed F lost L seconds T
//
// (S datagrams the sender sent, F it could not send, L lines the log gave
// up; T from the first line read to the last one handled).
//
//   corvalin-syslogfeed --server ADDRESS [--port 514] [--host NAME] [--rfc3164]
#include "foundation/log.h"
#include "foundation/logging.h"
#include "foundation/syslogsender.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

namespace
{

using namespace corvalin;

int Usage()
{
  std::fprintf(stderr,
               "usage: corvalin-syslogfeed --server ADDRESS [--port 514] [--host NAME] [--rfc3164]\n");
  return 2;
}

} // namespace

int main(int argc, char** argv)
{
  std::string Server;
  std::string Host = "bench";
  long Port = TSyslogSender::DefaultPort;
  bool RFC3164 = false;
  for (int I = 1; I < argc; ++I)
  {
    const std::string Arg = argv[I];
    const bool HasValue = I + 1 < argc;
    if (Arg == "--server" && HasValue)
      Server = argv[++I];
    else if (Arg == "--port" && HasValue)
      Port = std::strtol(argv[++I], nullptr, 10);
    else if (Arg == "--host" && HasValue)
      Host = argv[++I];
    else if (Arg == "--rfc3164")
      RFC3164 = true;
    else
      return Usage();
  }
  if (Server.empty() || Port <= 0 || Port > 65535)
    return Usage();

  TLogging Logging;
  Logging.SetConsoleEnabled(false);
  Logging.SetFileEnabled(false);
  TSyslogSender Sender;
  Sender.SetServer(Server);
  Sender.SetPort(static_cast<uint16_t>(Port));
  Sender.SetHostName(Host);
  Sender.SetTimestampFormat(RFC3164);
  std::atomic<uint64_t> Sent{0};
  std::atomic<uint64_t> Failed{0};
  std::atomic<uint64_t> Handled{0};
  // The daemon installs Send itself (TSyslogSender::InstallAsLogCallback);
  // the counts are the tool's own.
  Logging.SetCallback(
      [&](TLogSeverity Severity, std::string_view Message, TDateTime TimeStamp)
      {
        if (Sender.Send(Severity, Message, TimeStamp))
          Sent.fetch_add(1, std::memory_order_relaxed);
        else
          Failed.fetch_add(1, std::memory_order_relaxed);
        Handled.fetch_add(1, std::memory_order_relaxed);
      });
  Logging.SetCallbackLevel(lsNotice);
  Logging.SetCallbackEnabled(true);

  std::ios::sync_with_stdio(false);
  uint64_t Lines = 0;
  std::string Line;
  std::chrono::steady_clock::time_point Start;
  while (std::getline(std::cin, Line))
  {
    if (Lines == 0)
      Start = std::chrono::steady_clock::now();
    Log(lsNotice, Line);
    ++Lines;
  }
  // Flush waits for what was logged before it; the count says the callback ran.
  Logging.Flush(60000);
  while (Handled.load() + Logging.LostLines() < Lines)
  {
    if (std::chrono::steady_clock::now() - Start > std::chrono::minutes(2))
      break;
    std::this_thread::yield();
  }
  const double Seconds =
      Lines ? std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count() : 0.0;
  Logging.SetCallbackEnabled(false);
  Logging.SetCallback(nullptr);
  std::printf("lines %llu sent %llu failed %llu lost %llu seconds %.3f\n",
              static_cast<unsigned long long>(Lines), static_cast<unsigned long long>(Sent.load()),
              static_cast<unsigned long long>(Failed.load()),
              static_cast<unsigned long long>(Logging.LostLines()), Seconds);
  return 0;
}
