// What the reboot roads handed to the scheduler, read before anything runs:
// while no main loop takes requests, every registration waits in the
// scheduler's request queue with its delays and argument.
#pragma once

#include "appliance/reboot.h"
#include "foundation/taskletmanager.h"

#include <cstdint>
#include <ostream>
#include <tuple>
#include <vector>

namespace corvalin::test
{

struct TScheduledReboot
{
  int32_t InitialDelay = 0;
  int32_t Interval = 0;
  int32_t MaxDeferral = 0;
  bool OneShot = false;
  bool ReturnAfter = false;

  friend bool operator==(const TScheduledReboot& A, const TScheduledReboot& B)
  {
    return std::tie(A.InitialDelay, A.Interval, A.MaxDeferral, A.OneShot, A.ReturnAfter) ==
           std::tie(B.InitialDelay, B.Interval, B.MaxDeferral, B.OneShot, B.ReturnAfter);
  }
  friend std::ostream& operator<<(std::ostream& Out, const TScheduledReboot& R)
  {
    return Out << "{delay " << R.InitialDelay << ", interval " << R.Interval << ", deferral " << R.MaxDeferral
               << (R.OneShot ? ", one-shot" : ", periodic") << ", ReturnAfter " << R.ReturnAfter << "}";
  }
};

// How every caller schedules: once, Seconds from now, held back by load for
// at most a second, returning while the machine goes down.
inline TScheduledReboot RebootIn(int32_t Seconds)
{
  return {Seconds * 1000, 0, 1000, true, true};
}

// The reboots waiting in the process-wide scheduler, oldest first; the queue
// keeps them. Only while no thread drives the main loop.
inline std::vector<TScheduledReboot> ScheduledReboots()
{
  const auto RebootCode = reinterpret_cast<void (*)()>(TaskletMethod<&TRebootObject::Reboot>(nullptr).Code);
  TWaitableThreadPointerQueue& Queue = GetTaskletManager().RequestQueue();
  std::vector<TTaskletInfo*> Waiting;
  while (auto* Info = static_cast<TTaskletInfo*>(Queue.Pop()))
    Waiting.push_back(Info);
  std::vector<TScheduledReboot> Reboots;
  for (TTaskletInfo* Info : Waiting)
  {
    if (Info->Code == RebootCode)
      Reboots.push_back({Info->InitialDelay, Info->Interval, Info->MaxDeferral, Info->State == tsNewOneShot,
                         Info->CallKind == ckBooleanMethod && Info->Argument == 1});
    Queue.Push(Info);
  }
  return Reboots;
}

} // namespace corvalin::test
