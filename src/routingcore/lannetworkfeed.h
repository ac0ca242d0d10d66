// The routing core thread's subscriptions that keep its LAN networks view
// current: the LAN settings' records on "LAN SharedList" (addresses, aliases,
// routes) and the LAN interface's flags on "InterfaceNotification". The
// thread subscribes before its loop and unsubscribes after it; the records
// reach TLANNetworks in the tick, on the routing core thread, so the view
// needs no lock.
#pragma once

#include "appliance/lanrecord.h"
#include "routingcore/lannetworks.h"

#include <cstdint>
#include <memory>

namespace corvalin
{

class TSharedListClient;
class TSharedListManager;

// The routing core's form of a published LAN record.
TLANNetworkEntry LANNetworkEntryOf(const TLANRecord& Record);

class TLANNetworkFeed
{
public:
  // Either list may be null: it is then not followed.
  TLANNetworkFeed(TLANNetworks& Networks, TSharedListManager* LANList, TSharedListManager* Interfaces);
  ~TLANNetworkFeed();
  TLANNetworkFeed(const TLANNetworkFeed&) = delete;
  TLANNetworkFeed& operator=(const TLANNetworkFeed&) = delete;

  // Waits up to TimeoutMs for each list's manager; the current items arrive
  // as additions, now or with a later ProcessIncoming.
  void Subscribe(uint32_t TimeoutMs);
  void ProcessIncoming();
  void Unsubscribe();

private:
  static void Added(void* Self, void* Item);
  static void Removed(void* Self, void* Item);
  static void Replaced(void* Self, void* Old, void* New);
  static void InterfaceAdded(void* Self, void* Item);
  static void InterfaceChanged(void* Self, void* Old, void* New);

  TLANNetworks& FNetworks;
  std::unique_ptr<TSharedListClient> FLANClient;
  // A plain list client: the feed only reads the records, and its end must
  // not wait for a manager that stopped before the thread.
  std::unique_ptr<TSharedListClient> FInterfaceClient;
};

} // namespace corvalin
