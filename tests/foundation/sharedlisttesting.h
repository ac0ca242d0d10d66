// Helpers for the shared list tests: a thread that runs a manager while a
// client blocks in Subscribe or Unsubscribe, and callback recorders.
#pragma once

#include "foundation/sharedlistclient.h"
#include "foundation/sharedlistmanager.h"
#include "foundation/sharedmessageclient.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace corvalin::test
{

// Runs the manager over and over on a thread of its own while alive. The
// test thread must not run the manager itself meanwhile.
class TManagerPump
{
public:
  explicit TManagerPump(TSharedListManager& Manager)
      : FThread(
            [this, &Manager]
            {
              while (!FStop.load(std::memory_order_acquire))
              {
                Manager.ProcessRequests();
                std::this_thread::yield();
              }
            })
  {
  }
  ~TManagerPump()
  {
    FStop.store(true, std::memory_order_release);
    FThread.join();
  }

private:
  std::atomic<bool> FStop{false};
  std::thread FThread;
};

inline void SubscribeNow(TSharedListManager& Manager, TSharedMessageClient& Client)
{
  TManagerPump pump(Manager);
  Client.Subscribe();
}

inline void UnsubscribeNow(TSharedListManager& Manager, TSharedMessageClient& Client)
{
  TManagerPump pump(Manager);
  Client.Unsubscribe();
}

// Items of the tests hold a short text, cut to fit the record.
inline int32_t PublishText(TSharedMessageClient& Client, const std::string& Text, bool Publish = true)
{
  int32_t id;
  void* data = Client.NewItem(id);
  const size_t room = Client.Manager()->ItemSize() - 1; // the zero-filled last byte ends the text
  std::memcpy(data, Text.data(), std::min(Text.size(), room));
  if (Publish)
    Client.PublishItem(id);
  return id;
}

inline std::string TextOf(const void* Data)
{
  return Data != nullptr ? std::string(static_cast<const char*>(Data)) : std::string("<nil>");
}

// "+A", "-A", "A>B" for every callback, in order.
class TEventRecorder
{
public:
  void Attach(TSharedMessageClient& Client)
  {
    Client.SetOnItemAdded(&Added, this);
    Client.SetOnItemRemoved(&Removed, this);
    Client.SetOnItemReplaced(&Replaced, this);
  }
  std::vector<std::string> Events;

private:
  static void Added(void* Self, void* Item)
  {
    static_cast<TEventRecorder*>(Self)->Events.push_back("+" + TextOf(Item));
  }
  static void Removed(void* Self, void* Item)
  {
    static_cast<TEventRecorder*>(Self)->Events.push_back("-" + TextOf(Item));
  }
  static void Replaced(void* Self, void* OldItem, void* NewItem)
  {
    static_cast<TEventRecorder*>(Self)->Events.push_back(TextOf(OldItem) + ">" + TextOf(NewItem));
  }
};

// A list client that records its callbacks, subscribed once built.
struct TRecordingSubscriber
{
  explicit TRecordingSubscriber(TSharedListManager& Manager, bool KeepOwnItems = false)
      : Client(&Manager, KeepOwnItems)
  {
    Recorder.Attach(Client);
    SubscribeNow(Manager, Client);
  }

  TSharedListClient Client;
  TEventRecorder Recorder;
};

} // namespace corvalin::test
