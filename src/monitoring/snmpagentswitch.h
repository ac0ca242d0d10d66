// Switching the SNMP agent on and off with its texts, the way the SNMP
// settings apply: off first, then the community and the system texts, then
// on. TSNMPAgentControl is what the settings reach of the agent.
#pragma once

#include "appliance/snmpagentcontrol.h"

#include <string>

namespace corvalin
{

class TSNMPServerThread;

// 1 to 255 printable ASCII characters.
bool IsValidSNMPCommunity(const std::string& Community);
// False (and the agent left off) for an enabling switch with an invalid community.
bool SwitchSNMPAgent(TSNMPServerThread& Agent, const TSNMPAgentSwitch& Switch);

class TSNMPAgentControl final : public ISNMPAgentControl
{
public:
  explicit TSNMPAgentControl(TSNMPServerThread& Agent) : FAgent(Agent) {}
  bool SwitchAgent(const TSNMPAgentSwitch& Switch) override { return SwitchSNMPAgent(FAgent, Switch); }

private:
  TSNMPServerThread& FAgent;
};

} // namespace corvalin
