// What the SNMP settings reach of the SNMP agent (monitoring, built later):
// one switch that turns the agent off, sets its community and system texts
// and, when enabled, turns it on again. The monitoring services provide it
// in the service registry when they create the agent.
#pragma once

#include <string>

namespace corvalin
{

struct TSNMPAgentSwitch
{
  bool Enabled = false;
  std::string Community;
  std::string Contact;
  std::string Location;
  std::string Name;
};

class ISNMPAgentControl
{
public:
  virtual ~ISNMPAgentControl() = default;
  // Off first; with Enabled the texts, then on. False when the agent stays
  // off for a refused community.
  virtual bool SwitchAgent(const TSNMPAgentSwitch& Switch) = 0;
};

} // namespace corvalin
