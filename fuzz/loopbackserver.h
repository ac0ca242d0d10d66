// A one-answer HTTP server on 127.0.0.1 for fuzz targets of the HTTP client:
// each input is a server's whole answer, sent after the request was taken
// and followed by the end of the connection.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace corvalin::fuzz
{

// A listening socket for the whole run; URL names Path on it.
struct TLoopbackListener
{
  explicit TLoopbackListener(const std::string& Path)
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
    URL = "http://127.0.0.1:" + std::to_string(ntohs(Address.sin_port)) + Path;
  }
  int Descriptor = -1;
  std::string URL;
};

// Accepts one connection, takes the request, answers with Data and ends the
// connection. Gives up after 2 s without a client.
inline void AnswerOnce(int Listener, const uint8_t* Data, size_t Size)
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

} // namespace corvalin::fuzz
