#include "monitoring/snmpserverthread.h"

#include "foundation/easypolls.h"
#include "foundation/ipaddress.h"
#include "foundation/log.h"
#include "foundation/uniquedescriptor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace corvalin
{

namespace
{

// Steps of every wait of the loop, so that disabling, a rebind and the end
// take effect this quickly.
constexpr uint32_t LoopStepMs = 100;
// Datagrams read per wake-up before the flags are checked again.
constexpr int32_t DatagramsPerWakeUp = 64;

} // namespace

TSNMPServerThread::TSNMPServerThread(uint32_t BindAddress, uint16_t Port, uint16_t TrapPort,
                                     std::string Community, const TClockSource& Clock)
    : TVThread("TSNMPServerThread"), FLock(this), FCommunity(std::move(Community)), FClock(Clock),
      FStartMs(Clock.Milliseconds()),
      FBadCommunityLog("SNMP request with a wrong community from ", Clock, 5, 60000, lsNotice),
      FSystemPrefix(MakeSNMPOID({1, 3, 6, 1, 2, 1, 1})), FBindAddress(BindAddress), FPort(Port),
      FTrapPort(TrapPort)
{
}

TSNMPServerThread::~TSNMPServerThread()
{
  StopThread();
}

void TSNMPServerThread::StopThread()
{
  Terminate();
  WaitFor();
}

void TSNMPServerThread::SetCommunity(const std::string& Community)
{
  TLockGuard Guard(FLock);
  FCommunity = Community;
}

std::string TSNMPServerThread::GetCommunity() const
{
  TLockGuard Guard(FLock);
  return FCommunity;
}

void TSNMPServerThread::SetEnabled(bool Enabled)
{
  {
    TLockGuard Guard(FLock);
    FEnabled.store(Enabled, std::memory_order_release);
  }
  FWake.SetEvent();
}

void TSNMPServerThread::SetSysDescr(const std::string& Text)
{
  TLockGuard Guard(FLock);
  FSysDescr = Text;
  SetOctetStringValue(FSystemPrefix, 1, 0, Text);
}

void TSNMPServerThread::SetSysObjectID(const TSNMPOID& OID)
{
  TLockGuard Guard(FLock);
  FSysObjectID = OID;
  SetOIDValue(FSystemPrefix, 2, 0, OID);
}

void TSNMPServerThread::SetSysContact(const std::string& Text)
{
  TLockGuard Guard(FLock);
  FSysContact = Text;
  SetOctetStringValue(FSystemPrefix, 4, 0, Text);
}

void TSNMPServerThread::SetSysName(const std::string& Text)
{
  TLockGuard Guard(FLock);
  FSysName = Text;
  SetOctetStringValue(FSystemPrefix, 5, 0, Text);
}

void TSNMPServerThread::SetSysLocation(const std::string& Text)
{
  TLockGuard Guard(FLock);
  FSysLocation = Text;
  SetOctetStringValue(FSystemPrefix, 6, 0, Text);
}

void TSNMPServerThread::SetCommunityAndTexts(const std::string& Community, const std::string& Contact,
                                             const std::string& Location, const std::string& Name)
{
  TLockGuard Guard(FLock);
  SetCommunity(Community);
  SetSysContact(Contact);
  SetSysLocation(Location);
  SetSysName(Name);
}

void TSNMPServerThread::SetSysUpTime(uint32_t Ticks)
{
  TLockGuard Guard(FLock);
  FSysUpTime = Ticks;
  SetTimeTicksValue(FSystemPrefix, 3, 0, Ticks);
}

bool TSNMPServerThread::RegisterSystemGroup()
{
  TLockGuard Guard(FLock);
  // An identifier never set has no sub-identifiers; it reads as 0.0.
  const TSNMPOID ObjectID = FSysObjectID.SubIds.empty() ? MakeSNMPOID({0, 0}) : FSysObjectID;
  return SetOctetStringValue(FSystemPrefix, 1, 0, FSysDescr) && SetOIDValue(FSystemPrefix, 2, 0, ObjectID) &&
         SetTimeTicksValue(FSystemPrefix, 3, 0, FSysUpTime) &&
         SetOctetStringValue(FSystemPrefix, 4, 0, FSysContact) &&
         SetOctetStringValue(FSystemPrefix, 5, 0, FSysName) &&
         SetOctetStringValue(FSystemPrefix, 6, 0, FSysLocation) &&
         SetIntegerValue(FSystemPrefix, 7, 0, FSysServices);
}

void TSNMPServerThread::SetBinding(uint32_t BindAddress, uint16_t Port, uint16_t TrapPort)
{
  {
    // The serving loop takes the binding and clears the request under the
    // same lock: a loop that bound the old binding sees the request and binds
    // again, one that took the new binding already sees none. Stored apart,
    // the loop woken by the new address could bind it and then find the
    // request meant for it: a second bind that dropped what the first socket
    // had queued.
    TLockGuard Guard(FLock);
    FBindAddress.store(BindAddress, std::memory_order_release);
    FPort.store(Port, std::memory_order_release);
    FTrapPort.store(TrapPort, std::memory_order_release);
    FRebindRequested.store(true, std::memory_order_release);
  }
  FWake.SetEvent();
}

bool TSNMPServerThread::Publish(const TSNMPOID& Prefix, uint32_t Sub1, uint32_t Sub2, uint8_t Type,
                                int64_t Number)
{
  return SetNumberAt(ExtendSNMPOID(Prefix, {Sub1, Sub2}), Type, Number);
}

bool TSNMPServerThread::SetValue(const TSNMPOID& Prefix, uint32_t Sub1, uint32_t Sub2, uint8_t Type,
                                 int64_t Number)
{
  return Publish(Prefix, Sub1, Sub2, Type, Number);
}

bool TSNMPServerThread::SetIntegerValue(const TSNMPOID& Prefix, uint32_t Sub1, uint32_t Sub2, int32_t Value)
{
  return Publish(Prefix, Sub1, Sub2, stInteger, Value);
}

bool TSNMPServerThread::SetOctetStringValue(const TSNMPOID& Prefix, uint32_t Sub1, uint32_t Sub2,
                                            const std::string& Value)
{
  return SetTextAt(ExtendSNMPOID(Prefix, {Sub1, Sub2}), Value);
}

bool TSNMPServerThread::SetOIDValue(const TSNMPOID& Prefix, uint32_t Sub1, uint32_t Sub2,
                                    const TSNMPOID& Value)
{
  return SetOIDAt(ExtendSNMPOID(Prefix, {Sub1, Sub2}), Value);
}

bool TSNMPServerThread::SetTimeTicksValue(const TSNMPOID& Prefix, uint32_t Sub1, uint32_t Sub2,
                                          uint32_t Ticks)
{
  return Publish(Prefix, Sub1, Sub2, stTimeTicks, Ticks);
}

bool TSNMPServerThread::SetNumberAt(const TSNMPOID& Name, uint8_t Type, int64_t Number)
{
  TLockGuard Guard(FLock);
  try
  {
    return FRegistry.SetNumber(Name, Type, Number);
  }
  catch (const std::exception& E)
  {
    LogInternalException("SNMP", E);
    return false;
  }
}

bool TSNMPServerThread::SetTextAt(const TSNMPOID& Name, const std::string& Text)
{
  TLockGuard Guard(FLock);
  try
  {
    return FRegistry.SetText(Name, Text);
  }
  catch (const std::exception& E)
  {
    LogInternalException("SNMP", E);
    return false;
  }
}

bool TSNMPServerThread::SetOIDAt(const TSNMPOID& Name, const TSNMPOID& Value)
{
  TLockGuard Guard(FLock);
  try
  {
    return FRegistry.SetOID(Name, Value);
  }
  catch (const std::exception& E)
  {
    LogInternalException("SNMP", E);
    return false;
  }
}

int32_t TSNMPServerThread::RemoveValues(const TSNMPOID& Pattern)
{
  TLockGuard Guard(FLock);
  return FRegistry.Remove(Pattern);
}

int32_t TSNMPServerThread::RenumberValues(const TSNMPOID& Pattern, uint32_t Old, uint32_t New)
{
  TLockGuard Guard(FLock);
  return FRegistry.Renumber(Pattern, Old, New);
}

void TSNMPServerThread::SortIfDirty(bool LockHeld)
{
  if (LockHeld)
  {
    FRegistry.SortIfDirty();
    return;
  }
  TLockGuard Guard(FLock);
  FRegistry.SortIfDirty();
}

uint32_t TSNMPServerThread::UptimeTicks() const
{
  return UptimeTicksAt(FClock.Milliseconds());
}

uint32_t TSNMPServerThread::UptimeTicksAt(int64_t Milliseconds) const
{
  if (Milliseconds <= FStartMs)
    return 0;
  return static_cast<uint32_t>((Milliseconds - FStartMs) / 10);
}

size_t TSNMPServerThread::ProcessDatagram(const uint8_t* Data, size_t Length, uint8_t* Reply, size_t Capacity)
{
  try
  {
    if (FRefreshBeforeRequest && Refresh())
      SortIfDirty(false);
    TLockGuard Guard(FLock);
    return HandleSNMPRequest(FRegistry, FCommunity, Data, Length, Reply, Capacity, &FCounters);
  }
  catch (const std::exception& E)
  {
    LogInternalException("SNMP", E);
    return 0;
  }
}

void TSNMPServerThread::RefreshAtBind()
{
  if (!FRefreshBeforeRequest)
    return;
  try
  {
    if (Refresh())
      SortIfDirty(false);
  }
  catch (const std::exception& E)
  {
    // Logged; a later request refreshes again.
    LogInternalException("SNMP", E);
  }
}

bool TSNMPServerThread::ShouldServe() const
{
  return !Terminated() && GetEnabled() && !FRebindRequested.load(std::memory_order_acquire);
}

void TSNMPServerThread::Execute()
{
  SetStarted();
  if (FRefreshBeforeRequest)
  {
    try
    {
      RegisterBaseValues();
    }
    catch (const std::exception& E)
    {
      LogInternalException("SNMP", E);
    }
  }
  while (!Terminated())
  {
    if (!GetEnabled() || GetBindAddress() == 0)
    {
      // The agent answers as soon as it is switched on, not a step later.
      FWake.WaitFor(LoopStepMs);
      continue;
    }
    try
    {
      Serve();
    }
    catch (const std::exception& E)
    {
      // The agent stays: the next step binds again.
      LogFmt(lsError, "SNMP agent: ", E.what());
      FBoundPort.store(0, std::memory_order_release);
      Sleep(LoopStepMs);
    }
  }
}

void TSNMPServerThread::Serve()
{
  uint32_t Address = 0;
  uint16_t Port = 0;
  {
    TLockGuard Guard(FLock);
    FRebindRequested.store(false, std::memory_order_release);
    Address = GetBindAddress();
    Port = GetPort();
  }
  // The tables are made fresh before the port opens, so the first manager's
  // request is answered at once instead of waiting behind the refresh, and
  // the bind line below means the agent answers from then on.
  RefreshAtBind();
  TUniqueDescriptor Socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_UDP));
  sockaddr_in Local{};
  Local.sin_family = AF_INET;
  Local.sin_addr.s_addr = Address;
  Local.sin_port = htons(Port);
  if (!Socket.Valid() || ::bind(Socket.Get(), reinterpret_cast<const sockaddr*>(&Local), sizeof(Local)) != 0)
  {
    LogFmt(lsError, "SNMP agent cannot bind to ", IPv4ToStr(Address), ":", Port, ": ", std::strerror(errno));
    // The next try comes with the next rebind or enable.
    while (ShouldServe())
      FWake.WaitFor(LoopStepMs);
    return;
  }
  socklen_t LocalLength = sizeof(Local);
  if (::getsockname(Socket.Get(), reinterpret_cast<sockaddr*>(&Local), &LocalLength) != 0)
    Local.sin_port = htons(Port);
  // Worded as the TCP listeners' lines, so that the agent's start can be
  // read off the log the same way; before the port is published, so a
  // reader that saw the port also finds the line.
  LogFmt(lsInformational, "Bound SNMP listener socket to ", IPv4ToStr(Address), ":", ntohs(Local.sin_port));
  FBoundPort.store(ntohs(Local.sin_port), std::memory_order_release);
  TEasyPoll Poll(Socket.Get(), false);
  uint8_t Buffer[SNMPMaxDatagram];
  uint8_t Reply[SNMPMaxDatagram];
  while (ShouldServe())
  {
    if (Poll.Wait(static_cast<int32_t>(LoopStepMs)) == WaitReady)
      HandleReadable(Socket.Get(), Buffer, Reply);
  }
  FBoundPort.store(0, std::memory_order_release);
}

