// The hub's listener for channel connections, "VPN". Before any TLS work it
// admits a connection only while few TLS handshakes run and the CPU is not
// saturated; a refused peer waits 250 ms and gets a reset. An admitted peer
// also needs a slot of the connection limiter, then gets its own hub
// handshake thread.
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
  // empty counts as 0.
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
