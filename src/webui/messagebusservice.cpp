#include "webui/messagebusservice.h"

#include "appliance/serviceslots.h"
#include "foundation/taskletmanager.h"
#include "httpserver/sessionlist.h"
#include "webui/ajaxmessagehandler.h"

namespace corvalin
{

TAjaxMessageBusService::TAjaxMessageBusService(std::unique_ptr<TAjaxMessageHandler> Bus,
                                               TTaskletManager& Tasklets, TSessionList* Sessions)
    : FBus(std::move(Bus)), FTasklets(Tasklets), FSessions(Sessions)
{
  if (FSessions != nullptr)
  {
    TAjaxMessageHandler* Target = FBus.get();
    FSessions->SetEndObserver([Target](const std::string& SessionID) { Target->EndSession(SessionID); });
  }
  FTasklets.AddTask(TaskletMethod<&TAjaxMessageHandler::Housekeeping>(FBus.get()), 0,
                    TAjaxMessageHandler::HousekeepingIntervalMs,
                    TAjaxMessageHandler::HousekeepingMaxDeferralMs);
}

TAjaxMessageBusService::~TAjaxMessageBusService()
{
  FTasklets.RemoveTask(TaskletMethod<&TAjaxMessageHandler::Housekeeping>(FBus.get()));
  if (FSessions != nullptr)
    FSessions->SetEndObserver(nullptr);
}

TAjaxMessageHandler& ProvideAjaxMessageHandler(TServiceContext& Context)
{
  if (TAjaxMessageHandler* Existing = Context.Services.Find<TAjaxMessageHandler>())
    return *Existing;
  auto& Service = Context.Lifetime.Make<TAjaxMessageBusService>(
      std::make_unique<TAjaxMessageHandler>(), GetTaskletManager(), Context.Services.Find<TSessionList>());
  Context.Services.Provide(Service.Bus());
  return Service.Bus();
}

} // namespace corvalin
