// What the channel handshakes take from the rest of the daemon, in one
// record the tunnel services fill at start-up and tests fill with fakes: the
// clock their delays sleep on, the random sources, the device's identity,
// the tunnel list, the hub's LAN address, the configuration's save, the
// node's source interface and the data plane that takes finished channels.
#pragma once

#include "foundation/connectionlimiter.h"
#include "foundation/randomtoken.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace corvalin
{

class IChannelDataPlane;
class TAuthFailureTracker;
class TClockSource;
class TElMemoryCertStorage;
class TCustomChannelAutotuning;
class TCustomTunnelList;
class THandshakeAdmission;
class TRandomSource;
class TTunnelChannel;
class TVThreadTracker;
class TVPNClientSettings;

// The interface a node's channels leave through: the hub WAN port.
struct TSourceInterface
{
  std::string Name;   // shown in log lines
  std::string Device; // bound with SO_BINDTODEVICE; empty: not bound
  // 0 down, 1 coming up, 2 up.
  int32_t State = 0;
  std::string Address; // dotted IPv4, empty or "0.0.0.0" for none
};

// The connection kind of tunnel channels at the connection limiter: the
// listener takes a slot per peer address, a failed handshake gives it back,
// a channel in data mode keeps it until the data plane drops the channel.
constexpr int32_t TunnelConnectionKind = ckVPN;

// From accept to data mode a hub's handshake may take this long, TLS and
// every delay included; then the connection ends.
constexpr int32_t DefaultHandshakeDeadlineMs = 30000;

struct THandshakeEnvironment
{
  // Delays sleep on it, ticks (100 ms) are read from it. Null: the machine's.
  const TClockSource* Clock = nullptr;
  // Delay jitter and the choice among several DNS answers. Null: the
  // process-wide generator.
  const TRandomSource* Random = nullptr;
  // Challenge bytes; empty: the operating system's cryptographic source.
  TRandomFill SecureRandom;
  // The local time as "yyyymmddhhnnss"; empty: the machine's.
  std::function<std::string()> LocalTimeText;

  std::string OwnSerial;
  std::string OwnBootID;
  std::string FirmwareVersion;
  std::string BuildDate;
  // The hub's LAN address as text (HUBIP).
  std::function<std::string()> LANAddress;

  TCustomTunnelList* Tunnels = nullptr;
  // Hub side: the VPN client accounts; none: every client is unknown.
  TVPNClientSettings* Clients = nullptr;
  // Writes the configuration after a channel was created on request.
  std::function<void()> SaveConfiguration;
  // Hub side: the process's per-address connection count (kind ckVPN);
  // none: no per-address bound.
  TConnectionLimiter* Limiter = nullptr;
  // Hub side: the bound on handshakes in progress; none: unbounded.
  THandshakeAdmission* Admission = nullptr;
  // Hub side: failed authentications per address; none: every wrong
  // password waits 1 s.
  TAuthFailureTracker* AuthFailures = nullptr;
  // Hub side: the certificate the listener's connections present; none: the
  // process's tunnel certificate (TunnelCertStorage).
  TElMemoryCertStorage* CertStorage = nullptr;

  // Node side: the hub WAN port when the device has one (false: none).
  std::function<bool(TSourceInterface& Interface)> SourceInterface;
  // Node side: the hub's IPv4 address (network order) of a host name.
  std::function<bool(const std::string& HostName, uint32_t& Address)> Resolve;

  // The object of the configured algorithm for a channel; null when none
  // can be made.
  std::function<std::unique_ptr<TCustomChannelAutotuning>(int32_t Algorithm, TTunnelChannel& Channel)>
      CreateAutotuning;

  // Every line read waits up to this long, six times over.
  int32_t ReadTimeoutMs = 10000;
  // Hub side: accept to data mode, at most.
  int32_t HandshakeDeadlineMs = DefaultHandshakeDeadlineMs;
  // The hub's poll for a channel that is still going down: 10 x this.
  int32_t ChannelWaitStepMs = 200;

  std::atomic<IChannelDataPlane*> DataPlane{nullptr};
  // Node side: where the connection attempts' threads are tracked, so that
  // they end before the tunnels they work on go. None: untracked.
  TVThreadTracker* NodeThreads = nullptr;

  const TClockSource& ClockSource() const;
  const TRandomSource& RandomSource() const;
  void Sleep(uint32_t Ms) const;
  // Random in [0, Range).
  uint32_t RandomBelow(uint32_t Range) const;
  // 100-ms ticks: the process-wide tick count, or the given clock's.
  uint32_t Tick() const;
  std::string NowText() const;
  std::string NewToken() const;
};

// TLS handshakes running now on both sides; the listener's admission reads
// it without a lock.
std::atomic<int32_t>& ConcurrentTLSHandshakes();

} // namespace corvalin
