/*
 * Guards the start of channel connections in two stages. AcceptConnection first weighs the running
 * TLS handshakes and the CPU load, which costs no per-peer bookkeeping, and resets a refused peer
 * itself. An admitted descriptor goes to the base listener, and SpawnClientThread then takes a
 * handshake place and a limiter slot before it creates the handshake thread. Whatever was taken is
 * given back when a later step fails.
 */
#include "tunnels/tunnellistenerthread.h"

#include "foundation/cpuloadmeter.h"
#include "foundation/ipaddress.h"
#include "foundation/log.h"
#include "tunnels/handshakeadmission.h"
#include "tunnels/masterchannelauththread.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <exception>

namespace corvalin
{

TTunnelAdmission AdmitTunnelConnection(int32_t Handshakes, int32_t Limit, int32_t LoadPercent)
{
  // Reaching the limit still admits: with a limit of 16, a count of 16 passes and 17 is refused.
  // The handshake count is tested first, so it is the reason reported when both apply.
  if (Handshakes > Limit)
    return taTooManyHandshakes;
  if (LoadPercent >= 90)
    return taCPULoad;
  return taAdmitted;
}

// Under a flood of connections the listener refuses at accept; a short queue
// would overflow before that and the kernel would drop a real node's SYN or
// hold a connection unaccepted for its SYN-ACK retries instead.
constexpr int32_t TunnelListenBacklog = 512;

// One CPU gives 4 through the lower bound, 8 CPUs give 16.
int32_t TunnelHandshakeLimit(int32_t CPUCount)
{
  return std::max(2 * CPUCount, 4);
}

TTunnelListenerThread::TTunnelListenerThread(const THandshakeEnvironment& Environment,
                                             TDNSResolverThread* Resolver, std::function<int32_t()> Load,
                                             int32_t CPUCount)
    : TListenerThread("TTunnelListenerThread", "VPN", true, Resolver, false, true, TunnelListenBacklog),
      FEnvironment(Environment), FLoad(std::move(Load)),
      FHandshakeLimit(
          TunnelHandshakeLimit(CPUCount > 0 ? CPUCount : static_cast<int32_t>(AffinityCores().size())))
{
}

TTunnelListenerThread::~TTunnelListenerThread()
{
  // The thread is stopped and joined here, while FLoad and the other members its Execute relies on
  // still exist; the base destructor would run after they are gone.
  Terminate();
  WaitFor();
}

void TTunnelListenerThread::Execute()
{
  // Termination may be requested during this wait, so it is checked before the base loop starts
  // accepting.
  FEnvironment.Sleep(3000);
  if (!Terminated())
    TListenerThread::Execute();
}

bool TTunnelListenerThread::AcceptConnection(int Descriptor, uint32_t PeerAddress)
{
  if (Descriptor < 1)
    return false;
  const int32_t Load = FLoad ? FLoad() : 0;
  // One snapshot serves both the decision and the log text, so the logged number is the one that
  // caused the refusal. Other threads may change the counter meanwhile.
  const int32_t Handshakes = ConcurrentTLSHandshakes().load(std::memory_order_relaxed);
  const std::string Peer = IPv4ToStr(PeerAddress);
  // Both refusals leave the switch for the shared close below, where a linger time of zero turns
  // the close into a reset. Admission returns from inside the switch, so the descriptor isn't
  // closed twice.
  switch (AdmitTunnelConnection(Handshakes, FHandshakeLimit, Load))
  {
  case taTooManyHandshakes:
    Log(lsNotice, "[VPN-Init] Incoming connection from " + Peer +
                      " is temporarily rejected due to a high number of concurrent TLS handshakes (" +
                      std::to_string(Handshakes) + ")");
    break;
  case taCPULoad:
    Log(lsNotice, "[VPN-Init] Incoming connection from " + Peer +
                      " is temporarily rejected as the CPU load is too high (" + std::to_string(Load) + "%)");
    break;
  case taAdmitted:
    return TListenerThread::AcceptConnection(Descriptor, PeerAddress);
  }
  // No pause here: the listener is the one thread that accepts for everybody.
  linger Reset{1, 0};
  ::setsockopt(Descriptor, SOL_SOCKET, SO_LINGER, &Reset, sizeof Reset);
  ::close(Descriptor);
  return false;
}

std::unique_ptr<TVThread> TTunnelListenerThread::SpawnClientThread(int Descriptor, uint32_t PeerAddress,
                                                                   const std::string& PeerName, uint32_t,
                                                                   uint16_t)
{
  // Refusals return no thread: the base listener resets and closes the
  // descriptor.
  const int32_t Place = FEnvironment.Admission ? FEnvironment.Admission->Enter(PeerAddress) : -1;
  // A Place of -1 also stands for having no admission object, so only a negative result from an
  // existing one refuses.
  if (FEnvironment.Admission && Place < 0)
    return nullptr;
  auto LeavePlace = [&]
  {
    if (Place >= 0)
      FEnvironment.Admission->Leave(Place);
  };
  // The limiter is asked after the place was taken, so its refusal has to return that place, or it
  // would stay occupied without a handshake.
  if (FEnvironment.Limiter && !FEnvironment.Limiter->AllowConnection(PeerAddress, TunnelConnectionKind))
  {
    LeavePlace();
    return nullptr;
  }
  try
  {
    // On success the place is handed to the new thread and isn't released here.
    return std::make_unique<TMasterChannelAuthThread>(FEnvironment, PeerName, IPv4ToStr(PeerAddress), 0,
                                                      PeerAddress, Descriptor, Place);
  }
  catch (const std::exception& E)
  {
    Log(lsCritical, "Internal error accepting a tunnel connection 1: " + std::string(E.what()));
    // The limiter had already allowed this connection, so a failed thread creation undoes that
    // count as well as the place.
    if (FEnvironment.Limiter)
      FEnvironment.Limiter->ReleaseConnection(PeerAddress, TunnelConnectionKind);
    LeavePlace();
    return nullptr;
  }
}

} // namespace corvalin
