// The tool "trafficstats" in both web front ends, run through the web UI's
// registries as the modules run it: the accounting object's graphs, the
// right to read it, and any other object refused.
#include "monitoring/trafficaccountingtools.h"
#include "monitoring/trafficstatspage.h"
#include "monitoring/vpntrafficaccounting.h"
#include "tests/webui/widgetfixture.h"
#include "tunnels/targettraffictotals.h"
#include "webui/ajaxtoolregistry.h"
#include "webui/htmltoolregistry.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace corvalin
{
namespace
{

// The angle brackets show whether names are escaped on their way into the page: target 10 must
// come out as Tunnel &lt;10&gt;.
std::string TargetName(int32_t Target)
{
  return Target == 1 ? "LAN" : "Tunnel <" + std::to_string(Target) + ">";
}

// Sets up one accounting object with one sampled pair, a second object that merely offers the same
// tool, and both registries. The order of the members matters: Accounting refers to Totals, and
// the registries take their environments from members above them. The constructor's body runs
// after all of them exist, so it can hand out their addresses.
class TrafficAccountingTools : public ::testing::Test
{
protected:
  TrafficAccountingTools()
  {
    F.Configuration.Borrowed = {{"TRAFFICACCOUNTING", &Accounting}};
    // Offers a tool of the same name without being an accounting object, so a refusal for it has
    // to come from the tool itself and not from a failed lookup.
    auto& Other = F.Configuration.Add("OTHER");
    Other.HTMLTools().AddTool("trafficstats", "Traffic", "", false, false);
    Other.AJAXTools().AddTool("trafficstats", "Traffic", "", false, false);
    // A right to read is a "user:path" entry. Only alice gets any, which leaves every other user,
    // such as mallory, without access.
    for (const char* Path : {"TRAFFICACCOUNTING", "OTHER"})
      F.Configuration.Readers.insert(std::string("alice:") + Path);
    HTML.SetFactory("trafficstats", [](const THTMLToolEnvironment& Environment, THTTPConnection& Request,
                                       const std::string& User)
                    { return std::make_unique<TConfigTrafficAccountingTool>(Environment, Request, User); });
    Ajax.SetFactory(
        "trafficstats",
        [](const TAjaxWidgetEnvironment& Environment, THTTPConnection& Request, const std::string& User)
        { return std::make_unique<TAjaxConfigTrafficAccountingTool>(Environment, Request, User); });
    // Without a counted pair the pages would have no graph to look for.
    Accounting.CountTraffic(1, 10, 1540, 1500, 1);
    Accounting.MinuteTick(0, 0);
  }

  // What the browser gets: the returned page, else what the tool wrote.
  std::string RunHTML(const std::string& Object, const std::string& User = "alice")
  {
    test::TWidgetRequest Request("sessionid=S1&sourceobject=" + Object);
    std::string Page;
    // A refusal is also an answer: RunTool returns true for it, and the text in the page tells the
    // cases apart.
    EXPECT_TRUE(HTML.RunTool("trafficstats", User, Request.Connection, Page)) << Object;
    return Page.empty() ? Request.Stream.Output() : Page;
  }
  std::string RunAjax(const std::string& Object, const std::string& User = "alice")
  {
    test::TWidgetRequest Request("sessionid=S1&sourceobject=" + Object);
    std::string Page;
    EXPECT_TRUE(Ajax.RunTool("trafficstats", User, Request.Connection, Page)) << Object;
    return Page.empty() ? Request.Stream.Output() : Page;
  }

  test::TWidgetFixture F;
  TTargetTrafficTotals Totals;
  TVPNTrafficAccounting Accounting{Totals, TargetName, 1000};
  // The registry keeps a copy: complete before it is made.
  THTMLToolEnvironment HTMLEnvironment = [this]
  {
    THTMLToolEnvironment Environment;
    Environment.Configurator = &F.Configuration;
    return Environment;
  }();
  THTMLToolRegistry HTML{HTMLEnvironment};
  TAjaxToolRegistry Ajax{F.Environment};
};

TEST_F(TrafficAccountingTools, TheHTMLWindowShowsEveryPairsGraphAfterItsForm)
{
  const std::string Page = RunHTML("TRAFFICACCOUNTING");
  const size_t Intro = Page.find(TrafficStatisticsIntroHTML());
  const size_t Form = Page.find("<input type=\"hidden\" name=\"tool\" value=\"trafficstats\">");
  const size_t Graph = Page.find("<h2>LAN &gt; Tunnel &lt;10&gt;</h2>");
  // These must stop the test. npos is the largest size_t, so a missing form or graph would
  // otherwise pass a "less than" check below.
  ASSERT_NE(Intro, std::string::npos) << Page;
  ASSERT_NE(Form, std::string::npos) << Page;
  ASSERT_NE(Graph, std::string::npos) << Page;
  EXPECT_LT(Intro, Form);
  EXPECT_LT(Form, Graph);
  EXPECT_NE(Page.find("href=\"/admin/trafficbars.css\""), std::string::npos);
  EXPECT_NE(Page.find("value=\"Refresh\""), std::string::npos);
}

TEST_F(TrafficAccountingTools, TheAjaxToolAnswersTheGraphsInItsPanels)
{
  const std::string Reply = RunAjax("TRAFFICACCOUNTING");
  // Position 0 means the reply starts with this text. It breaks off before the instance id, whose
  // value the test doesn't fix.
  EXPECT_EQ(Reply.find("{ \"success\": true, \"vtoolinstanceid\": \""), 0u) << Reply;
  EXPECT_NE(Reply.find("\"vtoolname\": \"trafficstats\""), std::string::npos);
  EXPECT_NE(Reply.find("\"vtoolpath\": \"TRAFFICACCOUNTING\""), std::string::npos);
  EXPECT_NE(Reply.find("title: 'LAN &gt; Tunnel &lt;10&gt;',\r\n"), std::string::npos);
}

TEST_F(TrafficAccountingTools, OtherObjectsAndReadersWithoutTheRightAreRefused)
{
  // Alice may read OTHER, so what is refused here is the kind of object, not the user.
  EXPECT_NE(RunAjax("OTHER").find("Not in Traffic Accounting object"), std::string::npos);
  // The HTML window of another object is the frame without graphs.
  const std::string Other = RunHTML("OTHER");
  EXPECT_EQ(Other.find("Traffic statistics"), std::string::npos) << Other;
  // Both front ends must give the same refusal for a user without the right, and the reply must
  // not carry the names of any pair along with it.
  for (const std::string& Reply :
       {RunHTML("TRAFFICACCOUNTING", "mallory"), RunAjax("TRAFFICACCOUNTING", "mallory")})
  {
    EXPECT_NE(Reply.find("No permission to access this object"), std::string::npos) << Reply;
    EXPECT_EQ(Reply.find("LAN &gt; Tunnel"), std::string::npos) << Reply;
  }
}

} // namespace
} // namespace corvalin
