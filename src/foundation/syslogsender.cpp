/*
 * Sends log messages as syslog datagrams over UDP. SetServer parses the address into a ready
 * socket address, and Send formats the text and passes it to sendto with that destination. One
 * lock guards the settings and the socket. Public methods call each other while holding it, so it
 * must be recursive.
 */
#include "foundation/syslogsender.h"

#include "foundation/datetimetext.h"
#include "foundation/inputvalidation.h"
#include "foundation/ipaddress.h"
#include "foundation/log.h"
#include "foundation/logging.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace corvalin
{

namespace
{

uint16_t DestinationPort(const sockaddr_storage& Destination)
{
  if (Destination.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6&>(Destination).sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in&>(Destination).sin_port);
}

} // namespace

TSyslogSender::TSyslogSender()
{
  // Starts as IPv4 with a zero address, so the socket family and port are defined before SetServer
  // is called.
  auto& v4 = reinterpret_cast<sockaddr_in&>(FDestination);
  v4.sin_family = AF_INET;
  v4.sin_port = htons(DefaultPort);
  FDestinationLength = sizeof(sockaddr_in);
  OpenSocket();
}

TSyslogSender::~TSyslogSender()
{
  CloseSocket();
}

int TSyslogSender::OpenSocket()
{
  TLockGuard guard(FLock);
  return OpenSocketLocked();
}

int TSyslogSender::OpenSocketLocked()
{
  // The caller holds FLock. The old socket is closed first, so a failure leaves the sender without
  // one until a later attempt.
  FSocket.Reset();
  const int family = FDestination.ss_family;
  TUniqueDescriptor fd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
  if (!fd.Valid())
    return -1;
  const int one = 1;
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  // The zeroed address means any local interface and a source port picked by the system.
  sockaddr_storage any{};
  any.ss_family = static_cast<sa_family_t>(family);
  ::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&any),
         family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
  FSocket = std::move(fd);
  return FSocket.Get();
}

void TSyslogSender::CloseSocket()
{
  TLockGuard guard(FLock);
  FSocket.Reset();
}

void TSyslogSender::SetServer(const std::string& Address)
{
  sockaddr_storage destination{};
  socklen_t length = sizeof(sockaddr_in);
  bool usable = false;
  uint32_t v4;
  TIPv4orV6Address v6;
  if (StrToIPv4(Address, v4))
  {
    auto& in = reinterpret_cast<sockaddr_in&>(destination);
    in.sin_family = AF_INET;
    // Stored without conversion, so StrToIPv4 has to deliver network byte order.
    in.sin_addr.s_addr = v4;
    usable = v4 != 0;
  }
  else if (StrToIPv6(Address, v6))
  {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(destination);
    in6.sin6_family = AF_INET6;
    std::memcpy(&in6.sin6_addr, v6.Bytes, sizeof(v6.Bytes));
    length = sizeof(sockaddr_in6);
    usable = !IsZeroAddressPtr(v6);
  }
  else
  {
    // Unparsable text still needs a family, because the port access and the socket creation depend
    // on it.
    destination.ss_family = AF_INET;
  }

  {
    TLockGuard guard(FLock);
    // The new destination has port 0, so the current port is read before the overwrite and then
    // put back. A server moved from IPv4 to IPv6 keeps its port this way.
    const uint16_t port = DestinationPort(FDestination);
    const bool familyChanged = destination.ss_family != FDestination.ss_family;
    FServer = Address;
    FDestination = destination;
    FDestinationLength = length;
    FHasDestination = usable;
    SetPort(port);
    // A socket's address family is fixed at creation, so only a change between IPv4 and IPv6 needs
    // a new one.
    if (familyChanged)
      OpenSocketLocked();
  }
  // Logged after FLock is released, since the callback from InstallAsLogCallback leads back into
  // Send, which takes that lock.
  if (!usable && !Address.empty())
    LogFmt(lsError, "[Syslog] The syslog server address \"", Address,
           "\" is not a usable IPv4 or IPv6 address; no syslog messages are sent");
}

void TSyslogSender::SetPort(uint16_t Port)
{
  // Needs no new socket: the destination is handed to each sendto, so the next datagram uses the
  // new port.
  TLockGuard guard(FLock);
  if (FDestination.ss_family == AF_INET6)
    reinterpret_cast<sockaddr_in6&>(FDestination).sin6_port = htons(Port);
  else
    reinterpret_cast<sockaddr_in&>(FDestination).sin_port = htons(Port);
}

void TSyslogSender::SetHostName(const std::string& Name)
{
  TLockGuard guard(FLock);
  FHostName = Name;
}

void TSyslogSender::SetTimestampFormat(bool RFC3164)
{
  TLockGuard guard(FLock);
  FRFC3164 = RFC3164;
}

std::string TSyslogSender::FormatDatagram(TLogSeverity Severity, std::string_view Message,
                                          TDateTime TimeStamp)
{
  TLockGuard guard(FLock);
  // The priority is facility times 8 plus severity: facility 1 with severity 3 gives <11>.
  std::string datagram = "<" + std::to_string(FFacility * 8 + int32_t(Severity)) + ">";
  if (FRFC3164)
  {
    datagram += DateTimeToSyslogStr(TimeStamp);
    datagram += ' ';
    datagram += FHostName;
    datagram += ' ';
  }
  else
  {
    datagram += ' ';
    datagram += FHostName;
    datagram += ": ";
  }
  datagram += Message;
  // The limit counts bytes of the whole datagram, header included.
  if (datagram.size() > MaxDatagramLength)
    datagram.resize(MaxDatagramLength);
  return datagram;
}

bool TSyslogSender::Send(TLogSeverity Severity, std::string_view Message, TDateTime TimeStamp)
{
  TLockGuard guard(FLock);
  // The zero address would reach this host's own port 514, never a collector.
  if (!IsValidIPAddress(FServer) || !FHasDestination)
    return false;
  const std::string datagram = FormatDatagram(Severity, Message, TimeStamp);
  if (SendLocked(datagram))
    return true;
  // One retry on a fresh socket. This also means that a Send after CloseSocket opens the socket
  // again.
  OpenSocketLocked();
  return SendLocked(datagram);
}

bool TSyslogSender::SendLocked(const std::string& Datagram)
{
  if (!FSocket.Valid())
    return false;
  ssize_t sent;
  do
    sent = ::sendto(FSocket.Get(), Datagram.data(), Datagram.size(), MSG_NOSIGNAL,
                    reinterpret_cast<const sockaddr*>(&FDestination), FDestinationLength);
  while (sent < 0 && errno == EINTR);
  // Success means that the system accepted the datagram; UDP does not report its arrival.
  return sent > 0;
}

void TSyslogSender::InstallAsLogCallback(TLogging& Logging)
{
  // The callback holds a plain pointer to this sender, which must outlive its use by Logging. The
  // result of Send is dropped, so a failed message is not repeated later.
  Logging.SetCallback([this](TLogSeverity Severity, std::string_view Message, TDateTime TimeStamp)
                      { Send(Severity, Message, TimeStamp); });
}

std::string TSyslogSender::Server()
{
  TLockGuard guard(FLock);
  return FServer;
}

std::string TSyslogSender::HostName()
{
  TLockGuard guard(FLock);
  return FHostName;
}

bool TSyslogSender::RFC3164()
{
  TLockGuard guard(FLock);
  return FRFC3164;
}

int TSyslogSender::Socket()
{
  TLockGuard guard(FLock);
  // The sender still owns the descriptor, and a reopen or CloseSocket closes it.
  return FSocket.Get();
}

} // namespace corvalin
