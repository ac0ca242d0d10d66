#include "appliance/serviceslots.h"
#include "httpserver/httpserverlistener.h"
#include "httpserver/localserviceaclprocessor.h"

#include <memory>
#include <utility>

namespace corvalin
{

namespace
{

// The processor published to the routing core, and its end at shutdown. The
// web listener keeps its own reference, so a connection accepted while the
// services stop still finds the gate alive.
class TPublishedACLProcessor
{
public:
  explicit TPublishedACLProcessor(std::shared_ptr<TLocalServiceACLProcessor> Processor)
      : FProcessor(std::move(Processor)), FGuard(ProcessACLProcessor(), FProcessor.get())
  {
  }
  void Free()
  {
    FGuard.Reset();
    FProcessor.reset();
  }

private:
  std::shared_ptr<TLocalServiceACLProcessor> FProcessor;
  TPublishGuard<TACLProcessor> FGuard;
};

} // namespace

void InstallLocalServiceACLServices(TServiceSlots& Slots)
{
  Slots.CreateRouterHTTPModules =
      [Previous = std::move(Slots.CreateRouterHTTPModules)](TServiceContext& Context)
  {
    auto Processor = std::make_shared<TLocalServiceACLProcessor>();
    Context.Services.Provide(Context.Lifetime.Make<TPublishedACLProcessor>(Processor));
    if (auto* Listener = Context.Services.Find<THTTPServerListenerThread>())
      Listener->SetAccessGate(Processor);
    if (Previous)
      Previous(Context);
  };
  Slots.FreeACLProcessor = [](TServiceContext& Context)
  {
    if (auto* Published = Context.Services.Find<TPublishedACLProcessor>())
      Published->Free();
  };
}

} // namespace corvalin
