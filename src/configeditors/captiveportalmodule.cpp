/*
 * Carries a LAN guest from the page first asked for, through the login, and back to it. The
 * redirect module builds the target from the Host field and path, signs it and sends the browser
 * to the portal with both in the query. The portal module verifies the pair, puts it into hidden
 * fields of the login page and verifies it again when the form is posted. No target is stored here
 * between these requests, so the two modules need signers that accept each other's tags. A
 * successful login opens a session first and then releases the source at the hold.
 */
#include "configeditors/captiveportalmodule.h"

#include "configeditors/captiveportalhold.h"
#include "foundation/base64.h"
#include "foundation/escaping.h"
#include "foundation/log.h"
#include "httpserver/charsets.h"
#include "httpserver/httpconnection.h"
#include "httpserver/httpparameters.h"
#include "httpserver/sessionlist.h"

#include <string_view>
#include <utility>

namespace corvalin
{

namespace
{

// Counts the whole Host field, with brackets and port.
constexpr size_t MaxHostLength = 255;

// The base element makes relative names resolve below "/cportal/" and opens links in a new window;
// the forms override that with target "_self" to stay in the same one. Each placeholder occurs
// once in either form, so both must be filled in throughout.
constexpr std::string_view PortalPage =
    R"PAGE(<!DOCTYPE HTML PUBLIC "-//W3C//DTD HTML 4.01 Transitional//EN" "http://www.w3.org/TR/html4/loose.dtd">
<html>
<head>
<meta http-equiv="Content-Type" content="text/html; charset=utf-8">
<base href="/cportal/" target="_blank">
<title>Corvalin LAN Login</title>
<link rel="icon" href="corvalin.ico">
<link rel="stylesheet" type="text/css" href="cportal.css">
<script type="text/javascript" src="effects.js"></script>
<script type="text/javascript" src="login.js"></script>
</head>
<body>
<div id="header">LAN Authentication</div>
<form name="loginform" id="loginform" action="/exec" method="post" autocomplete="off" target="_self">
<input type="hidden" name="module" value="cportal">
<input type="hidden" name="action" value="login">
<input type="hidden" name="uri" value="%ORIGINALURI%">
<input type="hidden" name="sig" value="%SIGNATURE%">
<div id="loginbox">
<h2>Anmelden</h2>
<table>
<tr><td><label for="username">Username:</label></td><td><input type="text" name="username" id="username" size="32" maxlength="32" onkeypress="return checkEnter(event)"></td></tr>
<tr><td><label for="password">Password:</label></td><td><input type="password" name="password" id="password" size="32" maxlength="32" onkeypress="return checkEnter(event)"></td></tr>
</table>
<div id="failtext"></div>
<div id="logintext"></div>
<input type="button" value="Create new Account" onclick="document.newaccountform.submit()">
<input type="button" value="Log in" onclick="document.getElementById('logintext').innerHTML='Login!'; document.loginform.submit()">
</div>
</form>
<form name="newaccountform" id="newaccountform" action="/exec" method="post" target="_self">
<input type="hidden" name="module" value="cportal">
<input type="hidden" name="action" value="newaccount">
<input type="hidden" name="uri" value="%ORIGINALURI%">
<input type="hidden" name="sig" value="%SIGNATURE%">
</form>
</body>
</html>
)PAGE";

void ReplaceAll(std::string& Text, std::string_view Placeholder, const std::string& Value)
{
  // The search goes on behind the inserted value, so a value containing the placeholder is not
  // expanded again and the loop ends. Placeholder must not be empty, as an empty one would be
  // found forever.
  for (size_t At = Text.find(Placeholder); At != std::string::npos;
       At = Text.find(Placeholder, At + Value.size()))
    Text.replace(At, Placeholder.size(), Value);
}

// Names, IPv4 literals, bracketed IPv6 literals and a port.
bool IsHostField(std::string_view Host)
{
  if (Host.empty() || Host.size() > MaxHostLength)
    return false;
  for (char C : Host)
  {
    // With no "/", "?", "#" or "@" let through, the field can't bring a path, a query or a user
    // part into the address built from it.
    const bool Plain = (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || (C >= '0' && C <= '9') ||
                       C == '.' || C == '-' || C == ':' || C == '[' || C == ']';
    if (!Plain)
      return false;
  }
  return true;
}

} // namespace

THTTPServerModuleRouterCaptivePortal::THTTPServerModuleRouterCaptivePortal(TAdminLoginCheck& Login,
                                                                           const TPortalTargetSigner& Signer,
                                                                           TCaptivePortalHold* Hold)
    : THTTPServerModule("cportal"), FLogin(Login), FSigner(Signer), FHold(Hold)
{
}

std::string THTTPServerModuleRouterCaptivePortal::LoginPage(const std::string& EncodedTarget,
                                                            const std::string& Tag)
{
  std::string Page(PortalPage);
  // The second call also searches the text inserted by the first. URL-safe Base64 has no percent
  // sign, so an encoded target can't contain the other placeholder.
  ReplaceAll(Page, "%ORIGINALURI%", EscapeHTML(EncodedTarget));
  ReplaceAll(Page, "%SIGNATURE%", EscapeHTML(Tag));
  return Page;
}

void THTTPServerModuleRouterCaptivePortal::HandleRequest(THTTPConnection& Request)
{
  const THTTPParameterList& Parameters = Request.GetParameters();
  std::string Target = Base64URLDecode(Parameters.Value("uri"));
  // From here on an empty Target means "no target": a bad address or tag does not stop the login,
  // it only loses the way back.
  if (!IsPortalTarget(Target) || !FSigner.Verify(Target, Parameters.Value("sig")))
    Target.clear();
  TSessionList* Sessions = Request.SessionList();
  std::string SessionID;
  if (Parameters.Value("action") == "login")
  {
    if (!FLogin.Check(Parameters.Value("username"), Parameters.Value("password"), Request.PeerAddress()))
    {
      Request.SendError("Credentials are invalid", 403);
      return;
    }
    if (Sessions)
      SessionID = Sessions->CreateSession(Parameters.Value("username"), Realm, Request.PeerAddress());
    // Without a session list the ID stays empty too and ends here, so below this point Sessions is
    // not null.
    if (SessionID.empty())
    {
      Request.SendError("No session could be opened", 503);
      return;
    }
    Sessions->ExtendSession(SessionID, SessionLifetime, Request.PeerAddress());
    // Comes after the session was opened: a login that failed on the way leaves the source held.
    if (FHold)
      FHold->Release(Request.PeerAddress());
    Log(lsInformational, "User logged in");
  }
  else
    SessionID = Request.GetSessionID(false, true);

  // Without a session the login page is shown, with the verified target encoded and signed anew so
  // that the posted form passes the check above. With a session the browser goes to the target, or
  // gets a plain text if there is none. A login just made and a session from earlier take the same
  // path here.
  if (SessionID.empty())
    Request.SendHTMLPage(LoginPage(Base64URLEncode(Target), Target.empty() ? "" : FSigner.Sign(Target)));
  else if (!Target.empty())
    Request.Redirect(EncodeLocation(Target), false);
  else
    Request.SendError("You may now access the Internet", 200);
}

THTTPServerModuleRedirect::THTTPServerModuleRedirect(const TPortalTargetSigner& Signer,
                                                     std::string PortalHost)
    : THTTPServerModule("redirect"), FSigner(Signer), FPortalHost(std::move(PortalHost))
{
}

void THTTPServerModuleRedirect::HandleRequest(THTTPConnection& Request)
{
  const std::string& Host = Request.Request().Get(rfHost);
  // Put together before it is checked, so that IsPortalTarget judges the complete address that
  // will be signed.
  std::string Target = "http://" + Host + EncodeLocation(Request.Path());
  if (!IsHostField(Host) || !IsPortalTarget(Target))
    Target.clear();
  // The host in Location comes from FPortalHost alone; the requested one travels only inside the
  // encoded "uri". A rejected target still leads to the portal, with an empty "uri" and no "sig",
  // so the guest can log in but is not sent on.
  std::string Location = "http://" + FPortalHost + "/exec?module=cportal&uri=" + Base64URLEncode(Target) +
                         "&port=" + std::to_string(Request.LocalPort());
  if (!Target.empty())
    Location += "&sig=" + FSigner.Sign(Target);
  Request.Redirect(Location, false);
}

} // namespace corvalin
