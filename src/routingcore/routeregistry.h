// The one map between routing target names and their IDs. The data plane
// carries only IDs (flow records, rule records, accounting); configuration and
// administration carry names. A name that comes back after it was removed (a
// tunnel deleted and recreated) gets its former ID again while that ID is
// free, so records that still hold the old ID point at the same name.
//
// Every operation holds the registry's lock; any thread may call.
#pragma once

#include "foundation/fixedcriticalsection.h"
#include "foundation/interfacenotification.h"
#include "tunnels/tunnelenvironment.h"

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace corvalin
{

class TTaskletManager;

// The tunnel side names the first two kinds (tkVPNTunnel 0, tkVPNClient 1);
// the registry adds the others, so that code that sees both headers finds one
// name for each kind.
using TRouteTargetKind = TTunnelTargetKind;
inline constexpr TRouteTargetKind tkVPNTunnel = ttVPNTunnel;
inline constexpr TRouteTargetKind tkVPNClient = ttVPNClient;
inline constexpr TRouteTargetKind tkWANModule = TRouteTargetKind(2);
inline constexpr TRouteTargetKind tkLAN = TRouteTargetKind(3);
inline constexpr TRouteTargetKind tkControl = TRouteTargetKind(4);
inline constexpr TRouteTargetKind tkWANBalancer = TRouteTargetKind(5);
inline constexpr TRouteTargetKind tkRouterServices = TRouteTargetKind(6);

inline constexpr int32_t NoRouteTarget = -1;

inline constexpr uint8_t KindMask(TRouteTargetKind Kind)
{
  return uint8_t(1u << Kind);
}

struct TTargetEntry
{
  std::string Name;
  std::string DisplayName;
  int32_t ID;
  uint8_t Kind;
};

class TRouteRegistry
{
public:
  // Registers "LAN", "Control" and "RouterServices" and keeps the interface
  // notification manager's requests running every 500 ms on Tasklets (none
  // when null, for tests that drive ProcessRequests themselves).
  explicit TRouteRegistry(TTaskletManager* Tasklets);
  virtual ~TRouteRegistry();
  TRouteRegistry(const TRouteRegistry&) = delete;
  TRouteRegistry& operator=(const TRouteRegistry&) = delete;

  // A registered name keeps its ID and kind.
  int32_t RegisterTarget(const std::string& Name, uint8_t Kind);
  void UnregisterTarget(const std::string& Name);
  // Keeps the ID. A NewName that is registered already leaves everything as it is.
  void RenameTarget(const std::string& OldName, const std::string& NewName);
  // -1 for an unknown name.
  int32_t GetTargetID(const std::string& Name);
  // "Invalid/Drop" for -1, empty for an ID that names no target.
  std::string GetTargetName(int32_t ID);
  bool TargetExists(const std::string& Name);
  bool TargetHasKind(int32_t ID, uint8_t KindMask);
  // In registration order.
  std::vector<std::string> GetTargetNames(uint8_t KindMask);
  std::string GetTargetDisplayName(const std::string& Name);

  int32_t LANID() const { return FLANID; }
  int32_t ControlID() const { return FControlID; }
  int32_t RouterServicesID() const { return FRouterServicesID; }
  TInterfaceNotificationManager& InterfaceNotifications() { return *FInterfaceNotifications; }

private:
  int32_t TakeID(const std::string& Name);

  TFixedCriticalSection FLock{this};
  std::vector<std::unique_ptr<TTargetEntry>> FTargets; // registration order
  std::unordered_map<std::string, TTargetEntry*> FByName;
  std::unordered_map<std::string, int32_t> FNameHistory;
  std::unordered_map<int32_t, TTargetEntry*> FByID;
  std::unique_ptr<TInterfaceNotificationManager> FInterfaceNotifications;
  TTaskletManager* FTasklets;
  int32_t FNextID = 1;
  int32_t FLANID = NoRouteTarget;
  int32_t FControlID = NoRouteTarget;
  int32_t FRouterServicesID = NoRouteTarget;
};

} // namespace corvalin
