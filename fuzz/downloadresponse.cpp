// The download tests read whatever a test server answers: the response head
// (status, lengths, the edge server's headers, cut for display) and the body
// (length-delimited, chunked or up to the end of the connection) through the
// measurement the tools share, on a clock that runs fast so that a run takes
// no real seconds. Every input is one server's whole answer, sent from a
// loopback listener and followed by the end of the connection. Redirects are
// not followed (no request leaves loopback).
#include "foundation/downloadmeasurement.h"
#include "foundation/httpstreaming.h"
#include "fuzz/loopbackserver.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

namespace
{

using namespace corvalin;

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
  static fuzz::TLoopbackListener Listener("/testfile1mb.bin");
  std::thread Server(fuzz::AnswerOnce, Listener.Descriptor, Data, Size);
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
