#include "webui/services.h"

#include "appliance/httpappserver.h"
#include "appliance/serviceslots.h"
#include "foundation/lifetimemanager.h"
#include "httpserver/httpserverlistener.h"
#include "webui/messagebusservice.h"
#include "webui/websocketmessageadapter.h"

namespace corvalin
{

void InstallWebUIServices(TServiceSlots& Slots)
{
  // The websocket message adapter serves the subprotocol "ajaxmessages" on
  // every host; other bits go on to whoever filled the slot before.
  Slots.CreateHTTPModule =
      [Previous = std::move(Slots.CreateHTTPModule)](TServiceContext& Context, uint16_t Bit)
  {
    auto* Listener = Context.Services.Find<THTTPServerListenerThread>();
    if (Bit != hmWebsocketAdapter || !Listener)
    {
      if (Previous)
        Previous(Context, Bit);
      return;
    }
    if (Context.Services.Find<TWebsocketMessageAdapter>())
      return;
    auto& Adapter = Context.Lifetime.Make<TWebsocketMessageAdapter>(ProvideAjaxMessageHandler(Context));
    Context.Services.Provide(Adapter);
    Adapter.Start();
    Listener->VirtualHosts().RegisterWebsocketSubprotocol(TWebsocketMessageAdapter::SubprotocolName,
                                                          Adapter.AcceptHandler());
  };
}

} // namespace corvalin