void TSNMPServerThread::HandleReadable(int Socket, uint8_t* Buffer, uint8_t* Reply)
{
  for (int32_t I = 0; I < DatagramsPerWakeUp && ShouldServe(); ++I)
  {
    sockaddr_in Source{};
    socklen_t SourceLength = sizeof(Source);
    const ssize_t Received = ::recvfrom(Socket, Buffer, SNMPMaxDatagram, MSG_TRUNC,
                                        reinterpret_cast<sockaddr*>(&Source), &SourceLength);
    if (Received < 0)
      return;
    if (static_cast<size_t>(Received) > SNMPMaxDatagram)
    {
      // Cut by the buffer: not a request this agent can read.
      FCounters.InPkts.fetch_add(1, std::memory_order_relaxed);
      FCounters.InASNParseErrs.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    const uint32_t BadCommunities = FCounters.InBadCommunityNames.load(std::memory_order_relaxed);
    const size_t Length = ProcessDatagram(Buffer, static_cast<size_t>(Received), Reply, SNMPMaxDatagram);
    if (FCounters.InBadCommunityNames.load(std::memory_order_relaxed) != BadCommunities)
      FBadCommunityLog.Count(IPv4ToStr(Source.sin_addr.s_addr), ":", ntohs(Source.sin_port));
    if (Length > 0)
      ::sendto(Socket, Reply, Length, MSG_NOSIGNAL | MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&Source),
               SourceLength);
  }
}

} // namespace corvalin
