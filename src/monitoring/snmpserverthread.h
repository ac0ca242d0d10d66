// The SNMP agent engine: one thread with one UDP socket that answers v1 and
// v2c Get, GetNext and GetBulk from the registry of pre-encoded values and
// refuses Set; it sends no traps (the trap port is only kept). Other threads
// publish values at any time; the agent lock guards the registry, the
// community and the system texts, and a request is decoded, processed and
// encoded under it, so one reply shows one registry.
//
// States (the thread's loop):
//   waiting  - not enabled or no bind address; an enable, a new binding or a
//              rebind request wakes it at once (else checked every 100 ms)
//   binding  - a socket bound to the address and port; a failing bind is
//              logged at Error and waits for the next rebind or enable
//   serving  - one reply per request; disabling, a rebind request or the
//              thread's end close the socket within about 100 ms
// A failure while handling a datagram is logged and the agent serves on.
#pragma once

#include "foundation/eventobject.h"
#include "foundation/fixedcriticalsection.h"
#include "foundation/monotonicclock.h"
#include "foundation/vthread.h"
#include "monitoring/snmpmessage.h"
#include "monitoring/snmpoid.h"
#include "monitoring/snmpregistry.h"
#include "routingcore/ratelimitedlog.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace corvalin
{

class TSNMPServerThread : public TVThread
{
public:
  static constexpr uint16_t DefaultPort = 161;
  static constexpr uint16_t DefaultTrapPort = 162;

  // BindAddress: IPv4, network order; 0 keeps the agent closed. The thread
  // starts suspended; Start it once the base values may be registered.
  TSNMPServerThread(uint32_t BindAddress, uint16_t Port, uint16_t TrapPort, std::string Community,
                    const TClockSource& Clock = TClockSource::Real());
  ~TSNMPServerThread() override;

  void SetCommunity(const std::string& Community);
  std::string GetCommunity() const;
  void SetEnabled(bool Enabled);
  bool GetEnabled() const { return FEnabled.load(std::memory_order_acquire); }

  // The system group (1.3.6.1.2.1.1); the texts are published at once.
  void SetSysDescr(const std::string& Text);
  void SetSysObjectID(const TSNMPOID& OID);
  void SetSysContact(const std::string& Text);
  void SetSysName(const std::string& Text);
  void SetSysLocation(const std::string& Text);
  void SetSysUpTime(uint32_t Ticks);
  // The community, sysContact, sysLocation and sysName in one step under the
  // agent lock: a request is answered with all old or all new ones.
  void SetCommunityAndTexts(const std::string& Community, const std::string& Contact,
                            const std::string& Location, const std::string& Name);
  // Publishes sysDescr to sysServices; false at the first failure.
  bool RegisterSystemGroup();

  // Where the agent listens: a socket already open is closed and the new
  // binding taken, once.
  void SetBinding(uint32_t BindAddress, uint16_t Port, uint16_t TrapPort);
  void RequestRebind()
  {
    FRebindRequested.store(true, std::memory_order_release);
    FWake.SetEvent();
  }
  uint32_t GetBindAddress() const { return FBindAddress.load(std::memory_order_acquire); }
  uint16_t GetPort() const { return FPort.load(std::memory_order_acquire); }
  uint16_t GetTrapPort() const { return FTrapPort.load(std::memory_order_acquire); }
  // The port of the open socket (the kernel's choice for port 0), 0 while closed.
  uint16_t GetBoundPort() const { return FBoundPort.load(std::memory_order_acquire); }

  // Registration, from any thread. The value's name is Prefix.Sub1.Sub2.
  bool SetValue(const TSNMPOID& Prefix, uint32_t Sub1, uint32_t Sub2, uint8_t Type, int64_t Number);
  bool SetIntegerValue(const TSNMPOID& Prefix, uint32_t Sub1, uint32_t Sub2, int32_t Value);
  bool SetOctetStringValue(const TSNMPOID& Prefix, uint32_t Sub1, uint32_t Sub2, const std::string& Value);
  bool SetOIDValue(const TSNMPOID& Prefix, uint32_t Sub1, uint32_t Sub2, const TSNMPOID& Value);
  bool SetTimeTicksValue(const TSNMPOID& Prefix, uint32_t Sub1, uint32_t Sub2, uint32_t Ticks);
  // The same with the whole name given.
  bool SetNumberAt(const TSNMPOID& Name, uint8_t Type, int64_t Number);
  bool SetTextAt(const TSNMPOID& Name, const std::string& Text);
  bool SetOIDAt(const TSNMPOID& Name, const TSNMPOID& Value);
  int32_t RemoveValues(const TSNMPOID& Pattern);
  int32_t RenumberValues(const TSNMPOID& Pattern, uint32_t Old, uint32_t New);
  void SortIfDirty(bool LockHeld);

  void Lock() { FLock.Acquire(); }
  void Unlock() { FLock.Release(); }
  TFixedCriticalSection& AgentLock() { return FLock; }
  // Only with the agent lock held.
  const TSNMPRegistry& Registry() const { return FRegistry; }

  // One datagram as the thread handles it: the refresh, then decoding,
  // processing and encoding under the lock. The reply's length, 0 for none.
  size_t ProcessDatagram(const uint8_t* Data, size_t Length, uint8_t* Reply, size_t Capacity);
  const TSNMPCounters& Counters() const { return FCounters; }

  // Hundredths of a second since the agent was made (sysUpTime).
  uint32_t UptimeTicks() const;
  // The uptime of a moment of the process's monotonic clock, 0 before the agent.
  uint32_t UptimeTicksAt(int64_t Milliseconds) const;
  const TClockSource& Clock() const { return FClock; }

protected:
  void Execute() override;
  // Called once when the thread starts, then after every bind and before
  // every request, when refresh-before-request is set. A failing refresh
  // leaves the registry as it is.
  virtual void RegisterBaseValues() {}
  virtual bool Refresh() { return true; }
  void SetRefreshBeforeRequest(bool Value) { FRefreshBeforeRequest = Value; }
  // Derived classes stop the thread in their destructors, before their own
  // members go.
  void StopThread();

private:
  // Binds, serves until disabled, rebound or ended, and closes.
  void Serve();
  void HandleReadable(int Socket, uint8_t* Buffer, uint8_t* Reply);
  bool ShouldServe() const;
  void RefreshAtBind();
  bool Publish(const TSNMPOID& Prefix, uint32_t Sub1, uint32_t Sub2, uint8_t Type, int64_t Number);

  mutable TFixedCriticalSection FLock;
  TSNMPRegistry FRegistry;
  std::string FCommunity;
  const TClockSource& FClock;
  const int64_t FStartMs;
  // Only the serving thread writes it.
  TRateLimitedLog FBadCommunityLog;
  const TSNMPOID FSystemPrefix;
  std::string FSysDescr;
  TSNMPOID FSysObjectID;
  std::string FSysContact;
  std::string FSysName;
  std::string FSysLocation;
  uint32_t FSysUpTime = 0;
  int32_t FSysServices = 0;
  std::atomic<uint32_t> FBindAddress;
  std::atomic<uint16_t> FPort;
  std::atomic<uint16_t> FTrapPort;
  std::atomic<uint16_t> FBoundPort{0};
  std::atomic<bool> FEnabled{false};
  std::atomic<bool> FRebindRequested{false};
  // Set by whatever may end the waiting state.
  TEventObject FWake{false, false, "SNMPAgentWake"};
  bool FRefreshBeforeRequest = true;
  TSNMPCounters FCounters;
};

} // namespace corvalin
