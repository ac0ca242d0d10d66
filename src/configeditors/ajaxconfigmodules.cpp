/*
 * Connects the HTTP server to the configurator: one module packs a request for the processor and
 * sends its reply, the other checks the session itself and calls the plugged-in runner. The
 * modules keep no state of a request between calls.
 */
#include "configeditors/ajaxconfigmodules.h"

#include "configeditors/ajaxconfigprocessor.h"
#include "httpserver/charsets.h"
#include "httpserver/httpconnection.h"
#include "httpserver/httpparameters.h"
#include "httpserver/sessionbasedwebsocketthread.h"
#include "httpserver/sessionlist.h"

namespace corvalin
{

THTTPServerModuleAjaxConfig::THTTPServerModuleAjaxConfig(TAjaxConfigProcessor& Processor)
    : THTTPServerModule("ajaxconfig"), FProcessor(Processor)
{
}

void THTTPServerModuleAjaxConfig::HandleRequest(THTTPConnection& Request)
{
  TAjaxRequest Ajax{Request.GetParameters(), Request.GetSessionID(true, false), Request.SessionList(),
                    Request.PeerAddress()};
  Ajax.Values = &Request.GetUnfilteredParameters();
  // An empty parameter counts as absent. The processor needs this flag together with ForeignOrigin
  // to refuse changes.
  Ajax.SessionFromCookie = Request.GetParameters().Value("sessionid").empty();
  const std::string& Origin = Request.RequestGeneral().Get(gfOrigin);
  // A request without an Origin header is not treated as foreign.
  Ajax.ForeignOrigin =
      !Origin.empty() && !TSessionBasedWebsocketThread::SameOrigin(Origin, Request.Request().Get(rfHost));
  const TAjaxReply Reply = FProcessor.HandleRequest(Ajax);
  // The cookie has to be set before SendText, because headers precede the body.
  if (!Reply.NewSessionID.empty())
    Request.SetSessionCookie(Reply.NewSessionID);
  Request.SendText(Reply.Text, "text/html", csUTF8);
}

THTTPServerModuleAjaxConfigTools::THTTPServerModuleAjaxConfigTools(TKind Kind, TAjaxToolRunner Runner)
    : THTTPServerModule(Kind == tkTools     ? "ajaxconfigtools"
                        : Kind == tkWidgets ? "ajaxwidgets"
                                            : "configtools"),
      FKind(Kind), FRunner(std::move(Runner))
{
}

void THTTPServerModuleAjaxConfigTools::HandleRequest(THTTPConnection& Request)
{
  const std::string ID = Request.GetSessionID(true, false);
  TSessionList* Sessions = Request.SessionList();
  const std::string User =
      Sessions && !ID.empty() ? Sessions->GetSessionUserName(ID, Request.PeerAddress()) : std::string();
  // Also covers a host without a session list, so Sessions cannot be null below this block.
  if (User.empty())
  {
    // Refused before the name is read, so a caller without a session does not learn which tools
    // exist.
    Request.SendError(
        FKind != tkWidgets
            ? "You are unauthorized to use this tool due to your Session ID being invalid or outdated"
            : "You are unauthorized to use this Widget due to your Session ID being invalid or "
              "outdated",
        401);
    return;
  }
  Sessions->ExtendSession(ID, ConfiguratorSessionLifetime, Request.PeerAddress());
  // Parameter names match in any case elsewhere; the widget's is "Widget"
  // exactly, as the browser's script sends it.
  const THTTPParameterList& Parameters = Request.GetParameters();
  const std::string_view Key = FKind == tkWidgets ? "Widget" : "tool";
  std::string Name;
  for (int32_t I = 0; I < Parameters.Count(); ++I)
    if (Parameters.Name(I) == Key)
    {
      Name = Parameters.ValueAt(I);
      break;
    }
  std::string Page;
  // The FRunner test comes first because calling an empty std::function throws.
  if (!FRunner || !FRunner(Name, User, Request, Page))
  {
    Request.SendError("No such tool", 404);
    return;
  }
  // An empty page is fine when the runner has already sent a head; otherwise the client would get
  // no answer, hence the 404.
  if (!Page.empty())
  {
    if (FKind != tkWidgets)
      Request.SendHTML(Page, 200, csISO8859_1);
    else
      Request.SendJSON(Page, 200);
  }
  else if (!Request.HeadSent())
    Request.SendError("This tool is not available", 404);
}

} // namespace corvalin
