#include "foundation/hardreboot.h"

#include "foundation/descriptorio.h"
#include "foundation/hostactions.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>

namespace corvalin
{

namespace
{

// Closes the trigger when the process ends.
struct TSysRqTrigger
{
  std::atomic<int> Fd{-1};
  ~TSysRqTrigger() { CloseSysRqTrigger(); }
};

TSysRqTrigger GTrigger;

// One key; the descriptor is unbuffered, so a written key is also flushed.
bool WriteKey(char Key)
{
  const int Fd = GTrigger.Fd.load(std::memory_order_acquire);
  return Fd >= 0 && WriteAll(Fd, &Key, 1);
}

} // namespace

bool OpenSysRqTrigger(const std::string& EnablePath, const std::string& TriggerPath)
{
  CloseSysRqTrigger();
  {
    const int Enable = ::open(EnablePath.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
    if (Enable < 0)
      return false;
    const bool Enabled = WriteAll(Enable, "1");
    if (::close(Enable) != 0 || !Enabled)
      return false;
  }
  const int Fd = ::open(TriggerPath.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  if (Fd < 0)
    return false;
  const int Old = GTrigger.Fd.exchange(Fd, std::memory_order_acq_rel);
  if (Old >= 0)
    ::close(Old);
  return true;
}

void CloseSysRqTrigger()
{
  const int Fd = GTrigger.Fd.exchange(-1, std::memory_order_acq_rel);
  if (Fd >= 0)
    ::close(Fd);
}

bool SysRqTriggerOpen()
{
  return GTrigger.Fd.load(std::memory_order_acquire) >= 0;
}

void HardReboot(bool ReturnAfter)
{
  THostActions& Do = HostActions();
  Do.Sync();
  Do.Sync();
  bool Written = WriteKey('s');
  Do.RebootPause(5000);
  // Every key is tried even after a failure: the remount and the reboot
  // still help when the sync key alone failed.
  Written = WriteKey('u') && Written;
  Written = WriteKey('b') && Written;
  if (!Written)
    Do.RebootSystemCall();
  if (!ReturnAfter)
    Do.RebootExit(0);
}

} // namespace corvalin
