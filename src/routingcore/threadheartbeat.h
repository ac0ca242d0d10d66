// The health monitor's heartbeat supervision as the routing core sees it: a
// registered thread that stops beating makes the monitor reboot the
// appliance. The monitor installs an implementation; without one nothing is
// supervised.
#pragma once

#include <cstdint>
#include <string>

namespace corvalin
{

class TThreadHeartbeatMonitor
{
public:
  virtual ~TThreadHeartbeatMonitor() = default;
  virtual void RegisterThread(uint64_t ThreadID, const std::string& Name) = 0;
  virtual void Heartbeat(uint64_t ThreadID) = 0;
  virtual void UnregisterThread(uint64_t ThreadID) = 0;
};

} // namespace corvalin
