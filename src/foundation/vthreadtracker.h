// Keeps count of the client threads a listening service started. Any thread
// may announce a thread (Add) or its end (Remove); only the owner applies the
// announcements to the live set and acts on it.
#pragma once

#include <cstdint>

#include "foundation/fixedcriticalsection.h"
#include "foundation/hashdictionaries.h"
#include "foundation/monotonicclock.h"
#include "foundation/threadqueues.h"

namespace corvalin
{

class TVThread;

class TVThreadTracker
{
public:
  explicit TVThreadTracker(const TClockSource& Clock = TClockSource::Real());
  // The threads themselves are not touched. Waits for a thread that is still
  // inside Remove, so that TerminateAndWaitAll followed by the tracker's end
  // is safe.
  ~TVThreadTracker();

  TVThreadTracker(const TVThreadTracker&) = delete;
  TVThreadTracker& operator=(const TVThreadTracker&) = delete;

  // Any thread.
  void Add(TVThread* Thread);
  // Any thread; a tracked thread calls it when it is freed.
  void Remove(TVThread* Thread);

  // Owner thread only from here on.
  // Applies every pending Add, then every pending Remove.
  void Update();
  // Live threads as of the last Update.
  int32_t GetCount() const;
  // Applies the pending announcements first (see FTerminateLock).
  void TerminateAll();
  // Terminates every thread and waits, in 100 ms steps, until all are gone.
  void TerminateAndWaitAll();

private:
  const TClockSource& FClock;
  TLockedThreadPointerQueue FAddedQueue{64};
  TLockedThreadPointerQueue FRemovedQueue{64};
  // The set of live threads (key and value are the thread); owner thread only.
  TPointerDictionary FLiveThreads;
  // Held by Remove and TerminateAll: a thread being freed waits in Remove
  // while TerminateAll runs, and TerminateAll applies the announcements
  // first, so it never calls Terminate on a thread that is already freed.
  TFixedCriticalSection FTerminateLock{this};
};

} // namespace corvalin
