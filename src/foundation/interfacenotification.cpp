/*
 * Tracks the latest up or down record of each interface and publishes changes to the shared list.
 * The Notify methods compare a report with the map and hand real changes to PublishState, which
 * adds a record or replaces the known one. Changes by other publishers arrive through the three
 * static handlers, which update the map and call the owner's callbacks. The map stores pointers
 * into list items, not copies, so it has to follow every replacement.
 */
#include "foundation/interfacenotification.h"

#include <cstring>

namespace corvalin
{

TInterfaceNotificationClient::TInterfaceNotificationClient(TSharedListManager* Manager, bool KeepOwnItems)
    : TSharedListClient(Manager, KeepOwnItems)
{
  SetOnItemAdded(&HandleAdded, this);
  SetOnItemRemoved(&HandleRemoved, this);
  SetOnItemReplaced(&HandleReplaced, this);
}

TInterfaceNotificationClient::~TInterfaceNotificationClient()
{
  // Runs while the map and callbacks still exist, as members are destroyed only after this body.
  Manager()->RequestUnsubscribe(this);
}

const TInterfaceState* TInterfaceNotificationClient::FindInterface(int32_t InterfaceIndex) const
{
  void* state;
  return FStateMap.TryGetValue(InterfaceIndex, state) ? static_cast<const TInterfaceState*>(state) : nullptr;
}

bool TInterfaceNotificationClient::IsInterfaceUp(int32_t InterfaceIndex) const
{
  const TInterfaceState* state = FindInterface(InterfaceIndex);
  return state != nullptr && state->State == InterfaceStateUp;
}

void TInterfaceNotificationClient::MapState(int32_t InterfaceIndex, const TInterfaceState* State)
{
  // Removing first lets one method serve both a new index and a changed record.
  FStateMap.Remove(InterfaceIndex);
  FStateMap.Add(InterfaceIndex, const_cast<TInterfaceState*>(State));
}

void TInterfaceNotificationClient::PublishState(const TInterfaceState* Known, const TInterfaceState& State)
{
  int32_t id;
  void* data = NewItem(id);
  // Without a free item the change is dropped and the map stays as it was, so repeating the same
  // report tries again.
  if (data == nullptr)
    return;
  // The record must be complete before it is published, because other threads may read it from
  // then on.
  std::memcpy(data, &State, sizeof(State));
  if (Known != nullptr)
    ReplaceItem(GetItemId(Known), id);
  else
    PublishItem(id);
  // The handlers report other publishers' changes, so a client that keeps its own items maps them
  // here.
  if (KeepOwnItems())
    MapState(State.InterfaceIndex, static_cast<const TInterfaceState*>(data));
}

void TInterfaceNotificationClient::NotifyInterfaceUp(int32_t InterfaceIndex, uint8_t Attribute, uint8_t Flags)
{
  const TInterfaceState* known = FindInterface(InterfaceIndex);
  // The attribute is not compared: it never changes for one interface.
  if (known != nullptr && known->Flags == Flags && known->State == InterfaceStateUp)
    return;
  PublishState(known, {InterfaceIndex, Attribute, InterfaceStateUp, Flags, 0});
}

void TInterfaceNotificationClient::NotifyInterfaceDown(int32_t InterfaceIndex, uint8_t Attribute,
                                                       uint8_t Flags)
{
  const TInterfaceState* known = FindInterface(InterfaceIndex);
  // An unknown interface is published as down at once. A known one is replaced only if it was up,
  // and then keeps its recorded Attribute and Flags; the arguments are not used.
  if (known == nullptr)
    PublishState(nullptr, {InterfaceIndex, Attribute, InterfaceStateDown, Flags, 0});
  else if (known->State == InterfaceStateUp)
    PublishState(known, {known->InterfaceIndex, known->Attribute, InterfaceStateDown, known->Flags, 0});
}

void TInterfaceNotificationClient::HandleAdded(void* Self, void* Item)
{
  auto* self = static_cast<TInterfaceNotificationClient*>(Self);
  const auto* state = static_cast<const TInterfaceState*>(Item);
  if (self->FindInterface(state->InterfaceIndex) == nullptr)
    self->FStateMap.Add(state->InterfaceIndex, Item);
  self->FOnInterfaceAdded(state);
}

void TInterfaceNotificationClient::HandleRemoved(void* Self, void* Item)
{
  auto* self = static_cast<TInterfaceNotificationClient*>(Self);
  const auto* state = static_cast<const TInterfaceState*>(Item);
  // The callback comes before the removal, so FindInterface still answers for this index inside
  // it.
  self->FOnInterfaceRemoved(state);
  self->FStateMap.Remove(state->InterfaceIndex);
}

void TInterfaceNotificationClient::HandleReplaced(void* Self, void* OldItem, void* NewItem)
{
  auto* self = static_cast<TInterfaceNotificationClient*>(Self);
  const auto* newState = static_cast<const TInterfaceState*>(NewItem);
  // Inside the callback the map has not yet moved to the new record; MapState does that
  // afterwards.
  self->FOnInterfaceChanged(static_cast<const TInterfaceState*>(OldItem), newState);
  self->MapState(newState->InterfaceIndex, newState);
}

} // namespace corvalin
