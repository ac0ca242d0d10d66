// The message bus as one service of the daemon: created once, the first time
// a web module asks for it, and kept until the stop.
#pragma once

#include <memory>

namespace corvalin
{

class TAjaxMessageHandler;
class TSessionList;
class TTaskletManager;
struct TServiceContext;

// Owns the bus, runs its housekeeping on the scheduler and ends its message
// sessions with their web sessions. The destructor undoes both hooks before
// the bus goes, and returns once no housekeeping pass runs.
class TAjaxMessageBusService
{
public:
  TAjaxMessageBusService(std::unique_ptr<TAjaxMessageHandler> Bus, TTaskletManager& Tasklets,
                         TSessionList* Sessions);
  ~TAjaxMessageBusService();
  TAjaxMessageBusService(const TAjaxMessageBusService&) = delete;
  TAjaxMessageBusService& operator=(const TAjaxMessageBusService&) = delete;

  TAjaxMessageHandler& Bus() const { return *FBus; }

private:
  std::unique_ptr<TAjaxMessageHandler> FBus;
  TTaskletManager& FTasklets;
  TSessionList* FSessions;
};

// The process's message bus: found among Context's services, or created
// (adopted by the lifetime manager, provided as TAjaxMessageHandler) with the
// session list that the HTTP services provided, when there is one. The web
// modules that reach browsers call it before they need the bus.
TAjaxMessageHandler& ProvideAjaxMessageHandler(TServiceContext& Context);

} // namespace corvalin
