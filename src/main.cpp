// corvalind: the appliance daemon. Everything it does starts and ends in the
// application server's main routine; this is the composition root, where each
// subsystem after the appliance installs its services into the server's
// slots, in subsystem order (tunnels, routingcore, bonding, dynamicrouting,
// httpserver, webui, configeditors, cli, monitoring), one call each:
//   #include "<subsystem>/services.h"  and  Install<Subsystem>Services(Slots);
#include "appliance/applianceservices.h"
#include "appliance/commandline.h"
#include "appliance/corvalincloudserver.h"
#include "appliance/serviceslots.h"
#include "bonding/services.h"
#include "cli/services.h"
#include "configeditors/services.h"
#include "dynamicrouting/services.h"
#include "httpserver/services.h"
#include "monitoring/services.h"
#include "routingcore/services.h"
#include "tunnels/services.h"
#include "webui/services.h"
#ifdef CORVALIN_FAULT_SWITCHES
#include "tests/integration/faults/benchswitches.h"
#include "tests/integration/faults/healthfaults.h"
#endif

int main(int argc, char** argv)
{
  corvalin::SetCommandLine(argc, argv);
  corvalin::TServiceSlots Slots;
  corvalin::InstallApplianceServices(Slots);
  corvalin::InstallTunnelsServices(Slots);
  corvalin::InstallRoutingCoreServices(Slots);
  corvalin::InstallBondingServices(Slots);
  corvalin::InstallDynamicRoutingServices(Slots);
  corvalin::InstallHTTPServerServices(Slots);
  corvalin::InstallWebUIServices(Slots);
  corvalin::InstallConfigEditorsServices(Slots);
  corvalin::InstallCLIServices(Slots);
  corvalin::InstallMonitoringServices(Slots);
#ifdef CORVALIN_FAULT_SWITCHES
  // The test build only (corvalind_faults).
  corvalin::test::InstallHealthFaults(Slots);
  corvalin::test::InstallBenchSwitches(Slots);
#endif
  corvalin::RunDaemon(std::move(Slots));
  return 0;
}
