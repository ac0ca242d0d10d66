// The captive portal of the LAN: "redirect" sends a browser that asked for
// any page to the portal ("cportal") with the address it asked for, and
// "cportal" shows the login page, logs a LAN user in with an administrator
// account (a web session of the realm "lanacl" for 360 s) and sends the
// browser on to that address.
//
// The address travels as URL-safe Base64 in the parameter "uri" with a tag
// in "sig" (portaltarget.h): only a tagged http(s) address is ever used as a
// Location, and then URL-encoded; anything else shows the page without
// redirect. Wrong credentials get 403 "Credentials are invalid" after the
// failure delay and back-off of TAdminLoginCheck.
#pragma once

#include "configeditors/adminlogincheck.h"
#include "configeditors/portaltarget.h"
#include "httpserver/httpservermodule.h"

#include <string>

namespace corvalin
{

class TCaptivePortalHold;
class THTTPConnection;

class THTTPServerModuleRouterCaptivePortal : public THTTPServerModule
{
public:
  static constexpr const char* Realm = "lanacl";
  static constexpr int32_t SessionLifetime = 360;

  // Hold: told of every login, so that the source's pages are no longer
  // sent to the portal (none: nobody is held).
  THTTPServerModuleRouterCaptivePortal(TAdminLoginCheck& Login, const TPortalTargetSigner& Signer,
                                       TCaptivePortalHold* Hold = nullptr);
  void HandleRequest(THTTPConnection& Request) override;

  // The login page for an encoded address and its tag.
  static std::string LoginPage(const std::string& EncodedTarget, const std::string& Tag);

private:
  TAdminLoginCheck& FLogin;
  const TPortalTargetSigner& FSigner;
  TCaptivePortalHold* const FHold;
};

class THTTPServerModuleRedirect : public THTTPServerModule
{
public:
  // PortalHost: the name (or address) under which browsers of the LAN reach
  // the appliance's own web server.
  THTTPServerModuleRedirect(const TPortalTargetSigner& Signer, std::string PortalHost);
  void HandleRequest(THTTPConnection& Request) override;

private:
  const TPortalTargetSigner& FSigner;
  std::string FPortalHost;
};

} // namespace corvalin
