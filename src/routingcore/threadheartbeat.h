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
  // A second registration of the same identifier changes nothing.
  virtual void RegisterThread(uint64_t ThreadID, const std::string& Name) = 0;
  // Unregistered identifiers are ignored. Never blocks, never allocates.
  virtual void Heartbeat(uint64_t ThreadID) = 0;
  virtual void UnregisterThread(uint64_t ThreadID) = 0;
};

// A new identifier for a supervised thread, never 0 and never handed out
// twice in the process, so that two threads can never share a record.
uint64_t NextThreadHeartbeatID();

} // namespace corvalin
