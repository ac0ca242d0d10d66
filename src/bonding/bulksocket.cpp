/*
 * Implements the bulk socket interface over Linux TCP sockets. The factory opens a socket and sets
 * it up, or adopts a descriptor; the object then owns that descriptor and closes it when
 * destroyed. Calls turn errno into the few results the protocol tells apart, so that "try again
 * later" stays distinct from failure.
 */
#include "bonding/bulksocket.h"

#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace corvalin
{

namespace
{

class TSystemBulkSocket final : public TBulkSocket
{
public:
  explicit TSystemBulkSocket(int32_t Descriptor) : FDescriptor(Descriptor) {}
  ~TSystemBulkSocket() override
  {
    if (FDescriptor >= 0)
      ::close(FDescriptor);
  }

  int32_t Descriptor() const override { return FDescriptor; }

  bool Bind(uint32_t Address, uint16_t Port) override
  {
    const sockaddr_in a = MakeAddress(Address, Port);
    return ::bind(FDescriptor, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) == 0;
  }

  bool Listen(int32_t Backlog) override { return ::listen(FDescriptor, Backlog) == 0; }

  std::unique_ptr<TBulkSocket> Accept(bool& WouldBlock) override
  {
    // Linux does not pass the listener's non-blocking mode on to accepted sockets, so it is asked
    // for here.
    const int32_t d = ::accept4(FDescriptor, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    // Other failures, such as running out of descriptors, leave WouldBlock false.
    WouldBlock = d < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    if (d < 0)
      return nullptr;
    auto s = std::make_unique<TSystemBulkSocket>(d);
    s->SetUp();
    return s;
  }

  int32_t Connect(uint32_t Address, uint16_t Port) override
  {
    const sockaddr_in a = MakeAddress(Address, Port);
    if (::connect(FDescriptor, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) == 0)
      return 1;
    return errno == EINPROGRESS ? 0 : -1;
  }

  // Reading SO_ERROR also clears it, so a second call after a failure returns 0; the first result
  // has to be used.
  int32_t PendingError() override
  {
    int32_t e = 0;
    socklen_t l = sizeof(e);
    if (::getsockopt(FDescriptor, SOL_SOCKET, SO_ERROR, &e, &l) != 0)
      return errno;
    return e;
  }

  int64_t Receive(uint8_t* Buffer, uint32_t Length) override
  {
    const ssize_t n = ::recv(FDescriptor, Buffer, Length, MSG_DONTWAIT);
    if (n >= 0)
      return n;
    // An interrupted call counts as "would block", so the caller simply tries again. 0 is not used
    // for this, as it means end of file.
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? -1 : -2;
  }

  int64_t Send(const uint8_t* Buffer, uint32_t Length) override
  {
    // MSG_NOSIGNAL turns a write to a closed connection into an error result; without it SIGPIPE
    // would by default end the process.
    const ssize_t n = ::send(FDescriptor, Buffer, Length, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0)
      return n;
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
  }

  void SetUp() override
  {
    // The present flags are read first so that adding O_NONBLOCK keeps the others.
    const int32_t flags = ::fcntl(FDescriptor, F_GETFL);
    if (flags >= 0)
      ::fcntl(FDescriptor, F_SETFL, flags | O_NONBLOCK);
    Option(SOL_SOCKET, SO_KEEPALIVE, 1);
    // A silent peer is given up after about 40 seconds: 10 idle, then 3 probes 10 seconds apart.
    Option(IPPROTO_TCP, TCP_KEEPIDLE, 10);
    Option(IPPROTO_TCP, TCP_KEEPINTVL, 10);
    Option(IPPROTO_TCP, TCP_KEEPCNT, 3);
    // Open calls SetUp before the socket is handed out, so this is in force by the time of Bind,
    // where it matters.
    Option(SOL_SOCKET, SO_REUSEADDR, 1);
    Option(IPPROTO_TCP, TCP_NODELAY, 1);
  }

  void AbortOnClose() override
  {
    // On with a time of 0: close discards unsent data and sends a reset. Nothing happens until the
    // descriptor is closed.
    const linger l{1, 0};
    ::setsockopt(FDescriptor, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
  }

  void Shutdown(bool Reading, bool Writing) override
  {
    if (Reading || Writing)
      ::shutdown(FDescriptor, Reading && Writing ? SHUT_RDWR : Reading ? SHUT_RD : SHUT_WR);
  }

private:
  // Values are stored as given, already in network order; an htons here would swap the port back
  // on a little-endian machine.
  static sockaddr_in MakeAddress(uint32_t Address, uint16_t Port)
  {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = Address;
    a.sin_port = Port;
    return a;
  }
  void Option(int32_t Level, int32_t Name, int32_t Value)
  {
    ::setsockopt(FDescriptor, Level, Name, &Value, sizeof(Value));
  }

  int32_t FDescriptor;
};

class TSystemBulkSocketFactory final : public TBulkSocketFactory
{
public:
  std::unique_ptr<TBulkSocket> Open() override
  {
    const int32_t d = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (d < 0)
      return nullptr;
    auto s = std::make_unique<TSystemBulkSocket>(d);
    s->SetUp();
    return s;
  }
};

} // namespace

// Unlike Open, this does not call SetUp, so the descriptor keeps the mode and options it came
// with.
std::unique_ptr<TBulkSocket> TBulkSocketFactory::Adopt(int32_t Descriptor)
{
  return std::make_unique<TSystemBulkSocket>(Descriptor);
}

TBulkSocketFactory& TBulkSocketFactory::System()
{
  static TSystemBulkSocketFactory factory;
  return factory;
}

} // namespace corvalin
