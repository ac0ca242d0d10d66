// The listener the routing daemons connect to: 127.0.0.1 and ::1, port
// 2600, thread "ZebraListener". It owns the zebra control thread, starts it
// with itself, and makes every accepted connection a TCorvalinZebraServer
// that it hands to the control thread, which polls it from then on; no
// thread per connection. Connections beyond what the control thread takes
// are dropped.
#pragma once

#include "dynamicrouting/zebracontrol.h"
#include "foundation/listenerthread.h"

#include <cstdint>
#include <memory>
#include <string>

namespace corvalin
{

class TZebraServer;

// Whether [::1] can be bound here (false in a network namespace or on a
// machine without IPv6).
bool IPv6LoopbackAvailable();

inline constexpr int32_t ZebraPort = 2600;

class TZebraDaemon : public TListenerThread
{
public:
  // Name: the listener's name in log lines ("Dynamic Routing").
  TZebraDaemon(std::string Name, std::unique_ptr<TZebraControlThread> Control);
  // Stops accepting, then terminates the control thread, waits for it and
  // frees it with its connections.
  ~TZebraDaemon() override;

  // Binds 127.0.0.1:Port and [::1]:Port (the latter only where the loopback
  // has IPv6: one informational line otherwise); false when neither could be
  // bound.
  bool BindLoopback(int32_t Port = ZebraPort);
  // Starts the control thread, then the listener.
  void StartServices();

  TZebraControlThread& Control() { return *FControl; }

protected:
  bool AcceptIncoming(int ListeningDescriptor) override;
  // Never called: connections get no thread of their own.
  std::unique_ptr<TVThread> SpawnClientThread(int Descriptor, uint32_t PeerAddress,
                                              const std::string& PeerName, uint32_t LocalAddress,
                                              uint16_t LocalPort) override;
  // The connection object for an accepted descriptor, which it owns from
  // now on; null (and the descriptor closed) when it cannot be made.
  std::unique_ptr<TZebraServer> SpawnClient(int Descriptor);

private:
  std::unique_ptr<TZebraControlThread> FControl;
};

} // namespace corvalin
