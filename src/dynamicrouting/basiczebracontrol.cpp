/*
 * Runs the thread that serves the routing daemons' connections and keeps what they share: route
 * tables, interface list, registered route types and the targets that are up. A connection enters
 * through AddClient, which wakes the thread. Each step then copies the list under the lock, waits
 * in poll, reads a bounded number of messages per connection and frees those that ended. Interface
 * changes go the other way, through Broadcast to each connection. FClientLock guards the list
 * alone, and only the loop, or the destructor once the loop has ended, removes from it.
 */
#include "dynamicrouting/basiczebracontrol.h"

#include "dynamicrouting/zebraserver.h"
#include "foundation/cidr.h"
#include "foundation/log.h"
#include "routingcore/routeregistry.h"

#include <sys/eventfd.h>

#include <algorithm>
#include <exception>

namespace corvalin
{

namespace
{

// Adds one to the eventfd's counter, which makes it readable. The result can be ignored: a write
// refused because the counter is full finds the descriptor readable anyway.
void Wake(int Descriptor)
{
  const uint64_t One = 1;
  [[maybe_unused]] const ssize_t Written = ::write(Descriptor, &One, sizeof One);
}

// One read returns the counter and sets it to zero, so any number of wakes before it costs a
// single pass. The descriptor is non-blocking, so an empty counter does not stall the loop.
void Drain(int Descriptor)
{
  uint64_t Count;
  [[maybe_unused]] const ssize_t Read = ::read(Descriptor, &Count, sizeof Count);
}

} // namespace

TBasicZebraControl::TBasicZebraControl(TZebraControlSettings Settings)
    : TZebraControlThread("ZebraControl"), FSettings(std::move(Settings)),
      FKernel(FSettings.Kernel != nullptr ? *FSettings.Kernel : TZebraKernelInterfaces::Real()),
      FClock(FSettings.Clock != nullptr ? *FSettings.Clock : TClockSource::Real()),
      FDaemonTable("Zebra", &FRoutePool, FSettings.Limits, FClock),
      FExchangeTable("Corvalin", &FRoutePool, FSettings.Limits, FClock), FInterfaces("eth0", FKernel),
      FEth0(ReadZebraLocalInterface(FKernel, "eth0")), FTun0(ReadZebraLocalInterface(FKernel, "tun0")),
      FLANTargetID(FSettings.Registry != nullptr ? FSettings.Registry->LANID() : NoRouteTarget),
      FWake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
{
  FDaemonTable.SetRouteRegistry(FSettings.Registry);
  FExchangeTable.SetRouteRegistry(FSettings.Registry);
  FRouterID = FEth0.IPv4Address;
  MACToLinkLocalIPv6(FEth0LinkLocal, FEth0.MAC);
  // A map keeps its whole-space default when it refuses the text: nothing
  // may be handed out of that.
  TCIDRMap Transfer;
  // The untouched map's text is the mark for a refusal: if it is the same after the set, tun0 gets
  // no address from here.
  const std::string Default = Transfer.CIDRString();
  Transfer.SetCIDRString(FSettings.V6TransferNetwork);
  if (Transfer.CIDRString() != Default && Transfer.AllocateAddress(FTun0.IPv6Address))
    FTun0.IPv6PrefixLength = 112;
  // The four handlers capture this and take FClientLock through Broadcast, so a change must not be
  // reported by code that already holds that lock.
  FInterfaces.SetOnInterfaceAdded(
      [this](TZebraInterfaceEntry& Entry)
      { Broadcast([&](TZebraServer& Client) { Client.SendInterfaceChange(zcInterfaceAdd, Entry); }); });
  FInterfaces.SetOnInterfaceRemoved(
      [this](TZebraInterfaceEntry& Entry)
      { Broadcast([&](TZebraServer& Client) { Client.SendInterfaceChange(zcInterfaceDelete, Entry); }); });
  FInterfaces.SetOnAddressAdded(
      [this](TZebraInterfaceEntry& Entry, TZebraInterfaceAddress& Address)
      { Broadcast([&](TZebraServer& Client) { Client.SendInterfaceAddressAdd(Entry, Address); }); });
  FInterfaces.SetOnAddressRemoved(
      [this](TZebraInterfaceEntry& Entry, TZebraInterfaceAddress& Address)
      { Broadcast([&](TZebraServer& Client) { Client.SendInterfaceAddressDelete(Entry, Address); }); });
  if (FWake.Valid())
    SetTerminateWakeDescriptor(FWake.Get());
}

TBasicZebraControl::~TBasicZebraControl()
{
  // The thread uses the members, so it must have ended before any of them goes.
  Terminate();
  WaitFor();
  // FWake closes its descriptor with this object, so the base must not keep the number.
  SetTerminateWakeDescriptor(-1);
  // Newest first, as the loop frees them; each gives its route type back
  // while the tables still exist.
  for (;;)
  {
    // Declared outside the inner block, so the connection is destroyed after the lock is released.
    std::unique_ptr<TZebraServer> Client;
    {
      TLockGuard Guard(FClientLock);
      if (FClients.empty())
        break;
      Client = std::move(FClients.back());
      FClients.pop_back();
    }
  }
}

bool TBasicZebraControl::AddClient(std::unique_ptr<TZebraServer> Client)
{
  {
    TLockGuard Guard(FClientLock);
    // At the limit the connection stays with the parameter and is destroyed on return. The caller
    // has given it up either way.
    if (int32_t(FClients.size()) >= FSettings.MaxClients)
      return false;
    FClients.push_back(std::move(Client));
  }
  // The loop may be waiting in poll on a set without the new descriptor. The wake ends that wait,
  // and the next step includes it.
  if (FWake.Valid())
    Wake(FWake.Get());
  return true;
}

void TBasicZebraControl::WakeUp()
{
  if (FWake.Valid())
    Wake(FWake.Get());
}

int32_t TBasicZebraControl::ClientCount() const
{
  TLockGuard Guard(FClientLock);
  return int32_t(FClients.size());
}

// The lock is held over all sends, so the list cannot change meanwhile. Send must not call
// AddClient, ClientCount or FreeClient, which take the same lock.
template <typename TSend>
void TBasicZebraControl::Broadcast(TSend Send)
{
  TLockGuard Guard(FClientLock);
  for (const auto& Client : FClients)
    Send(*Client);
}

bool TBasicZebraControl::RegisterRouteType(int32_t RouteType)
{
  if (RouteType < 0 || RouteType > ZebraMaxDaemonRouteType)
    return false;
  // A type has one owner at a time: a second registration fails until the first is given back.
  if (FRegistrations[size_t(RouteType)])
  {
    Log(lsError, "[Dynamic Routing] " + GetZebraRouteTypeName(RouteType) + " already registered!");
    return false;
  }
  FRegistrations[size_t(RouteType)] = true;
  Log(lsInformational, "[Dynamic Routing] " + GetZebraRouteTypeName(RouteType) + " registered");
  return true;
}

bool TBasicZebraControl::UnregisterRouteType(int32_t RouteType)
{
  if (!IsRouteTypeRegistered(RouteType))
  {
    Log(lsError, "[Dynamic Routing] " + GetZebraRouteTypeName(RouteType) + " was not registered!");
    return false;
  }
  FRegistrations[size_t(RouteType)] = false;
  Log(lsInformational, "[Dynamic Routing] " + GetZebraRouteTypeName(RouteType) + " unregistered");
  // The type's routes leave the daemon table with its registration, so a later owner does not
  // inherit them.
  FDaemonTable.DeleteRoutesOfType(uint8_t(RouteType));
  return true;
}

bool TBasicZebraControl::IsRouteTypeRegistered(int32_t RouteType) const
{
  return RouteType >= 0 && RouteType <= ZebraMaxDaemonRouteType && FRegistrations[size_t(RouteType)];
}

bool TBasicZebraControl::IsTargetUp(int32_t TargetID) const
{
  return FTargetsUp.count(TargetID) != 0;
}

void TBasicZebraControl::SetTargetUp(int32_t TargetID, bool Up)
{
  // insert and erase both tell whether the set changed, so repeats do not count: up, up, down
  // raises the counter by two.
  const bool Changed = Up ? FTargetsUp.insert(TargetID).second : FTargetsUp.erase(TargetID) != 0;
  if (Changed)
    ++FTargetChangeCount;
}

void TBasicZebraControl::WaitForClients(int32_t WaitMs)
{
  FWaits.clear();
  for (const TZebraServer* Client : FPolled)
  {
    // Bytes already read into the buffer no longer make the descriptor readable, so poll would
    // sleep on them. A zero wait still collects the state of the others.
    if (Client->HasBufferedInput())
      WaitMs = 0;
    FWaits.push_back({Client->Descriptor(), POLLIN, 0});
  }
  // Added last, because the test after poll takes back() as the wake descriptor.
  if (FWake.Valid())
    FWaits.push_back({FWake.Get(), POLLIN, 0});
  if (FWaits.empty())
    return;
  // Valid() is tested before back(): without a wake descriptor the last entry would be a
  // connection's.
  if (::poll(FWaits.data(), FWaits.size(), WaitMs) > 0 && FWake.Valid() &&
      (FWaits.back().revents & POLLIN) != 0)
    Drain(FWake.Get());
}

void TBasicZebraControl::FreeClient(TZebraServer* Client)
{
  std::unique_ptr<TZebraServer> Freed;
  {
    TLockGuard Guard(FClientLock);
    const auto At =
        std::find_if(FClients.begin(), FClients.end(),
                     [Client](const std::unique_ptr<TZebraServer>& Item) { return Item.get() == Client; });
    // A pointer that is no longer in the list is ignored.
    if (At == FClients.end())
      return;
    Freed = std::move(*At);
    FClients.erase(At);
  }
  // Outside the lock: the end of a connection deletes its type's routes.
}

void TBasicZebraControl::PollClients(int32_t WaitMs)
{
  try
  {
    // Only this thread removes connections; the listener may append.
    FPolled.clear();
    {
      TLockGuard Guard(FClientLock);
      for (const auto& Client : FClients)
        FPolled.push_back(Client.get());
    }
    WaitForClients(WaitMs);
    // The raw pointers stay valid without the lock, because connections are removed only by this
    // thread. Each is visited once, so freeing it leaves no later use in this pass.
    for (auto At = FPolled.rbegin(); At != FPolled.rend(); ++At)
    {
      TZebraServer* Client = *At;
      if (!Client->IsDisconnected())
        Client->ReadMessages(ZebraMessagesPerStep, 0);
      // Asked again because reading is where the end of a connection may show. It is then freed in
      // the same step.
      if (Client->IsDisconnected())
        FreeClient(Client);
    }
  }
  catch (const std::exception& E)
  {
    // Caught per step, so one failure ends this pass and not the thread: Execute goes on with the
    // next one.
    LogInternalException("FBC479349ECF", E);
  }
}

void TBasicZebraControl::Execute()
{
  SetStarted();
  try
  {
    // Terminated is looked at between steps, so a stop takes effect once the current wait and its
    // reads are over.
    while (!Terminated())
      PollClients(FSettings.PollWaitMs);
  }
  catch (const std::exception& E)
  {
    LogInternalException("2187FCBFCE785C", E);
  }
}

} // namespace corvalin
