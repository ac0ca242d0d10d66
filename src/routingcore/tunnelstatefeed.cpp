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
  // The join's groups and FPublished both ascend by target: one walk over
  // the two finds the records new to the list and the tunnels forgotten. A
  // search of the list for every group, and of the join for every record,
  // made this once-a-tick pass grow with the square of a hub's tunnels.
  FKept.clear();
  FForgotten.clear();
  auto Old = FPublished.cbegin();
  const auto OldEnd = FPublished.cend();
  for (const auto& [TargetID, Group] : Join.Groups())
  {
    for (; Old != OldEnd && *Old < TargetID; ++Old)
      FForgotten.push_back(*Old);
    const bool Known = Old != OldEnd && *Old == TargetID;
    if (Known)
      ++Old;
    if (Group->IsClientGroup())
    {
      // Still a group of the join: its record, if any, stays as it is.
      if (Known)
        FKept.push_back(TargetID);
      continue;
    }
    const TCustomTunnel* Tunnel = Group->Tunnel();
    const uint8_t Flags = Tunnel != nullptr ? Tunnel->GetRouteFlags() : Group->NotificationFlags;
    Notify(TargetID, Group->ChannelCount() > 0, Flags);
    FKept.push_back(TargetID);
  }
  FForgotten.insert(FForgotten.end(), Old, OldEnd);
  // A forgotten group's tunnel is down until it connects again; a record
  // the list had no room for is tried again at the next pass.
  bool Waiting = false;
  for (size_t I = FForgotten.size(); I-- > 0;)
    if (!Notify(FForgotten[I], false, 0))
    {
      FKept.push_back(FForgotten[I]);
      Waiting = true;
    }
  if (Waiting)
    std::sort(FKept.begin(), FKept.end());
  FPublished.swap(FKept);
}

} // namespace corvalin
