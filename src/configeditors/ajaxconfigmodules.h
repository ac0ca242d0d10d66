// The web modules of the AJAX configurator: "ajaxconfig" hands every request
// to the processor; "ajaxconfigtools" and "ajaxwidgets" check the web
// session and run a tool or widget by name.
//
// The session id of a request is taken once (parameter "sessionid", else the
// cookie), checked against the host's session list for the asking address,
// and the user is that session's user: a cookie and a parameter that name
// two different sessions cannot pass the check with one and run as the
// other. A session without a user is refused like a missing one.
#pragma once

#include "httpserver/httpservermodule.h"

#include <functional>
#include <memory>
#include <string>

namespace corvalin
{

class TAjaxConfigProcessor;
class THTTPConnection;

class THTTPServerModuleAjaxConfig : public THTTPServerModule
{
public:
  explicit THTTPServerModuleAjaxConfig(TAjaxConfigProcessor& Processor);
  void HandleRequest(THTTPConnection& Request) override;

private:
  TAjaxConfigProcessor& FProcessor;
};

// Runs the tool or widget Name for User on Request; its page text (empty
// when it answered on its own). False when there is no such tool.
using TAjaxToolRunner = std::function<bool(const std::string& Name, const std::string& User,
                                           THTTPConnection& Request, std::string& Page)>;

// "ajaxconfigtools" (tool name in "tool"), "ajaxwidgets" (in "Widget") and
// the plain HTML tools' "configtools" ("tool"): the tool and widget
// registries of the web UI plug in as Runner; without one every name is
// unknown.
class THTTPServerModuleAjaxConfigTools : public THTTPServerModule
{
public:
  enum TKind
  {
    tkTools,
    tkWidgets,
    tkHTMLTools,
  };
  THTTPServerModuleAjaxConfigTools(TKind Kind, TAjaxToolRunner Runner = nullptr);
  void HandleRequest(THTTPConnection& Request) override;
  void SetRunner(TAjaxToolRunner Runner) { FRunner = std::move(Runner); }

private:
  TKind FKind;
  TAjaxToolRunner FRunner;
};

} // namespace corvalin
