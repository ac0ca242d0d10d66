// Switching the SNMP agent on and off with its texts, the way the SNMP
// settings apply: off first, then the community and the system texts, then
// on. Until the SNMP settings exist in the configuration, the daemon takes
// the switch from its environment: CORVALIN_SNMP_COMMUNITY set to a community
// switches the agent on at the start (unset or empty: off, the default).
#pragma once

#include <string>

namespace corvalin
{

class TSNMPServerThread;

struct TSNMPAgentSwitch
{
  bool Enabled = false;
  std::string Community;
  std::string Contact;
  std::string Location;
  std::string Name;
};

// 1 to 255 printable ASCII characters.
bool IsValidSNMPCommunity(const std::string& Community);
// False (and the agent left off) for an enabling switch with an invalid community.
bool SwitchSNMPAgent(TSNMPServerThread& Agent, const TSNMPAgentSwitch& Switch);
// The variable above; Name is the host's name.
void ApplyAgentSwitchFromEnvironment(TSNMPServerThread& Agent);

} // namespace corvalin
