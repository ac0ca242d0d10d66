#include "routingcore/tunnelstatefeed.h"

#include "foundation/log.h"
#include "routingcore/channeljoin.h"
#include "tunnels/customtunnel.h"

#include <algorithm>

namespace corvalin
{

TTunnelStateFeed::TTunnelStateFeed(TSharedListManager& Notifications)
    : FList(Notifications), FClient(&Notifications, true)
{
}

bool TTunnelStateFeed::Notify(int32_t TargetID, bool Up, uint8_t Flags)
{
  const TInterfaceState* Known = FClient.FindInterface(TargetID);
  const bool Changed = Up ? Known == nullptr || Known->State != InterfaceStateUp || Known->Flags != Flags
                          : Known == nullptr || Known->State == InterfaceStateUp;
  if (!Changed)
    return true;
  if (FList.FreeItemCount() <= ReservedItems)
  {
    if (!FStarved)
      Log(lsWarning, "[VPN] Tunnel states wait for free records of the interface notifications");
    FStarved = true;
    return false;
  }
  FStarved = false;
  if (Up)
    FClient.NotifyInterfaceUp(TargetID, TunnelStateAttribute, Flags);
  else
    FClient.NotifyInterfaceDown(TargetID, TunnelStateAttribute, Flags);
  return true;
}

void TTunnelStateFeed::Publish(const TChannelJoin& Join)
{
  for (const auto& [TargetID, Group] : Join.Groups())
  {
    if (Group->IsClientGroup())
      continue;
    const TCustomTunnel* Tunnel = Group->Tunnel();
    const uint8_t Flags = Tunnel != nullptr ? Tunnel->GetRouteFlags() : Group->NotificationFlags;
    Notify(TargetID, Group->ChannelCount() > 0, Flags);
    if (std::find(FPublished.begin(), FPublished.end(), TargetID) == FPublished.end())
      FPublished.push_back(TargetID);
  }
  // A forgotten group's tunnel is down until it connects again.
  for (size_t i = FPublished.size(); i-- > 0;)
    if (Join.FindGroup(FPublished[i]) == nullptr && Notify(FPublished[i], false, 0))
      FPublished.erase(FPublished.begin() + std::ptrdiff_t(i));
}

} // namespace corvalin
