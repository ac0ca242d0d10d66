// The registry of the daemon's long-lived service objects: they are created
// one after another at start-up and freed in the opposite order at shutdown,
// after their threads have been told to stop, and never freed twice.
#pragma once

#include "foundation/classname.h"
#include "foundation/hashdictionaries.h"
#include "foundation/monotonicclock.h"
#include "foundation/vthread.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace corvalin
{

struct TObjectEntry
{
  void* Obj = nullptr;
  std::string Name;
  // How to free Obj as the type it was registered with.
  void (*Free)(void* Obj) = nullptr;
  // Obj as a thread, when it is one.
  TVThread* Thread = nullptr;
};

// Owned and used by one thread (the main thread); no lock.
class TLifetimeManager
{
public:
  // How long FreeAll waits for a thread to finish: attempts × interval.
  static constexpr int32_t ThreadFreeAttempts = 1000;
  static constexpr uint32_t ThreadFreeInterval = 10;

  // The clock sleeps while FreeAll waits for threads.
  explicit TLifetimeManager(const TClockSource& Clock = TClockSource::Real());
  // Releases the bookkeeping only; no registered object is freed here.
  ~TLifetimeManager();
  TLifetimeManager(const TLifetimeManager&) = delete;
  TLifetimeManager& operator=(const TLifetimeManager&) = delete;

  // Takes Obj over for FreeAll, which deletes it as a T, and returns it: the
  // caller keeps a reference or a raw pointer that says "not mine". An empty
  // Name becomes the object's class name.
  template <typename T>
  T& Adopt(std::unique_ptr<T> Obj, std::string Name = "")
  {
    if (!Obj)
      throw std::invalid_argument("The lifetime manager cannot adopt nothing");
    T& Result = *Obj;
    Add(Obj.release(), std::move(Name));
    return Result;
  }
  // Adopt for an object made here.
  template <typename T, typename... TArgs>
  T& Make(TArgs&&... Args)
  {
    return Adopt(std::make_unique<T>(std::forward<TArgs>(Args)...));
  }

  // Tells every registered thread to terminate, newest first.
  void TerminateThreads();
  // Frees every registered object, newest first. A thread is freed once it
  // has finished (or when it never started); one that is still running after
  // ThreadFreeAttempts × ThreadFreeInterval ms is left allocated so that it
  // cannot block the process. Failures are logged and the teardown goes on.
  void FreeAll();

  const std::vector<TObjectEntry>& Entries() const { return FEntries; }

  // Called by FreeAll with each object's name before it waits for or frees
  // that object, so that whoever must explain a stop that hangs can name the
  // object it hangs on.
  void SetFreeingObserver(std::function<void(const std::string& Name)> Observer)
  {
    FFreeingObserver = std::move(Observer);
  }

private:
  template <typename T>
  void Add(T* Obj, std::string Name)
  {
    TObjectEntry Entry;
    Entry.Obj = const_cast<std::remove_const_t<T>*>(Obj);
    Entry.Name = !Name.empty() ? std::move(Name) : ClassNameOfObject(*Obj);
    Entry.Free = [](void* P) { delete static_cast<T*>(P); };
    if constexpr (std::is_base_of_v<TVThread, T>)
      Entry.Thread = const_cast<std::remove_const_t<T>*>(Obj);
    else if constexpr (std::is_polymorphic_v<T>)
      Entry.Thread = dynamic_cast<TVThread*>(const_cast<std::remove_const_t<T>*>(Obj));
    FEntries.push_back(std::move(Entry));
  }

  struct TFreedObject
  {
    std::string Name;
    void* Obj;
  };

  // False when the thread did not finish in time.
  bool WaitForThreadEnd(TVThread& Thread);

  const TClockSource& FClock;
  std::vector<TObjectEntry> FEntries;
  std::function<void(const std::string& Name)> FFreeingObserver;
  // Objects already handled by FreeAll, each to its own TFreedObject.
  TPointerDictionary FFreedObjects;
};

} // namespace corvalin
