// Echo round trips through TTCPSocket on loopback: one message out, the same
// bytes back through ReadExact, as request/response protocols use it.
#include "foundation/tcpsocket.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <string>
#include <thread>

using namespace corvalin;

namespace
{

// Send may take only part of the data, so the loop advances past what went out until nothing is
// left. A result of zero or less counts as failure, which also keeps a zero from looping forever.
bool SendAll(TTCPSocket& S, const char* Data, int32_t Length)
{
  while (Length > 0)
  {
    int32_t N = S.Send(Data, Length);
    if (N <= 0)
      return false;
    Data += N;
    Length -= N;
  }
  return true;
}

void Echo(TTCPSocket* Server, int32_t Length)
{
  std::string Buffer(static_cast<size_t>(Length), '\0');
  // Reads a whole message before answering, and ends at the first short read or failed send.
  while (Server->ReadExact(Buffer.data(), Length, 0, true) == Length)
    if (!SendAll(*Server, Buffer.data(), Length))
      break;
}

void BM_TCPEchoRoundTrip(benchmark::State& State)
{
  const int32_t Length = static_cast<int32_t>(State.range(0));
  TTCPSocket Listener;
  Listener.SetReuseAddr();
  // Port 0 lets the kernel pick a free one; getsockname reads it back in network byte order, ready
  // for ConnectIPv4.
  Listener.BindIPv4(htonl(INADDR_LOOPBACK), 0);
  Listener.Listen(1);
  sockaddr_in A{};
  socklen_t L = sizeof A;
  getsockname(Listener.Handle(), reinterpret_cast<sockaddr*>(&A), &L);

  TTCPSocket Client;
  if (!Client.ConnectIPv4(htonl(INADDR_LOOPBACK), A.sin_port))
  {
    State.SkipWithError("connect failed");
    return;
  }
  // Connecting first on the same thread works because the kernel completes the connection in the
  // listen backlog.
  TTCPSocket Server(::accept(Listener.Handle(), nullptr, nullptr));
  Client.SetNoDelay(true);
  Server.SetNoDelay(true);
  std::thread Echoer(Echo, &Server, Length);

  std::string Out(static_cast<size_t>(Length), 'x'), In(static_cast<size_t>(Length), '\0');
  for (auto _ : State)
  {
    if (!SendAll(Client, Out.data(), Length) || Client.ReadExact(In.data(), Length, 0, true) != Length)
    {
      State.SkipWithError("echo failed");
      break;
    }
  }
  // The echo thread blocks in ReadExact, so the connection has to end before the join.
  Client.Shutdown(3);
  Echoer.join();
  // Twice the length, as each byte travels out and back.
  State.SetBytesProcessed(int64_t(State.iterations()) * Length * 2);
}
BENCHMARK(BM_TCPEchoRoundTrip)->Arg(64)->Arg(1024)->Arg(16384)->Arg(65536)->UseRealTime();

} // namespace
