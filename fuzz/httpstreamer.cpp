// The HTTP client of the download tests reads whatever a server answers:
// status line, header lines, lengths, chunk sizes and the body must be read
// within their bounds, whatever the server claims. Every input is one
// server's whole answer, sent from a loopback listener and followed by the
// end of the connection. Redirects are not followed (no request leaves
// loopback).
#include "foundation/httpstreaming.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

namespace
{

using namespace corvalin;

// A listening socket on 127.0.0.1 for the whole run.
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
    URL = "http://127.0.0.1:" + std::to_string(ntohs(Address.sin_port)) + "/files/test.bin";
  }
  int Descriptor = -1;
  std::string URL;
};

// Accepts one connection, takes the request, answers with the input and
// ends the connection.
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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
  static TListener Listener;
  std::thread Server(Answer, Listener.Descriptor, Data, Size);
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
