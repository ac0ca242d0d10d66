// The HTTP client of the download tests reads whatever a server answers:
// status line, header lines, lengths, chunk sizes and the body must be read
// within their bounds, whatever the server claims. Every input is one
// server's whole answer, sent from a loopback listener and followed by the
// end of the connection. Redirects are not followed (no request leaves
// loopback).
#include "foundation/httpstreaming.h"
#include "fuzz/loopbackserver.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

using namespace corvalin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
  static fuzz::TLoopbackListener Listener("/files/test.bin");
  std::thread Server(fuzz::AnswerOnce, Listener.Descriptor, Data, Size);
  {
    // Names resolve to nothing: nothing but the listener is reached.
    THTTPStreamer Streamer(false, [](const std::string&) { return TIPv4orV6Address{}; });
    THTTPRequestOptions Options;
    Options.ConnectTimeoutMs = 2000;
    if (Streamer.SendRequest(hmGet, Listener.URL, {}, Options) == crConnected)
    {
      (void)Streamer.RedirectTarget();
      char Body[4096];
      // The body ends, fails or stops with the connection; a bound keeps a
      // wrong count from spinning.
      for (int32_t Reads = 0; Reads < 4096; ++Reads)
      {
        const int32_t Count = Streamer.ReadBody(20, Body, sizeof Body);
        if (Count < 0 || (Count == 0 && (Streamer.BodyComplete() || !Streamer.IsConnected())))
          break;
        if (Count > int32_t(sizeof Body))
          std::abort();
      }
    }
  }
  Server.join();
  return 0;
}
