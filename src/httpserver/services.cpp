#include "httpserver/services.h"

#include "appliance/serviceslots.h"
#include "httpserver/sessionlist.h"

namespace corvalin
{

void InstallHTTPServerServices(TServiceSlots& Slots)
{
  // The web sessions of the server's virtual host; the host and the modules
  // find the list through the service registry.
  Slots.CreateSessionList = [](TServiceContext& Context)
  { Context.Services.Provide(Context.Lifetime.Make<TSessionList>()); };
}

} // namespace corvalin
