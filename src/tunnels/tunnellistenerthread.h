// The hub's listener for channel connections, "VPN". Before any TLS work it
// admits a connection only while few TLS handshakes run (at most twice the
// CPUs the daemon may run on, at least 4) and the CPU is not saturated; a
// refused peer gets a reset at once, so that a flood does not slow down the
// accepting of everybody else. An admitted peer also needs a place among the
// handshakes in progress (THandshakeAdmission, shared fairly between
// addresses) and a slot of the connection limiter for its address, then gets
// its own hub handshake thread.
//
// Accepting begins 3 s after the thread starts.
#pragma once

#include "foundation/listenerthread.h"
#include "tunnels/handshakeenvironment.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace corvalin
{

enum TTunnelAdmission
{
  taAdmitted,
  taTooManyHandshakes,
  taCPULoad,
};

// Handshakes above the limit, or a load of 90 % or more, refuse.
TTunnelAdmission AdmitTunnelConnection(int32_t Handshakes, int32_t Limit, int32_t LoadPercent);
// The larger of twice the CPU count and 4.
int32_t TunnelHandshakeLimit(int32_t CPUCount);

class TTunnelListenerThread : public TListenerThread
{
public:
  // Load: the larger of the current and the average CPU load in percent;
  // empty counts as 0. CPUCount 0: the CPUs of the daemon's affinity.
  TTunnelListenerThread(const THandshakeEnvironment& Environment, TDNSResolverThread* Resolver,
                        std::function<int32_t()> Load = {}, int32_t CPUCount = 0);
  ~TTunnelListenerThread() override;

  int32_t HandshakeLimit() const { return FHandshakeLimit; }

  // The admission of one accepted descriptor: true when a handshake thread
  // was started.
  bool AcceptConnection(int Descriptor, uint32_t PeerAddress) override;

protected:
  void Execute() override;
  std::unique_ptr<TVThread> SpawnClientThread(int Descriptor, uint32_t PeerAddress,
                                              const std::string& PeerName, uint32_t LocalAddress,
                                              uint16_t LocalPort) override;

private:
  const THandshakeEnvironment& FEnvironment;
  std::function<int32_t()> FLoad;
  int32_t FHandshakeLimit;
};

} // namespace corvalin
