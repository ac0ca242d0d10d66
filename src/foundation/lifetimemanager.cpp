/*
 * Tears down the registered objects in two passes: TerminateThreads asks the threads among them to
 * stop, then FreeAll walks FEntries from the back, waits for each thread, deletes the object and
 * drops the entry. TerminateThreads has to come first, since FreeAll waits for a thread without
 * telling it to stop. FFreedObjects keeps a record of each pointer handled, which exposes one
 * registered twice.
 */
#include "foundation/lifetimemanager.h"

#include "foundation/log.h"

#include <exception>
#include <memory>

namespace corvalin
{

TLifetimeManager::TLifetimeManager(const TClockSource& Clock) : FClock(Clock) {}

TLifetimeManager::~TLifetimeManager()
{
  FFreedObjects.ResetIterator();
  const void* Obj;
  void* Record;
  while (FFreedObjects.GetNext(Obj, Record))
    delete static_cast<TFreedObject*>(Record);
}

void TLifetimeManager::TerminateThreads()
{
  for (auto Entry = FEntries.rbegin(); Entry != FEntries.rend(); ++Entry)
    if (Entry->Obj && Entry->Thread)
      Entry->Thread->Terminate();
}

bool TLifetimeManager::WaitForThreadEnd(TVThread& Thread)
{
  for (int32_t Attempt = 0; Attempt < ThreadFreeAttempts; ++Attempt)
  {
    if (Thread.Suspended())
      return true;
    if (Thread.Finished())
    {
      Thread.WaitFor();
      return true;
    }
    FClock.Sleep(ThreadFreeInterval);
  }
  return false;
}

void TLifetimeManager::FreeAll()
{
  for (size_t Index = FEntries.size(); Index-- > 0;)
  {
    TObjectEntry& Entry = FEntries[Index];
    if (!Entry.Obj)
      continue;
    try
    {
      void* Freed;
      if (FFreedObjects.TryGetValue(Entry.Obj, Freed))
        LogFmt(lsError, "[Terminate] DOUBLE FREE ", static_cast<TFreedObject*>(Freed)->Name);
      else
      {
        // Recorded before the object goes, so that a destructor that throws
        // cannot get it freed a second time.
        auto Record = std::make_unique<TFreedObject>(TFreedObject{Entry.Name, Entry.Obj});
        FFreedObjects.Add(Entry.Obj, Record.get());
        // The dictionary holds the raw record from here on and the destructor deletes it; had Add
        // thrown, the unique_ptr would have.
        Record.release();
        if (FFreeingObserver)
          FFreeingObserver(Entry.Name);
        // After a timeout the object stays allocated, but its entry is still erased below.
        if (!Entry.Thread || WaitForThreadEnd(*Entry.Thread))
          Entry.Free(Entry.Obj);
      }
    }
    catch (const std::exception& E)
    {
      LogFmt(lsError, "[Terminate] Failed to free ", Entry.Name, ": ", E.what());
    }
    catch (...)
    {
      LogFmt(lsError, "[Terminate] Failed to free ", Entry.Name, ": unknown exception");
    }
    FEntries.erase(FEntries.begin() + static_cast<std::ptrdiff_t>(Index));
  }
}

} // namespace corvalin
