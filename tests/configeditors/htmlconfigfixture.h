// The HTML configurator over the rights fixture's tree (alice may change
// EXAMPLE, bob may read it, carol may do neither, root may do all; each
// password is the name + "-pw"), with a session list and
// the failure delay on one manual clock and a seeded draw.
#pragma once

#include "configeditors/htmlconfigurator.h"
#include "httpserver/httpparameters.h"
#include "httpserver/sessionlist.h"
#include "tests/config/rightsfixture.h"
#include "tests/configeditors/ajaxconfigfixture.h"
#include "tests/support/manualclock.h"
#include "tests/support/seededrandom.h"

#include <string>
#include <utility>
#include <vector>

namespace corvalin::test
{

class THTMLConfigFixture
{
public:
  using TPairs = std::vector<std::pair<std::string, std::string>>;

  THTMLConfigFixture() : Web(*Rights.Config, *Rights.Master->FAdmin, "Footer line")
  {
    Web.SetClock(Clock);
    Web.Throttle().SetClock(Clock);
    Web.SetRandom(Random);
    Rights.Config->SetValue("ADMINRIGHTS.USERS.ROOT.PASSWORD", "root-pw");
  }

  // One request; "sessionid" among Pairs is the session the module took.
  TWebConfigReply Ask(const TPairs& Pairs, const char* From = "10.0.0.1")
  {
    THTTPParameterList Parameters;
    for (const auto& [Name, Value] : Pairs)
      Parameters.Add(Name, Value);
    std::vector<std::string> Messages;
    TWebConfigRequest Request{Parameters, Parameters.Value("sessionid"), &Sessions, AjaxClient(From)};
    FilterParameters(Parameters, 8192, MarkupFilter, Messages, &Request.Refused);
    return Web.HandleRequest(Request);
  }
  // The session of a login with the fixture's password.
  std::string Login(const std::string& User)
  {
    return Ask({{"action", "login"}, {"nick", User}, {"pass", User + "-pw"}}).NewSessionID;
  }
  // A page of the session, with its form token and the extra pairs.
  std::string Page(const std::string& Session, const std::string& Inspect, TPairs Extra = {},
                   bool Token = true)
  {
    TPairs Pairs = {{"module", "config"}, {"sessionid", Session}, {"inspect", Inspect}};
    if (Token)
      Pairs.emplace_back("token", Web.FormToken(Session));
    Pairs.insert(Pairs.end(), Extra.begin(), Extra.end());
    return Ask(Pairs).Text;
  }
  uint32_t Slept()
  {
    uint32_t Total = 0;
    for (uint32_t Ms : Clock.Sleeps)
      Total += Ms;
    Clock.Sleeps.clear();
    return Total;
  }

  // The web server's markup filter, off so that hostile texts reach the
  // configurator's own escaping.
  bool MarkupFilter = false;
  TRightsFixture Rights;
  TManualClock Clock{1000000};
  TSeededRandom Random;
  TSessionList Sessions{Clock};
  TWebConfigurator Web;
};

} // namespace corvalin::test
