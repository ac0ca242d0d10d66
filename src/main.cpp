// corvalind: the appliance daemon. Everything it does starts and ends in the
// application server's main routine.
#include "appliance/commandline.h"
#include "appliance/corvalincloudserver.h"

int main(int argc, char** argv)
{
  corvalin::SetCommandLine(argc, argv);
  corvalin::RunDaemon();
  return 0;
}
