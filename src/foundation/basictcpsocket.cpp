/*
 * Wraps one TCP socket descriptor, which it owns and closes, together with the state that decides
 * whether it may still be used. FLastError, FReadShut and FWriteShut feed IsValid, CanRead and
 * CanWrite, which most operations ask first; a stored error therefore blocks further use until
 * GetSocketError finds the socket clear. The address-specific connect and bind calls build a
 * socket address and hand it to ConnectTo, ConnectWithTimeout or BindTo. FBlocking and FFlags
 * follow the descriptor's mode and are changed together in SetBlockingMode.
 */
#include "foundation/basictcpsocket.h"

#include "foundation/easypolls.h"
#include "foundation/socketoptions.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace corvalin
{

namespace
{

// Address and port are stored as given, so callers must pass both in network byte order.
sockaddr_in IPv4SocketAddress(uint32_t Address, uint16_t Port)
{
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_addr.s_addr = Address;
  A.sin_port = Port;
  return A;
}

sockaddr_in6 IPv6SocketAddress(const TIPv4orV6Address& Address, uint16_t Port)
{
  sockaddr_in6 A{};
  A.sin6_family = AF_INET6;
  std::memcpy(A.sin6_addr.s6_addr, Address.Bytes, 16);
  A.sin6_port = Port;
  return A;
}

// Descriptor 0 counts as "no socket", so a socket that got it (standard
// input closed) moves to another number.
int MoveAboveZero(int Descriptor)
{
  if (Descriptor != 0)
    return Descriptor;
  // The copy gets the lowest free number from 1 up. Close-on-exec is asked for again because a
  // duplicate does not inherit it.
  int Moved = fcntl(0, F_DUPFD_CLOEXEC, 1);
  ::close(0);
  return Moved;
}

// MSG_NOSIGNAL makes a send to a closed connection fail with EPIPE instead of raising SIGPIPE,
// which would end the process by default.
const int32_t BlockingFlags = MSG_NOSIGNAL;
const int32_t NonBlockingFlags = MSG_NOSIGNAL | MSG_DONTWAIT;

} // namespace

TBasicTCPSocket::TBasicTCPSocket(int Descriptor)
{
  TakeDescriptor(Descriptor);
}

TBasicTCPSocket::~TBasicTCPSocket()
{
  CloseSocket();
}

// Takes ownership of a positive descriptor, which is expected to be in blocking mode as FBlocking
// records; zero or a negative number leads to a new socket. A descriptor already held is not
// closed here.
void TBasicTCPSocket::TakeDescriptor(int Descriptor)
{
  FFlags = BlockingFlags;
  FSocket = Descriptor > 0 ? Descriptor : 0;
  FLastError = 0;
  FLingerZero = false;
  FBlocking = true;
  FReadShut = false;
  FWriteShut = false;
  FConnectPending = false;
  EnsureSocket();
}

// The socket made here is AF_INET; the IPv6 calls need an AF_INET6 descriptor handed in.
void TBasicTCPSocket::EnsureSocket()
{
  if (FSocket > 0)
    return;
  // Close-on-exec: the daemon starts tools and daemons that must not
  // inherit its connections.
  int S = MoveAboveZero(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
  if (S < 0)
  {
    FLastError = errno;
    FSocket = 0;
    return;
  }
  FSocket = S;
}

void TBasicTCPSocket::CloseSocket()
{
  if (FSocket <= 0)
    return;
  // With linger zero the close is meant to reset the connection; a shutdown first would begin an
  // orderly end instead.
  if (!FLingerZero)
    ::shutdown(FSocket, SHUT_RDWR);
  ::close(FSocket);
  FSocket = 0;
}

void TBasicTCPSocket::Close()
{
  CloseSocket();
}

bool TBasicTCPSocket::HasError() const
{
  // Without a descriptor there is no error to report; IsValid is then false because of the number
  // alone.
  return FLastError != 0 && FSocket > 0;
}

bool TBasicTCPSocket::IsValid() const
{
  return FSocket >= 1 && !HasError();
}

bool TBasicTCPSocket::CanRead() const
{
  return IsValid() && !FReadShut;
}

bool TBasicTCPSocket::CanWrite() const
{
  return IsValid() && !FWriteShut;
}

// Reading SO_ERROR also clears it in the kernel, so a second call may answer 0. The error goes
// back to the caller and is not stored; -1 means it could not be asked.
int32_t TBasicTCPSocket::GetSocketError()
{
  int Error = 0;
  socklen_t Length = sizeof Error;
  if (FSocket <= 0 || getsockopt(FSocket, SOL_SOCKET, SO_ERROR, &Error, &Length) != 0)
    return -1;
  // Zero also comes back while a connect is still under way, so it proves success only once the
  // socket is writable, as in ConnectWithTimeout.
  if (Error == 0)
  {
    FLastError = 0;
    FConnectPending = false;
  }
  return Error;
}

// True means the connect has succeeded or may still do so; FConnectPending tells the caller that
// the outcome is open.
bool TBasicTCPSocket::CheckConnectError(int Error)
{
  // An interrupted connect goes on in the background just like one that
  // would block.
  if (Error == EINPROGRESS || Error == EINTR)
  {
    FConnectPending = true;
    return true;
  }
  FLastError = Error;
  return false;
}

bool TBasicTCPSocket::ConnectTo(const void* Address, uint32_t Length)
{
  if (FSocket <= 0)
  {
    FLastError = EBADF;
    return false;
  }
  if (::connect(FSocket, static_cast<const sockaddr*>(Address), Length) == 0)
    return true;
  return CheckConnectError(errno);
}

bool TBasicTCPSocket::BindTo(const void* Address, uint32_t Length)
{
  if (FSocket <= 0)
  {
    FLastError = EBADF;
    return false;
  }
  if (::bind(FSocket, static_cast<const sockaddr*>(Address), Length) == 0)
    return true;
  FLastError = errno;
  return false;
}

bool TBasicTCPSocket::ConnectIPv4(uint32_t Address, uint16_t Port)
{
  sockaddr_in A = IPv4SocketAddress(Address, Port);
  return ConnectTo(&A, sizeof A);
}

bool TBasicTCPSocket::ConnectIPv6(const TIPv4orV6Address& Address, uint16_t Port)
{
  sockaddr_in6 A = IPv6SocketAddress(Address, Port);
  return ConnectTo(&A, sizeof A);
}

// Starts the connect without blocking, then waits for the socket to become writable. On a timeout
// the answer is false, but the socket stays open, FConnectPending stays set and no error is
// stored.
bool TBasicTCPSocket::ConnectWithTimeout(const void* Address, uint32_t Length, int32_t TimeoutMs)
{
  bool WasBlocking = FBlocking;
  SetNonBlocking();
  // ConnectTo sets this mark but does not clear it; an old one would send an immediate success
  // into the wait.
  FConnectPending = false;
  bool Connected = ConnectTo(Address, Length);
  // Writable means only that the connect has ended: a refused one wakes the wait too, so SO_ERROR
  // decides.
  if (Connected && FConnectPending)
    Connected = WaitForFd(FSocket, TimeoutMs, true) == WaitReady && GetSocketError() == 0;
  // Back to blocking even when a failure made the socket invalid.
  if (WasBlocking && !FBlocking)
    SetBlockingMode(true);
  return Connected;
}

bool TBasicTCPSocket::ConnectIPv4WithTimeout(uint32_t Address, uint16_t Port, int32_t TimeoutMs)
{
  sockaddr_in A = IPv4SocketAddress(Address, Port);
  return ConnectWithTimeout(&A, sizeof A, TimeoutMs);
}

bool TBasicTCPSocket::ConnectIPv6WithTimeout(const TIPv4orV6Address& Address, uint16_t Port,
                                             int32_t TimeoutMs)
{
  sockaddr_in6 A = IPv6SocketAddress(Address, Port);
  return ConnectWithTimeout(&A, sizeof A, TimeoutMs);
}

bool TBasicTCPSocket::BindIPv4(uint32_t Address, uint16_t Port)
{
  sockaddr_in A = IPv4SocketAddress(Address, Port);
  return BindTo(&A, sizeof A);
}

bool TBasicTCPSocket::BindIPv6(const TIPv4orV6Address& Address, uint16_t Port)
{
  sockaddr_in6 A = IPv6SocketAddress(Address, Port);
  return BindTo(&A, sizeof A);
}

bool TBasicTCPSocket::Listen(int32_t Backlog)
{
  return IsValid() && ::listen(FSocket, Backlog) == 0;
}

// Null covers both a real failure and no waiting connection on a non-blocking socket; FLastError
// is not changed by a failed accept.
std::unique_ptr<TBasicTCPSocket> TBasicTCPSocket::Accept()
{
  if (!IsValid())
    return nullptr;
  for (;;)
  {
    sockaddr_storage Peer;
    socklen_t Length = sizeof Peer;
    int S = MoveAboveZero(::accept4(FSocket, reinterpret_cast<sockaddr*>(&Peer), &Length, SOCK_CLOEXEC));
    // accept4 does not pass on the listener's non-blocking mode, so the new object rightly starts
    // as blocking.
    if (S > 0)
      return std::make_unique<TBasicTCPSocket>(S);
    if (S < 0 && errno == EINTR)
      continue;
    return nullptr;
  }
}

// May send less than Length, so the caller must continue from the returned count. 0 means nothing
// could be taken now and the socket is still usable; -1 stores the error.
int32_t TBasicTCPSocket::Send(const void* Buffer, int32_t Length)
{
  if (!CanWrite())
  {
    FLastError = ENOTCONN;
    return -1;
  }
  for (;;)
  {
    ssize_t N = ::send(FSocket, Buffer, Length > 0 ? static_cast<size_t>(Length) : 0, FFlags);
    if (N >= 0)
      return static_cast<int32_t>(N);
    if (errno == EINTR)
      continue;
    // Also the result when the time set by SetSendTimeout runs out on a blocking socket.
    if (errno == EAGAIN)
      return 0;
    FLastError = errno;
    return -1;
  }
}

// 0 means either no data yet or the end of the stream; CanRead tells them apart, as it turns false
// at the end.
int32_t TBasicTCPSocket::Recv(void* Buffer, int32_t Length)
{
  if (!CanRead())
  {
    FLastError = ENOTCONN;
    return -1;
  }
  for (;;)
  {
    ssize_t N = ::recv(FSocket, Buffer, Length > 0 ? static_cast<size_t>(Length) : 0, FFlags);
    if (N > 0)
      return static_cast<int32_t>(N);
    if (N == 0)
    {
      // A read of zero bytes returns 0 on an open stream as well, so it must not count as the end.
      if (Length > 0)
        FReadShut = true; // end of stream
      return 0;
    }
    if (errno == EINTR)
      continue;
    if (errno == EAGAIN)
      return 0;
    FLastError = errno;
    return -1;
  }
}

int32_t TBasicTCPSocket::SendString(std::string_view Text)
{
  if (Text.empty())
    return 0;
  return Send(Text.data(), static_cast<int32_t>(Text.size()));
}

int32_t TBasicTCPSocket::SendWithTimeout(const void* Buffer, int32_t Length, int32_t TimeoutMs)
{
  if (!CanWrite())
  {
    FLastError = ENOTCONN;
    return -1;
  }
  // A timeout and a failed wait both answer 0 and leave FLastError alone.
  if (WaitForFd(FSocket, TimeoutMs, true) != WaitReady)
    return 0;
  return Send(Buffer, Length);
}

int32_t TBasicTCPSocket::RecvWithTimeout(void* Buffer, int32_t Length, int32_t TimeoutMs)
{
  if (!CanRead())
  {
    FLastError = ENOTCONN;
    return -1;
  }
  if (WaitForFd(FSocket, TimeoutMs, false) != WaitReady)
    return 0;
  return Recv(Buffer, Length);
}

// Mode 1 ends reading, 2 writing and 3 both, each one above the matching SHUT_ constant. The
// descriptor stays open until CloseSocket.
void TBasicTCPSocket::Shutdown(int32_t Mode)
{
  if (!IsValid())
    return;
  switch (Mode)
  {
  case 1:
    if (!FReadShut)
      ::shutdown(FSocket, SHUT_RD);
    FReadShut = true;
    break;
  case 2:
    if (!FWriteShut)
      ::shutdown(FSocket, SHUT_WR);
    FWriteShut = true;
    break;
  case 3:
    if (!FReadShut || !FWriteShut)
      ::shutdown(FSocket, SHUT_RDWR);
    FReadShut = true;
    FWriteShut = true;
    break;
  default:
    break;
  }
}

bool TBasicTCPSocket::SetOption(int Level, int Option, const void* Value, uint32_t Length)
{
  return FSocket > 0 && ::setsockopt(FSocket, Level, Option, Value, Length) == 0;
}

bool TBasicTCPSocket::SetIntOption(int Level, int Option, int Value)
{
  return SetOption(Level, Option, &Value, sizeof Value);
}

bool TBasicTCPSocket::SetNoDelay(bool On)
{
  return IsValid() && SetIntOption(IPPROTO_TCP, TCP_NODELAY, On ? 1 : 0);
}

bool TBasicTCPSocket::SetKeepAlive()
{
  if (!IsValid() || !SetIntOption(SOL_SOCKET, SO_KEEPALIVE, 1))
    return false;
  // All three are tried even if one fails. A silent peer is probed after 10 idle seconds and given
  // up after 3 unanswered probes 10 seconds apart, about 40 seconds in all.
  bool Idle = SetIntOption(IPPROTO_TCP, TCP_KEEPIDLE, 10);
  bool Interval = SetIntOption(IPPROTO_TCP, TCP_KEEPINTVL, 10);
  bool Count = SetIntOption(IPPROTO_TCP, TCP_KEEPCNT, 3);
  return Idle && Interval && Count;
}

bool TBasicTCPSocket::SetReuseAddr()
{
  return IsValid() && SetIntOption(SOL_SOCKET, SO_REUSEADDR, 1);
}

bool TBasicTCPSocket::SetLingerZero()
{
  if (!IsValid())
    return false;
  FLingerZero = true;
  return SetSocketLingerZero(FSocket);
}

bool TBasicTCPSocket::SetSynCount(int32_t Count)
{
  return IsValid() && SetIntOption(IPPROTO_TCP, TCP_SYNCNT, Count);
}

bool TBasicTCPSocket::SetCongestionControl(std::string_view Name)
{
  return IsValid() && SetOption(IPPROTO_TCP, TCP_CONGESTION, Name.data(), static_cast<uint32_t>(Name.size()));
}

bool TBasicTCPSocket::SetSendTimeout(int32_t Ms)
{
  // 1500 ms becomes 1 s and 500000 µs. Zero turns the timeout off, so calls may wait without
  // limit.
  timeval Time{Ms / 1000, (Ms % 1000) * 1000};
  return SetOption(SOL_SOCKET, SO_SNDTIMEO, &Time, sizeof Time);
}

bool TBasicTCPSocket::SetRecvTimeout(int32_t Ms)
{
  timeval Time{Ms / 1000, (Ms % 1000) * 1000};
  return SetOption(SOL_SOCKET, SO_RCVTIMEO, &Time, sizeof Time);
}

bool TBasicTCPSocket::SetSendBufferForce(int32_t Size)
{
  // SO_SNDBUFFORCE can exceed the system's send buffer limit, but needs the CAP_NET_ADMIN
  // capability.
  return CanWrite() && SetIntOption(SOL_SOCKET, SO_SNDBUFFORCE, Size);
}

bool TBasicTCPSocket::BindToDevice(std::string_view InterfaceName)
{
  return IsValid() && BindSocketToDevice(FSocket, InterfaceName);
}

// Does not ask for IsValid, unlike the two methods below, because ConnectWithTimeout must restore
// the mode after a failed connect.
void TBasicTCPSocket::SetBlockingMode(bool Blocking)
{
  int Flags = FSocket > 0 ? fcntl(FSocket, F_GETFL) : -1;
  // Reads the flags first so that the others survive. If either call fails, FBlocking and FFlags
  // keep describing the old mode.
  if (Flags < 0 || fcntl(FSocket, F_SETFL, Blocking ? Flags & ~O_NONBLOCK : Flags | O_NONBLOCK) != 0)
    return;
  FBlocking = Blocking;
  FFlags = Blocking ? BlockingFlags : NonBlockingFlags;
}

void TBasicTCPSocket::SetBlocking()
{
  if (IsValid() && !FBlocking)
    SetBlockingMode(true);
}

void TBasicTCPSocket::SetNonBlocking()
{
  if (IsValid() && FBlocking)
    SetBlockingMode(false);
}

} // namespace corvalin
