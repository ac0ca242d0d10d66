/*
 * Ties the message bus to web sessions and the scheduler: a web session's end also ends its
 * message session, and housekeeping runs either as a router job or as a tasklet. The service is
 * made on demand, and its destructor takes back both callbacks while the bus still exists.
 */
#include "webui/messagebusservice.h"

#include "appliance/routerscheduledtasks.h"
#include "appliance/serviceslots.h"
#include "foundation/taskletmanager.h"
#include "httpserver/sessionlist.h"
#include "webui/ajaxmessagehandler.h"

namespace corvalin
{

TAjaxMessageBusService::TAjaxMessageBusService(std::unique_ptr<TAjaxMessageHandler> Bus,
                                               TTaskletManager& Tasklets, TSessionList* Sessions,
                                               TRouterScheduledTasks* Jobs)
    : FBus(std::move(Bus)), FTasklets(Tasklets), FSessions(Sessions)
{
  // Both callbacks keep this raw pointer, so neither may outlast FBus.
  TAjaxMessageHandler* Target = FBus.get();
  if (FSessions != nullptr)
    FSessions->SetEndObserver([Target](const std::string& SessionID) { Target->EndSession(SessionID); });
  if (Jobs != nullptr)
    FJob = std::make_unique<TRouterJobAssignment>(*Jobs, rjMessageBusHousekeeping,
                                                  [Target] { Target->Housekeeping(); });
  else
    FTasklets.AddTask(TaskletMethod<&TAjaxMessageHandler::Housekeeping>(Target), 0,
                      TAjaxMessageHandler::HousekeepingIntervalMs,
                      TAjaxMessageHandler::HousekeepingMaxDeferralMs);
}

TAjaxMessageBusService::~TAjaxMessageBusService()
{
  // FJob tells which way the constructor chose. The tasklet is removed by the same method and bus
  // pointer it was added with.
  if (FJob)
    FJob.reset();
  else
    FTasklets.RemoveTask(TaskletMethod<&TAjaxMessageHandler::Housekeeping>(FBus.get()));
  if (FSessions != nullptr)
    FSessions->SetEndObserver(nullptr);
}

TAjaxMessageHandler& ProvideAjaxMessageHandler(TServiceContext& Context)
{
  if (TAjaxMessageHandler* Existing = Context.Services.Find<TAjaxMessageHandler>())
    return *Existing;
  // Sessions and jobs are looked up only here; providing them later changes nothing for this bus.
  auto& Service = Context.Lifetime.Make<TAjaxMessageBusService>(
      std::make_unique<TAjaxMessageHandler>(), GetTaskletManager(), Context.Services.Find<TSessionList>(),
      Context.Services.Find<TRouterScheduledTasks>());
  Context.Services.Provide(Service.Bus());
  return Service.Bus();
}

} // namespace corvalin
