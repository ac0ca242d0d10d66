/*
 * Connects the web server to the HTML configurator. FindEndpoint decides whether this module takes
 * "/" and the login path, looking at the web root on each such call, so a file put there later
 * takes over without a restart. HandleRequest does not look again: it answers those two paths
 * itself and passes other requests to the configurator, whose reply becomes a cookie and then a
 * page or a redirect.
 */
#include "configeditors/htmlconfigmodule.h"

#include "configeditors/htmlconfigurator.h"
#include "foundation/urlencoding.h"
#include "httpserver/charsets.h"
#include "httpserver/httpconnection.h"
#include "httpserver/httpparameters.h"

#include <sys/stat.h>

namespace corvalin
{

namespace
{
constexpr std::string_view StartPath = "/";
constexpr std::string_view ScriptsFile = "app-main.js";
constexpr std::string_view LoginFile = "admin/index.html";
} // namespace

// The hidden fields lead the post back to this module through "/exec" with the action "login". The
// form needs no script.
std::string BuildHTMLLoginForm()
{
  return "<!DOCTYPE html>\r\n<html>\r\n<head>\r\n<meta charset=\"utf-8\">\r\n<title>Corvalin - Helmboard - "
         "Login</title>\r\n<link rel=\"stylesheet\" type=\"text/css\" "
         "href=\"/admin/format.css\">\r\n</head>\r\n"
         "<body>\r\n<h1>Corvalin Helmboard</h1>\r\n"
         "<form method=\"post\" action=\"/exec\">\r\n"
         "<input type=\"hidden\" name=\"module\" value=\"config\">\r\n"
         "<input type=\"hidden\" name=\"action\" value=\"login\">\r\n"
         "<table class=\"forms\">\r\n"
         "<tr><td><label for=\"nick\">User name:</label></td><td><input type=\"text\" id=\"nick\" "
         "name=\"nick\" "
         "size=\"20\" autocomplete=\"username\"></td></tr>\r\n"
         "<tr><td><label for=\"pass\">Password:</label></td><td><input type=\"password\" id=\"pass\" "
         "name=\"pass\" "
         "size=\"20\" autocomplete=\"current-password\"></td></tr>\r\n"
         "<tr><td colspan=\"2\"><input type=\"submit\" value=\"Log in\"></td></tr>\r\n"
         "</table>\r\n</form>\r\n</body>\r\n</html>\r\n";
}

THTTPServerModuleConfig::THTTPServerModuleConfig(TWebConfigurator& Configurator, std::string WebRoot)
    : THTTPServerModule("config"), FConfigurator(Configurator), FWebRoot(std::move(WebRoot))
{
  // WebRootHas appends names directly, so "/srv/www" would otherwise give "/srv/wwwapp-main.js".
  // An empty root stays empty, since "/" would mean the root of the file system.
  if (!FWebRoot.empty() && !FWebRoot.ends_with('/'))
    FWebRoot += '/';
}

bool THTTPServerModuleConfig::WebRootHas(const char* Name) const
{
  struct stat Status
  {
  };
  // Only a regular file counts; a directory of that name or a failing stat is the same as no file.
  return !FWebRoot.empty() && ::stat((FWebRoot + Name).c_str(), &Status) == 0 && S_ISREG(Status.st_mode);
}

bool THTTPServerModuleConfig::FindEndpoint(std::string_view Path) const
{
  // Handing data() on as a C string works because these constants view whole string literals,
  // which end in a null byte.
  if (Path == StartPath)
    return !WebRootHas(ScriptsFile.data());
  if (Path == "/" + std::string(LoginFile))
    return !WebRootHas(LoginFile.data());
  return THTTPServerModule::FindEndpoint(Path);
}

void THTTPServerModuleConfig::HandleRequest(THTTPConnection& Request)
{
  // Set before the first branch, so that redirects and the login form carry them as well.
  Request.Response().Set(sfReferrerPolicy, "no-referrer");
  Request.Response().Set(sfXFrameOptions, "DENY");
  if (Request.Path() == StartPath)
  {
    Request.Redirect(TWebConfigurator::LoginPagePath, false);
    return;
  }
  // LoginPagePath has to name the same path as "/" + LoginFile, under which FindEndpoint claims
  // it.
  if (Request.Path() == TWebConfigurator::LoginPagePath)
  {
    Request.SendHTML(BuildHTMLLoginForm(), 200, csUTF8);
    return;
  }
  const THTTPParameterList& Parameters = Request.GetParameters();
  const TWebConfigRequest Web{Parameters, Request.GetSessionID(true, false), Request.SessionList(),
                              Request.PeerAddress(), Request.RefusedParameters()};
  const TWebConfigReply Reply = FConfigurator.HandleRequest(Web);
  // Set before the answer is chosen, so a redirect carries the new cookie too.
  if (!Reply.NewSessionID.empty())
    Request.SetSessionCookie(Reply.NewSessionID);
  // After the redirect, a reload fetches the object's page instead of posting the change again.
  // Without a session ID there is no link to build, and the reply's own page is sent.
  if (Parameters.Value("update") == "true" && Reply.MayRedirect && !Reply.SessionID.empty())
  {
    Request.Redirect("/exec?module=config&sessionid=" + URLEncode(Reply.SessionID) +
                         "&inspect=" + URLEncode(Reply.Inspect),
                     false);
    return;
  }
  Request.SendHTML(Reply.Text, 200, csUTF8);
}

} // namespace corvalin
