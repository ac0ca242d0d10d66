// The HTML configurator: the daemon's configuration as plain pages that need
// no scripts in the browser. A login form posts "nick" and "pass"; every page
// after it is a whole document (head with the device's identity, breadcrumb,
// side bar with the session, the object's or property's content) and every
// change is a small form that posts back to the module "config".
//
// Sessions are the web sessions of the request's host in realm "$admin",
// extended to 3600 s by each request. Failed logins and unknown sessions are
// answered after 1000 to 1999 ms; failed logins also count in the login
// throttle the AJAX configurator uses, so the two doors share one back-off.
// A wrong user name and a wrong password get the same page; the log tells
// them apart.
//
// Changes: every parameter whose name holds a dot sets that property, and
// each one is checked on its own (the user's write right on its path and the
// property being writable); the editors' own parameters need the write right
// on the edited value. A request that changes anything must carry the
// session's form token (an HMAC of the session id under a secret drawn at
// start), so a page of another site cannot post changes with the browser's
// cookie. Refused changes are listed on the page and keep the typed value.
//
// Every text of the configuration or the request is escaped where it lands;
// the session id is put into links as the pages are built, never substituted
// into finished text.
//
// Runs on the HTTP connection threads, several at once: the configurator,
// the session list and the throttle lock themselves; nothing here changes
// after construction but the throttle pointer, which is atomic.
#pragma once

#include "configeditors/configliteral.h"
#include "configeditors/loginthrottle.h"
#include "foundation/ipaddress.h"
#include "foundation/monotonicclock.h"
#include "foundation/randomgenerator.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace corvalin
{

class TAdminSettings;
class TConfigurator;
class THTTPParameterList;
class TSessionList;

// One request as the module hands it over.
struct TWebConfigRequest
{
  const THTTPParameterList& Parameters;
  // Taken once from the request (parameter, else cookie).
  std::string SessionID;
  TSessionList* Sessions = nullptr;
  TIPv4orV6Address Client{};
  // Parameters the web server's markup filter took out of the request.
  std::vector<std::string> Refused{};
};

struct TWebConfigReply
{
  std::string Text;
  // Set by a successful login, for the session cookie.
  std::string NewSessionID;
  // The session the page was built for (empty on error pages).
  std::string SessionID;
  // The page's path as the request named it.
  std::string Inspect;
  // False when a change was refused or the page is an error page: the
  // module then shows the page instead of redirecting.
  bool MayRedirect = true;
};

class TWebConfigurator
{
public:
  static constexpr const char* Realm = "$admin";
  static constexpr const char* PasswordPlaceholder = corvalin::PasswordPlaceholder;
  static constexpr const char* LoginPagePath = "/admin/index.html";

  TWebConfigurator(TConfigurator& Configurator, TAdminSettings& Admin, std::string FooterLine);
  TWebConfigurator(const TWebConfigurator&) = delete;
  TWebConfigurator& operator=(const TWebConfigurator&) = delete;

  TWebConfigReply HandleRequest(const TWebConfigRequest& Request);

  // The form token of a session.
  std::string FormToken(const std::string& SessionID) const;

  std::string GetErrorPage(const std::string& Title, const std::string& Message, const std::string& Target);
  std::string GetWarningPage(const std::string& Title, const std::string& Message, const std::string& Target);

  // The failure delay's sleep and draw; the real ones by default.
  void SetClock(const TClockSource& Clock) { FClock = &Clock; }
  void SetRandom(const TRandomSource& Random) { FRandom = &Random; }
  // The throttle shared with the other login doors; the configurator's own
  // until one is given.
  void SetThrottle(TLoginThrottle* Throttle) { FThrottle.store(Throttle ? Throttle : &FOwnThrottle); }
  TLoginThrottle& Throttle() { return *FThrottle.load(); }

  TConfigurator& Configurator() { return FConfigurator; }

private:
  struct TPage;
  friend class THTMLConfigContent;

  void FailureDelay();
  // The login of Nick; on success the new session's id.
  bool Login(TPage& Page, const std::string& Nick, const std::string& Password, std::string& Error);
  // Applies the dotted parameters one by one; the refusals go to the page.
  void ApplyDottedParameters(TPage& Page);
  bool HasChangeParameters(const THTTPParameterList& Parameters) const;

  std::string GetPageHead(const std::string& Caption, bool Identity);
  std::string GetBreadcrumb(const TPage& Page);
  std::string GetSideBar(const TPage& Page, bool IsObject);
  std::string MessagePage(bool Error, const std::string& Title, const std::string& Message,
                          const std::string& Target);

  TConfigurator& FConfigurator;
  TAdminSettings& FAdmin;
  std::string FFooterLine;
  std::string FFramePart1;
  std::string FFramePart2;
  std::string FPageEnd;
  std::string FTokenSecret;
  const TClockSource* FClock = &TClockSource::Real();
  const TRandomSource* FRandom = &TRandomSource::PerThread();
  TLoginThrottle FOwnThrottle;
  std::atomic<TLoginThrottle*> FThrottle{&FOwnThrottle};
};

} // namespace corvalin
