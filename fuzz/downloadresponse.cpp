// The download tests read whatever a test server answers: the response head
// (status, lengths, the edge server's headers, cut for display) and the body
// (length-delimited, chunked or up to the end of the connection) through the
// measurement the tools share, on a clock that runs fast so that a run takes
// no real seconds. Every input is one server's whole answer, sent from a
// loopback listener and followed by the end of the connection. Redirects are
// not followed (no request leaves loopback).
#include "foundation/downloadmeasurement.h"
#include "foundation/httpstreaming.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

namespace
{

using namespace corvalin;

struct TListener
{
  TListener()
  {
    Descriptor = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t Length = sizeof Address;
    if (Descriptor < 0 || bind(Descriptor, reinterpret_cast<sockaddr*>(&Address), sizeof Address) != 0 ||
        listen(Descriptor, 4) != 0 ||
        getsockname(Descriptor, reinterpret_cast<sockaddr*>(&Address), &Length) != 0)
      std::abort();
    URL = "http://127.0.0.1:" + std::to_string(ntohs(Address.sin_port)) + "/testfile1mb.bin";
  }
  int Descriptor = -1;
  std::string URL;
};

void Answer(int Listener, const uint8_t* Data, size_t Size)
{
  pollfd Wait{Listener, POLLIN, 0};
  if (poll(&Wait, 1, 2000) != 1)
    return;
  const int Connection = accept4(Listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (Connection < 0)
    return;
  char Request[4096];
  pollfd In{Connection, POLLIN, 0};
  if (poll(&In, 1, 2000) == 1)
    (void)recv(Connection, Request, sizeof Request, MSG_DONTWAIT);
  size_t Sent = 0;
  while (Sent < Size)
  {
    const ssize_t N = send(Connection, Data + Sent, Size - Sent, MSG_NOSIGNAL);
    if (N <= 0)
      break;
    Sent += size_t(N);
  }
  shutdown(Connection, SHUT_WR);
  close(Connection);
}

// Every counter read moves the time on by half a millisecond.
class TFastClock : public TClockSource
{
public:
  uint64_t ReadCounter() const override { return (FMicroseconds += 500) * 3; }
  int64_t Milliseconds() const override { return static_cast<int64_t>(FMicroseconds / 1000); }
  int64_t TickCount() const override { return Milliseconds(); }
  void Sleep(uint32_t Ms) const override { FMicroseconds += uint64_t{Ms} * 1000; }

private:
  mutable std::atomic<uint64_t> FMicroseconds{1000000};
};

// Keeps the lines' size in check: a display never holds more than it shows.
class TCountingDisplay : public TDownloadDisplay
{
public:
  bool Text(std::string_view Text) override { return Count(Text); }
  bool Line(std::string_view Text) override { return Count(Text); }

private:
  bool Count(std::string_view Text)
  {
    if (Text.size() > 4096)
      std::abort();
    return ++FPushes < 100000;
  }
  int64_t FPushes = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
  static TListener Listener;
  std::thread Server(Answer, Listener.Descriptor, Data, Size);
  {
    THTTPStreamer Streamer(false, [](const std::string&) { return TIPv4orV6Address{}; });
    THTTPRequestOptions Options;
    Options.ConnectTimeoutMs = 2000;
    if (Streamer.SendRequest(hmGet, Listener.URL, {}, Options) == crConnected)
    {
      // What the tools show of the head, cut for one line each.
      for (const std::string* Text : {&Streamer.StatusLine(), &Streamer.ContentType(), &Streamer.EdgeIP(),
                                      &Streamer.EdgeLocation(), &Streamer.TransferEncoding()})
        if (ShownServerText(*Text).size() > 259)
          std::abort();
      TFastClock Clock;
      TCountingDisplay Display;
      TStreamerDownloadBody Body(Streamer, TStreamerDownloadBody::rtSmoothed);
      TDownloadMeasurementOptions Measure;
      Measure.ContentLength = Streamer.ContentLength();
      Measure.TimeLimitMs = 30000;
      const TDownloadMeasurementResult Result = TDownloadMeasurement(Display, Clock).Run(Body, Measure);
      if (Result.Total < 0 || static_cast<size_t>(Result.Total) > Size)
        std::abort();
    }
  }
  Server.join();
  return 0;
}
