/*
 * Carries out the default host actions as thin calls into the system and keeps the process-wide
 * slot in which HostActions() looks for a published object before it falls back to the system's.
 */
#include "foundation/hostactions.h"

#include "foundation/monotonicclock.h"
#include "foundation/systemcommands.h"

#include <fcntl.h>
#include <sys/reboot.h>
#include <unistd.h>

namespace corvalin
{

namespace
{

// constinit has the slot initialised before any dynamic initialiser runs, so start-up code can
// already look into it.
constinit TProcessWide<THostActions> GHostActions;

} // namespace

void THostActions::Sync()
{
  ::sync();
}

void THostActions::RebootPause(uint32_t Ms)
{
  SleepMilliseconds(Ms);
}

void THostActions::RebootSystemCall()
{
  ::reboot(RB_AUTOBOOT);
}

void THostActions::RebootExit(int Code)
{
  ::_exit(Code);
}

pid_t THostActions::Fork()
{
  return ::fork();
}

pid_t THostActions::SetSid()
{
  return ::setsid();
}

void THostActions::Sleep(uint32_t Ms)
{
  SleepMilliseconds(Ms);
}

void THostActions::ExitProcess(int Code)
{
  ::_exit(Code);
}

void THostActions::WriteProcFile(const std::string& Path, const std::string& Text)
{
  corvalin::WriteProcFile(Path, Text);
}

int THostActions::OpenWatchdog()
{
  return ::open("/dev/watchdog", O_WRONLY | O_CLOEXEC);
}

// The target is bound once, here: actions published later do not change it, so an object built
// before it is published does not forward to itself.
TForwardingHostActions::TForwardingHostActions() : FNext(HostActions()) {}

TProcessWide<THostActions>& ProcessHostActions()
{
  return GHostActions;
}

THostActions& SystemHostActions()
{
  static THostActions System;
  return System;
}

THostActions& HostActions()
{
  THostActions* Published = GHostActions.Get();
  return Published ? *Published : SystemHostActions();
}

} // namespace corvalin
