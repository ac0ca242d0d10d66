/*
 * Keeps the targets in a list that owns them, with two indexes, by name and by ID, that point into
 * it; registering, removing and renaming change these together under FLock. IDs come from a
 * counter, but a removed name leaves its ID in FNameHistory, where TakeID finds it when the name
 * returns. The interface notification requests run as a tasklet for as long as the registry lives.
 */
#include "routingcore/routeregistry.h"

#include "foundation/taskletmanager.h"

#include <algorithm>

namespace corvalin
{

namespace
{

constexpr int32_t InterfaceRequestInterval = 500;

} // namespace

TRouteRegistry::TRouteRegistry(TTaskletManager* Tasklets)
    : FInterfaceNotifications(std::make_unique<TInterfaceNotificationManager>()), FTasklets(Tasklets)
{
  FTargets.reserve(256);
  // The counter starts at 1, so these three get the IDs 1, 2 and 3.
  FLANID = RegisterTarget("LAN", tkLAN);
  FControlID = RegisterTarget("Control", tkControl);
  FRouterServicesID = RegisterTarget("RouterServices", tkRouterServices);
  if (FTasklets != nullptr)
    FTasklets->AddTask(TaskletMethod<&TSharedListManager::ProcessRequests>(FInterfaceNotifications.get()), 0,
                       InterfaceRequestInterval, InterfaceRequestInterval);
}

TRouteRegistry::~TRouteRegistry()
{
  // The task calls into FInterfaceNotifications and so has to be removed before that object is
  // released below.
  if (FTasklets != nullptr)
    FTasklets->RemoveTask(TaskletMethod<&TSharedListManager::ProcessRequests>(FInterfaceNotifications.get()));
  TLockGuard guard(FLock);
  FByName.clear();
  FByID.clear();
  FTargets.clear();
  FInterfaceNotifications.reset();
}

// The caller holds FLock. A recorded ID can be taken: "A" with ID 7 is removed, registered again
// as 7, then renamed to "B". A new "A" finds 7 in use, so the record is dropped and the counter
// supplies a fresh ID.
int32_t TRouteRegistry::TakeID(const std::string& Name)
{
  auto h = FNameHistory.find(Name);
  if (h != FNameHistory.end())
  {
    if (FByID.find(h->second) == FByID.end())
      return h->second;
    FNameHistory.erase(h);
  }
  return FNextID++;
}

int32_t TRouteRegistry::RegisterTarget(const std::string& Name, uint8_t Kind)
{
  TLockGuard guard(FLock);
  auto found = FByName.find(Name);
  if (found != FByName.end())
    return found->second->ID;
  auto entry = std::make_unique<TTargetEntry>(TTargetEntry{Name, Name, TakeID(Name), Kind});
  // The entry lives on the heap, so this pointer stays good for both indexes after the move and
  // when the vector grows.
  TTargetEntry* e = entry.get();
  FByName.emplace(Name, e);
  FByID.emplace(e->ID, e);
  FTargets.push_back(std::move(entry));
  return e->ID;
}

void TRouteRegistry::UnregisterTarget(const std::string& Name)
{
  TLockGuard guard(FLock);
  auto found = FByName.find(Name);
  if (found == FByName.end())
    return;
  TTargetEntry* e = found->second;
  FNameHistory.emplace(Name, e->ID); // an older record of the name stays
  FByName.erase(found);
  FByID.erase(e->ID);
  // Destroys the entry, so it comes last: the steps above still read e->ID.
  FTargets.erase(std::find_if(FTargets.begin(), FTargets.end(), [e](const auto& p) { return p.get() == e; }));
}

void TRouteRegistry::RenameTarget(const std::string& OldName, const std::string& NewName)
{
  TLockGuard guard(FLock);
  auto found = FByName.find(OldName);
  // A second entry under one name would leave the index pointing at one of
  // two targets; callers check first, and a clash changes nothing.
  if (found == FByName.end() || FByName.count(NewName) != 0)
    return;
  TTargetEntry* e = found->second;
  // Only the name index changes; the ID index points at the same entry. The old name is not put
  // into FNameHistory by a rename.
  FByName.erase(found);
  e->Name = NewName;
  e->DisplayName = NewName;
  FByName.emplace(NewName, e);
}

int32_t TRouteRegistry::GetTargetID(const std::string& Name)
{
  TLockGuard guard(FLock);
  auto found = FByName.find(Name);
  return found == FByName.end() ? NoRouteTarget : found->second->ID;
}

std::string TRouteRegistry::GetTargetName(int32_t ID)
{
  if (ID == NoRouteTarget)
    return "Invalid/Drop";
  TLockGuard guard(FLock);
  auto found = FByID.find(ID);
  return found == FByID.end() ? std::string() : found->second->Name;
}

bool TRouteRegistry::TargetExists(const std::string& Name)
{
  TLockGuard guard(FLock);
  return FByName.count(Name) != 0;
}

bool TRouteRegistry::TargetHasKind(int32_t ID, uint8_t KindMask)
{
  TLockGuard guard(FLock);
  auto found = FByID.find(ID);
  // Kinds from 8 up match no mask, and testing that first keeps the shift in range. A mask of 12
  // matches kinds 2 and 3.
  return found != FByID.end() && found->second->Kind < 8 && (KindMask & (1u << found->second->Kind)) != 0;
}

std::vector<std::string> TRouteRegistry::GetTargetNames(uint8_t KindMask)
{
  TLockGuard guard(FLock);
  std::vector<std::string> names;
  for (const auto& e : FTargets)
    if (e->Kind < 8 && (KindMask & (1u << e->Kind)) != 0)
      names.push_back(e->Name);
  return names;
}

std::string TRouteRegistry::GetTargetDisplayName(const std::string& Name)
{
  if (Name.empty() || Name == "None")
    return "None";
  TLockGuard guard(FLock);
  auto found = FByName.find(Name);
  // The -1 for an unknown name ends in the default case, so found is dereferenced only where it
  // points at an entry.
  const int kind = found == FByName.end() ? -1 : found->second->Kind;
  switch (kind)
  {
  case tkVPNTunnel:
    return "VPN Tunnel: " + found->second->DisplayName;
  case tkVPNClient:
    return "VPN Client: " + found->second->DisplayName;
  case tkWANModule:
    return "WAN Module: " + found->second->DisplayName;
  case tkWANBalancer:
    return "WAN Balancer";
  default:
    return "Invalid/non-existing target";
  }
}

} // namespace corvalin
