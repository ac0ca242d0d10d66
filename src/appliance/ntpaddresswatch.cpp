/*
 * Keeps a repeating tasklet registered for the object's lifetime; a run reads the service's
 * waiting flag first and takes the configurator's lock just when an apply is due.
 */
#include "appliance/ntpaddresswatch.h"

#include "appliance/ntprouterlocalservice.h"
#include "config/configurator.h"
#include "foundation/log.h"
#include "foundation/taskletmanager.h"

#include <exception>

namespace corvalin
{

TNTPAddressWatch::TNTPAddressWatch(TTaskletManager& Tasklets, TConfigurator& Configurator,
                                   TNTPRouterLocalService& Service)
    : FTasklets(Tasklets), FConfigurator(Configurator), FService(Service)
{
  FTasklets.AddTask(TaskletMethod<&TNTPAddressWatch::Run>(this), IntervalMs, IntervalMs, IntervalMs);
}

TNTPAddressWatch::~TNTPAddressWatch()
{
  try
  {
    FTasklets.RemoveTask(TaskletMethod<&TNTPAddressWatch::Run>(this));
  }
  catch (const std::exception& E)
  {
    LogInternalException("5C1E9A7B30D24F86", E);
  }
}

bool TNTPAddressWatch::Check()
{
  // The order matters: an idle run never touches the lock, and past this test the lock is held.
  if (!FService.WaitingForTunnelAddress() || !FConfigurator.TryLock())
    return false;
  bool Applied = false;
  try
  {
    Applied = FService.RecheckTunnelAddress();
  }
  catch (const std::exception& E)
  {
    LogInternalException("9B04D7E2A61C3F58", E);
  }
  // Also reached after a caught exception, with Applied still false.
  FConfigurator.Unlock();
  return Applied;
}

} // namespace corvalin
