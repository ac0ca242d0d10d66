// What the daemon does to the machine outside the command runner
// (systemcommands.h): the reboot road's sync, pause, reboot system call and
// end; its own process's fork, new session, sleep and immediate end; the
// kernel tunables it writes; and the hardware watchdog it feeds. The system's actions are the default. A test
// publishes actions of its own for its life with a TPublishGuard on
// ProcessHostActions(); deriving from TForwardingHostActions, it overrides
// only what it fakes and leaves the rest to the actions published before it,
// so fakes of different roads nest.
#pragma once

#include "foundation/processwide.h"

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace corvalin
{

class THostActions
{
public:
  virtual ~THostActions() = default;

  // The reboot road (hardreboot.h).
  virtual void Sync();                   // sync(2)
  virtual void RebootPause(uint32_t Ms); // between the system-request keys
  virtual void RebootSystemCall();       // reboot(2) with RB_AUTOBOOT
  virtual void RebootExit(int Code);     // _exit(2) after a reboot was started

  // The process itself (processactions.h).
  virtual pid_t Fork();   // fork(2)
  virtual pid_t SetSid(); // setsid(2)
  virtual void Sleep(uint32_t Ms);
  virtual void ExitProcess(int Code); // _exit(2): no destructors, no atexit

  // The kernel tunables (kerneltunables.h); errors are ignored.
  virtual void WriteProcFile(const std::string& Path, const std::string& Text);

  // The hardware watchdog (the health monitor's): /dev/watchdog opened for
  // writing with close-on-exec; -1 with errno set when that fails. Once open,
  // every write must come in time or the machine restarts.
  virtual int OpenWatchdog();
};

// Every action goes to the actions that were current when it was made.
class TForwardingHostActions : public THostActions
{
public:
  TForwardingHostActions();

  void Sync() override { FNext.Sync(); }
  void RebootPause(uint32_t Ms) override { FNext.RebootPause(Ms); }
  void RebootSystemCall() override { FNext.RebootSystemCall(); }
  void RebootExit(int Code) override { FNext.RebootExit(Code); }
  pid_t Fork() override { return FNext.Fork(); }
  pid_t SetSid() override { return FNext.SetSid(); }
  void Sleep(uint32_t Ms) override { FNext.Sleep(Ms); }
  void ExitProcess(int Code) override { FNext.ExitProcess(Code); }
  void WriteProcFile(const std::string& Path, const std::string& Text) override
  {
    FNext.WriteProcFile(Path, Text);
  }
  int OpenWatchdog() override { return FNext.OpenWatchdog(); }

private:
  THostActions& FNext;
};

// The published actions (a test's, for its life), else the system's.
TProcessWide<THostActions>& ProcessHostActions();
THostActions& SystemHostActions();
THostActions& HostActions();

} // namespace corvalin
