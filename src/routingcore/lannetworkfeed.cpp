/*
 * Copies published LAN records and interface flags into TLANNetworks. The constructor only creates
 * the list clients and registers static callbacks with this object as their context; Subscribe
 * starts the flow, ProcessIncoming must then run regularly to fetch changes, and Unsubscribe ends
 * it. The callbacks turn raw list items into the form TLANNetworks takes and pass them straight
 * on, so the feed keeps no records itself.
 */
#include "routingcore/lannetworkfeed.h"

#include "foundation/interfacenotification.h"
#include "foundation/sharedlistclient.h"

#include <cstring>

namespace corvalin
{

namespace
{

TLANNetworkEntry EntryOfItem(const void* Item)
{
  TLANRecord record;
  // Item is untyped memory and must hold at least sizeof(TLANRecord) bytes; copying it avoids
  // relying on its alignment.
  std::memcpy(&record, Item, sizeof(record));
  return LANNetworkEntryOf(record);
}

} // namespace

TLANNetworkEntry LANNetworkEntryOf(const TLANRecord& Record)
{
  TLANNetworkEntry entry;
  entry.Kind = Record.Kind;
  entry.Address = Record.Address;
  entry.Network = Record.Network;
  entry.Mask = Record.Mask;
  entry.Broadcast = Record.LastAddress;
  entry.Gateway = Record.Gateway;
  entry.VLANID = Record.VLANId;
  entry.NetworkOnly = Record.NetworkAddress != 0;
  return entry;
}

TLANNetworkFeed::TLANNetworkFeed(TLANNetworks& Networks, TSharedListManager* LANList,
                                 TSharedListManager* Interfaces)
    : FNetworks(Networks)
{
  if (LANList != nullptr)
  {
    FLANClient = std::make_unique<TSharedListClient>(LANList, false);
    FLANClient->SetOnItemAdded(&Added, this);
    FLANClient->SetOnItemRemoved(&Removed, this);
    FLANClient->SetOnItemReplaced(&Replaced, this);
  }
  if (Interfaces != nullptr)
  {
    FInterfaceClient = std::make_unique<TSharedListClient>(Interfaces, false);
    FInterfaceClient->SetOnItemAdded(&InterfaceAdded, this);
    FInterfaceClient->SetOnItemReplaced(&InterfaceChanged, this);
  }
}

TLANNetworkFeed::~TLANNetworkFeed()
{
  Unsubscribe();
}

void TLANNetworkFeed::Subscribe(uint32_t TimeoutMs)
{
  // The routing core thread's heartbeat must not wait for a list manager
  // that does not run: a late answer brings the records with a later tick.
  if (FInterfaceClient != nullptr)
    FInterfaceClient->Subscribe(TimeoutMs);
  if (FLANClient != nullptr)
    FLANClient->Subscribe(TimeoutMs);
  ProcessIncoming();
}

void TLANNetworkFeed::ProcessIncoming()
{
  // Interface flags are taken in before LAN records, so a round that brings both applies the flags
  // first.
  if (FInterfaceClient != nullptr)
    FInterfaceClient->ProcessIncoming();
  if (FLANClient != nullptr)
    FLANClient->ProcessIncoming();
}

void TLANNetworkFeed::Unsubscribe()
{
  if (FLANClient != nullptr)
    FLANClient->Unsubscribe();
  if (FInterfaceClient != nullptr)
    FInterfaceClient->Unsubscribe();
}

void TLANNetworkFeed::Added(void* Self, void* Item)
{
  static_cast<TLANNetworkFeed*>(Self)->FNetworks.OnLANNetworkAdded(EntryOfItem(Item));
}

void TLANNetworkFeed::Removed(void* Self, void* Item)
{
  static_cast<TLANNetworkFeed*>(Self)->FNetworks.OnLANNetworkRemoved(EntryOfItem(Item));
}

void TLANNetworkFeed::Replaced(void* Self, void* Old, void* New)
{
  // Both records go over in one call so that TLANNetworks can keep a VLAN's learned cache; a
  // removal followed by an addition could drop it.
  static_cast<TLANNetworkFeed*>(Self)->FNetworks.OnLANNetworkReplaced(EntryOfItem(Old), EntryOfItem(New));
}

void TLANNetworkFeed::InterfaceAdded(void* Self, void* Item)
{
  TInterfaceState state;
  std::memcpy(&state, Item, sizeof(state));
  static_cast<TLANNetworkFeed*>(Self)->FNetworks.OnInterfaceState(state.Attribute, state.Flags);
}

void TLANNetworkFeed::InterfaceChanged(void* Self, void*, void* New)
{
  // The old state is not needed, since OnInterfaceState rewrites all four flags from the new one.
  InterfaceAdded(Self, New);
}

} // namespace corvalin
