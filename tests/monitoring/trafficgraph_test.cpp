/*
 * Follows the 24-hour traffic graph from bare minute counts up to the finished tool window.
 * FromMinutes reduces a gross and a net array to bars, a scale and totals, and TrafficGraphHTML
 * writes them out. The page functions do this for each pair that an accounting object holds, so
 * those tests first count traffic and tick a minute. The last test runs the window through the
 * tool registry, where the reader's rights and the kind of object decide what is shown.
 */
#include "monitoring/trafficaccountingtools.h"
#include "monitoring/trafficgraph.h"
#include "monitoring/trafficstatspage.h"
#include "monitoring/vpntrafficaccounting.h"
#include "tests/support/golden.h"
#include "tests/webui/widgetfixture.h"
#include "tunnels/targettraffictotals.h"
#include "tunnels/trafficpairsamples.h"
#include "webui/htmltoolregistry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace corvalin
{
namespace
{

// FromMinutes gets bare pointers without a length, so every array passed to it must have this many
// elements.
constexpr int32_t Minutes = TTrafficPairSamples::Minutes;

// The stored expectation beside this file; CORVALIN_UPDATE_GOLDEN=1 rewrites it.
void ExpectGolden(const std::string& Name, const std::string& Text)
{
  // The folder is found through the path this source was compiled from, so the test needs the
  // source tree in that place when it runs.
  test::ExpectGolden(std::filesystem::path(__FILE__).parent_path() / "golden", Name, Text);
}

// A day with a quiet night, a busy afternoon, some overhead and control traffic.
void FillDay(std::vector<int64_t>& Gross, std::vector<int64_t>& Net)
{
  Gross.assign(Minutes, 0);
  Net.assign(Minutes, 0);
  for (int32_t M = 0; M < Minutes; ++M)
  {
    // A sawtooth from 0 to 960000 that restarts every 97 minutes, out of step with the hours, plus
    // 6000000 in minutes 901 to 1099. Minute 1000 gives 30 * 10000 + 6000000 = 6300000 net. The
    // stored graphs depend on these figures and must be rewritten when they change.
    const int64_t Load = (M % 97) * 10000 + (M > 900 && M < 1100 ? 6000000 : 0);
    Net[M] = Load;
    // Gross adds a twentieth as overhead and 3000 at each full hour. Minute 1000 becomes 6300000 +
    // 315000 = 6615000; minute 0 has 3000 gross with no net at all.
    Gross[M] = Load + Load / 20 + (M % 60 == 0 ? 3000 : 0);
  }
}

TEST(TrafficGraph, ADayOfTrafficDrawsTheStoredGraph)
{
  std::vector<int64_t> Gross, Net;
  FillDay(Gross, Net);
  const TTrafficGraph Graph = TTrafficGraph::FromMinutes(Gross.data(), Net.data());
  ExpectGolden("trafficgraph_day.html", TrafficGraphHTML(Graph));
  // The same graph with a prefix before its class names, as the Ajax front end uses it.
  ExpectGolden("trafficgraph_day_ajax.html", TrafficGraphHTML(Graph, "v-trafficbars-"));
}

TEST(TrafficGraph, ScaleTotalsAndTheBarsAtTheirEdges)
{
  std::vector<int64_t> Gross(Minutes, 0), Net(Minutes, 0);
  // No traffic: scale 1, every bar empty.
  TTrafficGraph Quiet = TTrafficGraph::FromMinutes(Gross.data(), Net.data());
  // The scale is what the bars are measured against, so it must not be 0 even on a day without
  // traffic. One byte a minute is about 0.13 bit/s, which still prints as 0.00 KBit/s.
  EXPECT_EQ(Quiet.Scale, 1);
  const std::string QuietText = TrafficGraphHTML(Quiet);
  EXPECT_NE(
      QuietText.find("<div class=\"barR100\" style=\"left: 0px\"><div class=\"barW100\"></div></div>\r\n"),
      std::string::npos);
  // Every bar must be at 100, not just the first one checked above.
  EXPECT_EQ(QuietText.find("barR99"), std::string::npos);
  EXPECT_NE(QuietText.find("<div class=\"topvalue\">0.00 KBit/s</div>"), std::string::npos);
  EXPECT_NE(QuietText.find("<li>-23</li>\r\n<li>-22</li>"), std::string::npos);
  EXPECT_NE(QuietText.find("<li>-0</li>\r\n</ol>\r\n\r\n\r\n</div>\r\n<br>24h total traffic: 0.00 KB\r\n"),
            std::string::npos);

  // The busiest bar (minutes 10 and 11) fills the scale; net above gross
  // (which no caller produces) still leaves no negative overhead.
  Gross[10] = 600000;
  Gross[11] = 600000;
  Net[10] = 500000;
  Net[11] = 500000;
  Gross[20] = 100;
  Net[20] = 300000;
  const TTrafficGraph Busy = TTrafficGraph::FromMinutes(Gross.data(), Net.data());
  // The scale is in bytes per minute while a bar covers two minutes, so a full bar stands for
  // 1200000 bytes.
  EXPECT_EQ(Busy.Scale, 600000);
  // The totals add the counts as they were given: 2 * 600000 + 100 gross, 2 * 500000 + 300000 net.
  // Raising gross to net happens for the drawn bar only.
  EXPECT_EQ(Busy.Total, 1200100);
  EXPECT_EQ(Busy.NetTotal, 1300000);
  // The numbers in the class names are the part left empty: barR is 100 less the net share, barW
  // 100 less the gross share. So 83 % net gives barR17 and 100 % gross gives barW0. Each bar is
  // one pixel further right, which puts minute 10 at 5px and minute 20 at 10px.
  const std::string BusyText = TrafficGraphHTML(Busy);
  // Net 1000000 of 1200000: 83 %, gross 100 %.
  EXPECT_NE(BusyText.find("<div class=\"barR17\" style=\"left: 5px\"><div class=\"barW0\"></div></div>"),
            std::string::npos);
  // Net 25 %, gross raised to it.
  EXPECT_NE(BusyText.find("<div class=\"barR75\" style=\"left: 10px\"><div class=\"barW75\"></div></div>"),
            std::string::npos);
  // 600000 bytes a minute: 80000 bit/s, the middle half of it.
  EXPECT_NE(BusyText.find("<div class=\"topvalue\">80.00 KBit/s</div>\r\n<div class=\"middlevalue\">40.00 "
                          "KBit/s</div>\r\n<div class=\"bottomvalue\">0 KBit/s</div>"),
            std::string::npos);
}

std::string GraphTargetName(int32_t Target)
{
  return Target == 1 ? "LAN" : "Tunnel <" + std::to_string(Target) + ">";
}

TEST(TrafficStatisticsPage, OneGraphPerPairAndNoDataWithoutPairs)
{
  TTargetTrafficTotals Totals;
  TVPNTrafficAccounting Accounting(Totals, GraphTargetName, 1000);
  const std::string Empty = TrafficStatisticsAjaxReply(Accounting, "TMP1", "Configuration/TrafficAccounting");
  // Without pairs the Ajax reply still has its form, with this text in it, but no panel; the HTML
  // for the pairs is simply empty.
  EXPECT_NE(Empty.find("html: 'No data available.'\r\n}\r\n]\r\n}\r\n]\r\n}\r\n"), std::string::npos);
  EXPECT_EQ(Empty.find("xtype: 'panel'"), std::string::npos);
  EXPECT_EQ(TrafficStatisticsPairsHTML(Accounting), "");

  // The two directions between the same targets are separate pairs, each with its own graph.
  Accounting.CountTraffic(1, 10, 1540, 1500, 1);
  Accounting.CountTraffic(10, 1, 640, 600, 1);
  Accounting.MinuteTick(0, 0);
  const std::string Pairs = TrafficStatisticsPairsHTML(Accounting);
  EXPECT_EQ(Pairs.find("<h2>LAN &gt; Tunnel &lt;10&gt;</h2><div class=\"box\">"), 0u);
  EXPECT_NE(Pairs.find("<h2>Tunnel &lt;10&gt; &gt; LAN</h2>"), std::string::npos);
  const std::string Body = TrafficStatisticsPageBody(Accounting);
  EXPECT_EQ(Body.find("<h1>Traffic statistics</h1>\r\n<p>Detailed traffic statistics"), 0u);
  EXPECT_NE(Body.find("the \"Control\" interface"), std::string::npos);

  const std::string Reply = TrafficStatisticsAjaxReply(Accounting, "TMP1", "Configuration/TrafficAccounting");
  // The reply must start with exactly this text. The slash in the path comes out as \/, the
  // escaped form that JSON allows.
  EXPECT_EQ(Reply.find("{ \"success\": true, \"vtoolinstanceid\": \"TMP1\", \"vtoolname\": \"trafficstats\", "
                       "\"vtoolvisiblename\": \"Realtime 24h traffic statistics\", \"vtoolpath\": "
                       "\"Configuration\\/TrafficAccounting\", \"vtoolsubmitmethod\": \"refresh\", "
                       "\"vtoolmaxwidth\": 810, \"data\": [{\r\nxtype: 'form',\r\n"),
            0u);
  EXPECT_NE(Reply.find("title: 'LAN &gt; Tunnel &lt;10&gt;',\r\n"), std::string::npos);
  EXPECT_NE(Reply.find("v-trafficbars-barR"), std::string::npos);
  // The graph sits inside a quoted string of the reply, so its own quotes carry a backslash. No
  // class may be left without the prefix.
  EXPECT_EQ(Reply.find("class=\\\"barR"), std::string::npos);
  // Two panels: a comma after the first only.
  EXPECT_NE(Reply.find("}\r\n]\r\n},\r\n{\r\nxtype: 'panel'"), std::string::npos);
  EXPECT_NE(Reply.find("}\r\n]\r\n}\r\n]\r\n}\r\n]\r\n}\r\n"), std::string::npos);
}

// The HTML window through the tool registry, as "configtools" runs it.
TEST(TrafficStatisticsWindow, TheGraphsInTheToolFrameForReadersOfTheAccounting)
{
  TTargetTrafficTotals Totals;
  TVPNTrafficAccounting Accounting(Totals, GraphTargetName, 1000);
  Accounting.CountTraffic(1, 10, 1540, 1500, 1);
  Accounting.MinuteTick(0, 0);
  test::TWidgetConfiguration Configuration;
  Configuration.Borrowed = {{"TRAFFIC", &Accounting}};
  // This object offers the tool and alice may read it, so the missing graphs further down are due
  // to its kind alone.
  Configuration.Add("OTHER").HTMLTools().AddTool("trafficstats", "Traffic", "", false, false);
  Configuration.Readers = {"alice:TRAFFIC", "alice:OTHER"};
  THTMLToolEnvironment Environment;
  // Has to be set before the registry is made, because the registry keeps a copy of the
  // environment.
  Environment.Configurator = &Configuration;
  THTMLToolRegistry Registry(Environment);
  RegisterTrafficStatisticsWindow(Registry);
  const auto Window = [&Registry](const std::string& Query, const std::string& User)
  {
    // %22 is an encoded quotation mark. The session id goes back into a hidden field, where it has
    // to appear as &quot; or it would end the attribute.
    test::TWidgetRequest Request("sessionid=S%221&" + Query);
    std::string Page;
    EXPECT_TRUE(Registry.RunTool("trafficstats", User, Request.Connection, Page));
    const std::string All = Request.Stream.Output();
    // A tool either returns its page or writes to the connection itself. In the second case the
    // response headers come first and are cut off at the blank line.
    return Page.empty() ? All.substr(All.find("\r\n\r\n") + 4) : Page;
  };

  const std::string Page = Window("sourceobject=TRAFFIC", "alice");
  // Each piece is searched for on its own, so order is only checked within a piece. The last one
  // fixes that the first graph follows directly after the form.
  const std::string Pieces[] = {
      "<title>Traffic stats</title>\r\n<link rel=\"stylesheet\" type=\"text/css\" "
      "href=\"/admin/format.css\">\r\n"
      "<link rel=\"stylesheet\" type=\"text/css\" href=\"/admin/trafficbars.css\">\r\n</head>",
      "<h1>Traffic statistics</h1>\r\n<p>Detailed traffic statistics",
      "</p>\r\n<h2>Settings</h2>\r\n<form action=\"/exec\" method=get>",
      "<input type=\"hidden\" name=\"tool\" value=\"trafficstats\">",
      "<input type=\"hidden\" name=\"sessionid\" value=\"S&quot;1\">",
      "<br><input type=submit value=\"Refresh\">&nbsp;<input type=button onClick=\"window.close();\" "
      "value=\"Close\"></form>\r\n<h2>LAN &gt; Tunnel &lt;10&gt;</h2><div class=\"box\">",
  };
  for (const std::string& Piece : Pieces)
    EXPECT_NE(Page.find(Piece), std::string::npos) << Piece << "\n" << Page.substr(0, 3000);
  EXPECT_TRUE(Page.ends_with("</div>\r\n\r\n</body>\r\n</html>\r\n") ||
              Page.ends_with("\r\n\r\n</body>\r\n</html>\r\n"))
      << Page.substr(Page.size() - 200);

  // Another object that offers the tool gets the frame alone; a user who
  // may not read the accounting gets the refusal.
  const std::string Other = Window("sourceobject=OTHER", "alice");
  EXPECT_NE(Other.find("<title>Traffic stats</title>"), std::string::npos);
  EXPECT_EQ(Other.find("<h1>"), std::string::npos) << Other;
  // The refusal is the whole answer, without the frame around it.
  EXPECT_EQ(Window("sourceobject=TRAFFIC", "mallory"), "No permission to access this object");

  // Every stylesheet class the graph names exists in the web root.
  std::ifstream Sheet(std::filesystem::path(__FILE__).parent_path() / "../../webspace/admin/trafficbars.css");
  // The extra parentheses keep this from being read as a function declaration. If the file can't
  // be opened the text is empty, and every class below is reported as missing.
  const std::string Css((std::istreambuf_iterator<char>(Sheet)), std::istreambuf_iterator<char>());
  // Of the numbered bar classes only the two ends, 0 and 100, are looked up. The space after a
  // name keeps it from matching the start of a longer one.
  for (const char* Class : {".box ", ".values ", ".topvalue", ".middlevalue", ".bottomvalue", ".axis ",
                            ".barR0 ", ".barR100 ", ".barW0 ", ".barW100 "})
    EXPECT_NE(Css.find(Class), std::string::npos) << Class;
}

} // namespace
} // namespace corvalin
