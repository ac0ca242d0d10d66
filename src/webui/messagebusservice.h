// The message bus as one service of the daemon: created once, the first time
// a web module asks for it, and kept until the stop.
#pragma once

#include <memory>

namespace corvalin
{

class TAjaxMessageHandler;
class TRouterJobAssignment;
class TRouterScheduledTasks;
class TSessionList;
class TTaskletManager;
struct TServiceContext;

// Owns the bus, runs its housekeeping on the scheduler and ends its message
// sessions with their web sessions. The housekeeping is the router's job
// rjMessageBusHousekeeping when Jobs is given (registered with the router's
// other jobs at the end of the start), else a tasklet of its own at once.
// The destructor undoes both hooks before the bus goes, and returns once no
// housekeeping pass runs.
class TAjaxMessageBusService
{
public:
  TAjaxMessageBusService(std::unique_ptr<TAjaxMessageHandler> Bus, TTaskletManager& Tasklets,
                         TSessionList* Sessions, TRouterScheduledTasks* Jobs = nullptr);
  ~TAjaxMessageBusService();
  TAjaxMessageBusService(const TAjaxMessageBusService&) = delete;
  TAjaxMessageBusService& operator=(const TAjaxMessageBusService&) = delete;

  TAjaxMessageHandler& Bus() const { return *FBus; }

private:
  std::unique_ptr<TAjaxMessageHandler> FBus;
  TTaskletManager& FTasklets;
  TSessionList* FSessions;
  std::unique_ptr<TRouterJobAssignment> FJob;
};

// The process's message bus: found among Context's services, or created
// (adopted by the lifetime manager, provided as TAjaxMessageHandler) with the
// session list that the HTTP services provided and the router's scheduled
// jobs, where there are. The web
// modules that reach browsers call it before they need the bus.
TAjaxMessageHandler& ProvideAjaxMessageHandler(TServiceContext& Context);

} // namespace corvalin
