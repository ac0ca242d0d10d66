// The state records of the connected tunnels on the routing target
// registry's "InterfaceNotification" list: a tunnel is up while its group
// has a channel and down once the last one went (or the group was
// forgotten). A record carries the tunnel's route flags (0x80 PushRoutes,
// 0x40 AcceptRoutes), so the dynamic routing learns when to send its routes
// into a tunnel and whether to take the routes that come out of it; a flag
// changed on a connected tunnel is published with the next pass.
//
// Runs on the routing core thread, once a tick: it compares every group with
// the record it published last and publishes only what changed. It never
// waits for a free item of the list: while the list's pool runs low, changes
// wait for a later tick (logged once).
#pragma once

#include "foundation/interfacenotification.h"

#include <cstdint>
#include <vector>

namespace corvalin
{

class TChannelJoin;

// The record kind of a tunnel (the LAN's records are kind 3).
inline constexpr uint8_t TunnelStateAttribute = 0;

class TTunnelStateFeed
{
public:
  explicit TTunnelStateFeed(TSharedListManager& Notifications);

  // Free items of the list left to its other publishers (the LAN settings).
  static constexpr int32_t ReservedItems = 16;

  void Publish(const TChannelJoin& Join);
  // The tunnels with a published record, ascending.
  const std::vector<int32_t>& Published() const { return FPublished; }

private:
  // Publishes the state when it differs from the record and an item is free;
  // true when the record says so now.
  bool Notify(int32_t TargetID, bool Up, uint8_t Flags);

  TSharedListManager& FList;
  TInterfaceNotificationClient FClient;
  std::vector<int32_t> FPublished;
  // The next pass's list and the tunnels it found forgotten, kept between
  // passes so that a pass allocates nothing once they have grown.
  std::vector<int32_t> FKept;
  std::vector<int32_t> FForgotten;
  bool FStarved = false;
};

} // namespace corvalin
