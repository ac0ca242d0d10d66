/*
 * Accepts connections on the loopback addresses and turns them into zebra server objects that the
 * control thread polls. BindLoopback comes first, then StartServices, which sets both threads
 * going. From then on AcceptIncoming takes a descriptor, SpawnClient wraps it in a socket and a
 * connection object, and AddClient moves that object to FControl, after which nothing here touches
 * it. The destructor ends the listener before it frees the control thread.
 */
#include "dynamicrouting/zebradaemon.h"

#include "dynamicrouting/corvalinzebraserver.h"
#include "foundation/log.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <exception>

namespace corvalin
{

namespace
{

// Address and port of either family; IPv6 endpoints in brackets.
std::string AddressText(const sockaddr_storage& Address)
{
  if (Address.ss_family == AF_INET6)
  {
    const auto& V6 = reinterpret_cast<const sockaddr_in6&>(Address);
    TIPv4orV6Address Value;
    std::memcpy(Value.Bytes, &V6.sin6_addr, 16);
    return IPv6PtrToStr(Value);
  }
  const auto& V4 = reinterpret_cast<const sockaddr_in&>(Address);
  uint32_t Value;
  std::memcpy(&Value, &V4.sin_addr, 4);
  return IPv4ToStr(Value);
}

std::string EndpointText(const sockaddr_storage& Address)
{
  // The port is stored in network order: 2600 is the bytes 0A 28, which a little-endian machine
  // reads as 10250 until ntohs turns them round.
  if (Address.ss_family == AF_INET6)
    return "[" + AddressText(Address) +
           "]:" + std::to_string(ntohs(reinterpret_cast<const sockaddr_in6&>(Address).sin6_port));
  return AddressText(Address) + ":" +
         std::to_string(ntohs(reinterpret_cast<const sockaddr_in&>(Address).sin_port));
}

} // namespace

bool IPv6LoopbackAvailable()
{
  const int Descriptor = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (Descriptor < 0)
    return false;
  sockaddr_in6 Local{};
  Local.sin6_family = AF_INET6;
  Local.sin6_addr = in6addr_loopback;
  // Port 0: any free port, so a daemon already on the real one does not
  // count as a missing stack.
  const bool Bound = ::bind(Descriptor, reinterpret_cast<const sockaddr*>(&Local), sizeof Local) == 0;
  ::close(Descriptor);
  return Bound;
}

TZebraDaemon::TZebraDaemon(std::string Name, std::unique_ptr<TZebraControlThread> Control)
    : TListenerThread("ZebraListener", std::move(Name), false, nullptr, false, false, 64),
      FControl(std::move(Control))
{
}

TZebraDaemon::~TZebraDaemon()
{
  // The listener thread uses FControl in AcceptIncoming, so it has to be over before FControl
  // goes.
  Terminate();
  WaitFor();
  FControl.reset();
}

bool TZebraDaemon::BindLoopback(int32_t Port)
{
  const bool IPv4 = AddListener("127.0.0.1", Port, "", true);
  // A machine (or network namespace) without IPv6 has no ::1 to bind: the
  // daemons reach us over IPv4 then, which is no failure.
  if (!IPv6LoopbackAvailable())
  {
    LogFmt(lsInformational,
           "[Dynamic Routing] No IPv6 on the loopback interface: the routing daemons connect "
           "to 127.0.0.1:",
           Port, " only");
    return IPv4;
  }
  const bool IPv6 = AddListener("::1", Port, "", true);
  return IPv4 || IPv6;
}

void TZebraDaemon::StartServices()
{
  // The control thread goes first, so that it is started before the listener can hand over a
  // connection.
  FControl->Start();
  Start();
}

bool TZebraDaemon::AcceptIncoming(int ListeningDescriptor)
{
  sockaddr_storage Peer{};
  socklen_t PeerLength = sizeof Peer;
  int Descriptor;
  do
    Descriptor =
        ::accept4(ListeningDescriptor, reinterpret_cast<sockaddr*>(&Peer), &PeerLength, SOCK_CLOEXEC);
  while (Descriptor < 0 && errno == EINTR);
  if (Descriptor < 0)
    return false;
  // Read now: a connection that is dropped below is closed by the time its
  // line is logged. (TZebraServer sets TCP_NODELAY itself.)
  sockaddr_storage Local{};
  socklen_t LocalLength = sizeof Local;
  ::getsockname(Descriptor, reinterpret_cast<sockaddr*>(&Local), &LocalLength);
  std::unique_ptr<TZebraServer> Client;
  try
  {
    Client = SpawnClient(Descriptor);
  }
  catch (const std::exception&)
  {
    Log(lsError, ListenerName() + ".SpawnClient caused exception in TListenerThread.AcceptConnection");
  }
  // A null Client skips AddClient, and a refused one has already been freed by it. Both ways end
  // with the connection closed and only the log line left to write.
  if (!Client || !FControl->AddClient(std::move(Client)))
  {
    Log(lsInformational, "[" + ListenerName() + "] Incoming connection from " + AddressText(Peer) +
                             " () to " + EndpointText(Local) + " was dropped");
    return false;
  }
  return true;
}

std::unique_ptr<TZebraServer> TZebraDaemon::SpawnClient(int Descriptor)
{
  std::unique_ptr<TTCPSocket> Socket;
  try
  {
    // Until the socket object exists nobody else owns the descriptor, so a failure here has to
    // close it.
    Socket = std::make_unique<TTCPSocket>(Descriptor, 65536);
  }
  catch (...)
  {
    ::close(Descriptor);
    throw;
  }
  try
  {
    // The socket owns the descriptor now; closing it by number as well could hit one that has been
    // reused.
    return std::make_unique<TCorvalinZebraServer>(std::move(Socket), *FControl);
  }
  catch (const std::exception&)
  {
    LogInternalError("FBADDDFB2178630", "Dynamic routing: Error while spawning client thread");
    return nullptr;
  }
}

std::unique_ptr<TVThread> TZebraDaemon::SpawnClientThread(int Descriptor, uint32_t, const std::string&,
                                                          uint32_t, uint16_t)
{
  ::close(Descriptor);
  return nullptr;
}

} // namespace corvalin
