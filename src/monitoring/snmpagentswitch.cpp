#include "monitoring/snmpagentswitch.h"

#include "foundation/log.h"
#include "monitoring/snmpserverthread.h"

#include <unistd.h>

#include <cstdlib>

namespace corvalin
{

bool IsValidSNMPCommunity(const std::string& Community)
{
  if (Community.empty() || Community.size() > 255)
    return false;
  for (char C : Community)
    if (C < 0x20 || C > 0x7E)
      return false;
  return true;
}

bool SwitchSNMPAgent(TSNMPServerThread& Agent, const TSNMPAgentSwitch& Switch)
{
  Agent.SetEnabled(false);
  if (!Switch.Enabled)
  {
    Log(lsInformational, "Stopping SNMP service");
    return true;
  }
  if (!IsValidSNMPCommunity(Switch.Community))
  {
    Log(lsError,
        "SNMP community refused: 1 to 255 printable characters are needed; the SNMP service stays off");
    return false;
  }
  Agent.SetCommunity(Switch.Community);
  Agent.SetSysContact(Switch.Contact);
  Agent.SetSysLocation(Switch.Location);
  Agent.SetSysName(Switch.Name);
  Log(lsInformational, "(Re)starting SNMP service");
  Agent.SetEnabled(true);
  return true;
}

void ApplyAgentSwitchFromEnvironment(TSNMPServerThread& Agent)
{
  const char* Community = std::getenv("CORVALIN_SNMP_COMMUNITY");
  if (!Community || !*Community)
    return;
  TSNMPAgentSwitch Switch;
  Switch.Enabled = true;
  Switch.Community = Community;
  char Host[256] = {};
  if (::gethostname(Host, sizeof(Host) - 1) == 0)
    Switch.Name = Host;
  SwitchSNMPAgent(Agent, Switch);
}

} // namespace corvalin
