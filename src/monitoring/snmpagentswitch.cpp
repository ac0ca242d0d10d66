#include "monitoring/snmpagentswitch.h"

#include "appliance/snmprouterlocalservice.h"
#include "foundation/log.h"
#include "monitoring/snmpserverthread.h"

namespace corvalin
{

bool IsValidSNMPCommunity(const std::string& Community)
{
  return !Community.empty() && IsValidSNMPCommunityText(Community);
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

} // namespace corvalin
