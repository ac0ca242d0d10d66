// Whether each routing interface (a tunnel with channels, the LAN) is up or
// down, told to every interested thread through the shared list
// "InterfaceNotification". Each change replaces the interface's whole record;
// records are never deleted, so an interface that goes away stays known with
// its last state.
#pragma once

#include "foundation/hashdictionaries.h"
#include "foundation/sharedlistclient.h"
#include "foundation/sharedlistmanager.h"

#include <cstdint>

namespace corvalin
{

// The item data of the list: 8 bytes, the last one always zero.
struct TInterfaceState
{
  int32_t InterfaceIndex; // the publisher's own number for the interface, not a kernel index
  uint8_t Attribute;      // 0 for interfaces of the routing core, 3 for the LAN
  uint8_t State;          // InterfaceStateDown or InterfaceStateUp
  uint8_t Flags;          // passed along with the state by the publisher
  uint8_t Reserved;
};
static_assert(sizeof(TInterfaceState) == 8);

inline constexpr uint8_t InterfaceStateDown = 0;
inline constexpr uint8_t InterfaceStateUp = 2;

class TInterfaceNotificationManager : public TSharedListManager
{
public:
  TInterfaceNotificationManager() : TSharedListManager(sizeof(TInterfaceState), 256, "InterfaceNotification")
  {
  }
};

using TInterfaceChangedNotify = TNotifyMethod<const TInterfaceState*, const TInterfaceState*>::TCode;
using TInterfaceNotify = TNotifyMethod<const TInterfaceState*>::TCode;

class TInterfaceNotificationClient : public TSharedListClient
{
public:
  TInterfaceNotificationClient(TSharedListManager* Manager, bool KeepOwnItems);
  // Unsubscribes (waiting for the manager's run) whether or not subscribed,
  // then gives back the listed records while still flagged subscribed.
  ~TInterfaceNotificationClient() override;

  // Publish a change; nothing when the known record already says so.
  void NotifyInterfaceUp(int32_t InterfaceIndex, uint8_t Attribute, uint8_t Flags);
  void NotifyInterfaceDown(int32_t InterfaceIndex, uint8_t Attribute, uint8_t Flags);

  // The latest record seen for the index, valid until this client lets it go.
  const TInterfaceState* FindInterface(int32_t InterfaceIndex) const;
  bool IsInterfaceUp(int32_t InterfaceIndex) const;

  // Run inside ProcessIncoming, for other publishers' changes.
  void SetOnInterfaceChanged(TInterfaceChangedNotify Code, void* Data) { FOnInterfaceChanged = {Code, Data}; }
  void SetOnInterfaceAdded(TInterfaceNotify Code, void* Data) { FOnInterfaceAdded = {Code, Data}; }
  void SetOnInterfaceRemoved(TInterfaceNotify Code, void* Data) { FOnInterfaceRemoved = {Code, Data}; }

private:
  static void HandleAdded(void* Self, void* Item);
  static void HandleRemoved(void* Self, void* Item);
  static void HandleReplaced(void* Self, void* OldItem, void* NewItem);

  // Takes, fills and publishes a record, or replaces Known by it.
  void PublishState(const TInterfaceState* Known, const TInterfaceState& State);
  void MapState(int32_t InterfaceIndex, const TInterfaceState* State);

  TIntegerDictionary FStateMap; // interface index -> latest record
  TNotifyMethod<const TInterfaceState*, const TInterfaceState*> FOnInterfaceChanged;
  TNotifyMethod<const TInterfaceState*> FOnInterfaceAdded;
  TNotifyMethod<const TInterfaceState*> FOnInterfaceRemoved;
};

} // namespace corvalin
