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
  if (!Switch.Enabled)
  {
    Agent.SetEnabled(false);
    Log(lsInformational, "Stopping SNMP service");
    return true;
  }
  if (!IsValidSNMPCommunity(Switch.Community))
  {
    Agent.SetEnabled(false);
    Log(lsError,
        "SNMP community refused: 1 to 255 printable characters are needed; the SNMP service stays off");
    return false;
  }
  if (Agent.GetEnabled())
  {
    // Serving already: the texts change in one step, so no manager sees them
    // half set, and the socket stays. Off and on would close and bind it
    // again, and the requests in between would go unanswered (at the start
    // the apply of the bind step comes right after the agent bound).
    Agent.SetCommunityAndTexts(Switch.Community, Switch.Contact, Switch.Location, Switch.Name);
    Log(lsInformational, "(Re)starting SNMP service");
    return true;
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
