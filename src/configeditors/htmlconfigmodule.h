// The web module "config": hands each request to the HTML configurator and
// sends its page, or after a change posted with "update=true" a redirect to
// the page of the changed object (never after a refusal: the page with the
// refusals is shown instead). Pages travel with the session id in their
// links, so they go out with "Referrer-Policy: no-referrer" and may not be
// framed.
//
// The module also keeps the appliance reachable without the AJAX
// configurator's scripts: while the web root has no "app-main.js", "/"
// redirects to the login page, and while it has no "admin/index.html", the
// module answers that path with its own plain login form. A file in the web
// root always wins.
#pragma once

#include "httpserver/httpservermodule.h"

#include <string>

namespace corvalin
{

class TWebConfigurator;

// The plain login form posting "nick" and "pass" to the module.
std::string BuildHTMLLoginForm();

class THTTPServerModuleConfig : public THTTPServerModule
{
public:
  // WebRoot ends with "/" (empty: no web root, both paths are served here).
  THTTPServerModuleConfig(TWebConfigurator& Configurator, std::string WebRoot);
  void HandleRequest(THTTPConnection& Request) override;
  bool FindEndpoint(std::string_view Path) const override;

private:
  bool WebRootHas(const char* Name) const;

  TWebConfigurator& FConfigurator;
  std::string FWebRoot;
};

} // namespace corvalin
