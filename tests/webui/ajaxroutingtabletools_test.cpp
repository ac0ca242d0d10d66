/*
 * Checks the text listings of the two route tables as they appear in the tool's page. A test adds
 * routes to Exchange or Daemon and calls Reply, which builds a fresh request and tool; the tool
 * obtains the routes through Snapshots, whose work runs through the function given to Link. Output
 * takes the listing back out of the page and undoes its escapes, and HasLine and Position search
 * that text, not the raw page. Later tests take the answering side away step by step and check the
 * limit on the listing's length.
 */
#include "webui/ajaxroutingtabletools.h"

#include "dynamicrouting/dynamicroutingsettings.h"
#include "dynamicrouting/routingdaemonsettings.h"
#include "dynamicrouting/zebraroutetypes.h"
#include "dynamicrouting/zebrarouting.h"
#include "dynamicrouting/zebratablesnapshots.h"
#include "tests/support/capturelog.h"
#include "tests/webui/widgetfixture.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace corvalin
{
namespace
{

// The two route tables of the dynamic routing, and a control thread double
// that runs posted work at once (or never, when it is stuck).
class RoutingTableTools : public ::testing::Test
{
protected:
  // Makes the three settings objects known under their paths and lets alice read them; the rights
  // are kept as "user:path". The function given to Link runs the work inside the call, so an
  // answer is there before the tool has to wait for it.
  RoutingTableTools()
  {
    F.Configuration.Borrowed = {{"DYNAMICROUTING", &Settings}, {"OSPF", &OSPF}, {"BGP", &BGP}};
    for (const char* Path : {"DYNAMICROUTING", "OSPF", "BGP"})
      F.Configuration.Readers.insert(std::string("alice:") + Path);
    F.Environment.RouteTables = &Snapshots;
    Snapshots.Link(&Exchange, &Daemon,
                   [this](std::function<void()> Work)
                   {
                     if (!Stuck)
                       Work();
                   });
  }
  // Link was given pointers to both tables and a function that uses this object, so they are taken
  // back while the members still exist.
  ~RoutingTableTools() override { Snapshots.Link(nullptr, nullptr, nullptr); }

  // Adds one /24 route whose type and table decide which listing shows it. A failed ASSERT in here
  // ends only this helper, not the calling test, though the test is still marked as failed.
  void Add(TZebraRouting& Table, const char* Network, uint8_t Type, uint32_t Metric = 10)
  {
    TZebraRoute Route{};
    ASSERT_TRUE(StrToAddress(Network, Route.Network));
    Route.PrefixLength = 24;
    Route.Metric = Metric;
    Route.TargetID = -1;
    Route.RouteType = Type;
    Route.Family = 2;
    Route.Distributed = ZebraDistributed;
    ASSERT_TRUE(Table.AddRoute(&Route));
  }

  std::string Reply(const std::string& Tool, const std::string& Path)
  {
    // The request and the tool are made anew on each call, so a second Reply shows the tables as
    // they are then.
    test::TWidgetRequest Request("sessionid=S1&sourceobject=" + Path);
    std::string Page;
    if (Tool == "routingtable")
    {
      TAJAXConfigRoutingTableTool T(F.Environment, Request.Connection, "alice");
      Page = T.HandleRequest();
    }
    else
    {
      // Reached for any tool name other than "routingtable".
      TAJAXConfigFullRoutingTableTool T(F.Environment, Request.Connection, "alice");
      Page = T.HandleRequest();
    }
    return Page;
  }

  test::TWidgetFixture F;
  TDynamicRoutingSettings Settings;
  TOSPFSettings OSPF;
  TBGPSettings BGP;
  TZebraRouting Exchange{"Corvalin"};
  TZebraRouting Daemon{"Zebra"};
  TZebraTableSnapshots Snapshots;
  // When set, posted work is dropped and not kept for later, so the tool gets no answer at all.
  bool Stuck = false;
};

// The output area's text as the browser shows it (empty without one).
std::string Output(const std::string& Page)
{
  const size_t Start = Page.find("value: '");
  if (Start == std::string::npos)
    return {};
  // The field ends at a quote followed by a line end and a brace; a quote inside the text does not
  // match this by itself. The 8 below is the length of "value: '".
  const size_t End = Page.find("'\r\n}", Start);
  std::string Text = Page.substr(Start + 8, End - Start - 8);
  for (const auto& [From, To] : {std::pair<std::string, std::string>{"\\r\\n", "\n"}, {"\\/", "/"}})
    for (size_t At = 0; (At = Text.find(From, At)) != std::string::npos; At += To.size())
      Text.replace(At, From.size(), To);
  return Text;
}

bool HasLine(const std::string& Page, const std::string& Line)
{
  // The line feed put in front lets the first line match as well. The match covers whole lines:
  // "No entries" is not found in "No entries left". The last line counts only when the text ends
  // it with a line feed.
  return ("\n" + Output(Page)).find("\n" + Line + "\n") != std::string::npos;
}

size_t Position(const std::string& Page, const std::string& Text)
{
  // The offsets serve to compare the order of two texts. A missing text gives npos, the largest
  // size_t, so an EXPECT_LT with it on the left fails.
  return Output(Page).find(Text);
}

TEST_F(RoutingTableTools, DynamicRoutingShowsTheExchangedRoutes)
{
  std::string Page = Reply("routingtable", "DYNAMICROUTING");
  EXPECT_NE(Page.find("Dynamic routing table"), std::string::npos) << Page;
  EXPECT_TRUE(HasLine(Page, "No entries")) << Page;

  // Of these three routes only the first fits the view: the second is in the right table with the
  // wrong type, the third is in the other table.
  Add(Exchange, "10.1.0.0", zrCorvalin);
  Add(Exchange, "10.2.0.0", zrOSPF); // not of the appliance's own type
  Add(Daemon, "10.3.0.0", zrOSPF);
  Page = Reply("routingtable", "DYNAMICROUTING");
  EXPECT_TRUE(HasLine(Page, TZebraRouting::RouteHeadingText())) << Page;
  EXPECT_NE(Position(Page, "CORVALIN  10.1.0.0/24"), std::string::npos) << Page;
  EXPECT_EQ(Position(Page, "10.2.0.0/24"), std::string::npos) << Page;
  EXPECT_EQ(Position(Page, "10.3.0.0/24"), std::string::npos) << Page;
  EXPECT_FALSE(HasLine(Page, "No entries"));
}

TEST_F(RoutingTableTools, ProtocolViewShowsItsBlocksOnlyWhenFilled)
{
  std::string Page = Reply("routingtable", "OSPF");
  EXPECT_NE(Page.find("Routing table OSPF"), std::string::npos) << Page;
  // With empty tables the block headings are left out too, not just the routes below them.
  EXPECT_EQ(Position(Page, "Routes from other"), std::string::npos) << Page;
  EXPECT_EQ(Position(Page, "Routes we distributed"), std::string::npos) << Page;

  Add(Daemon, "10.3.0.0", zrOSPF);
  Add(Daemon, "10.4.0.0", zrBGP);
  Add(Exchange, "10.1.0.0", zrCorvalin);
  Page = Reply("routingtable", "OSPF");
  // The two headings and the two routes must come in the order heading, OSPF route, heading, own
  // route. That ties each route to its block, which finding the texts alone would not.
  const size_t From = Position(Page, "Routes from other OSPF services and added to our routing table: ");
  const size_t To = Position(Page, "Routes we distributed to other OSPF services:");
  ASSERT_NE(From, std::string::npos) << Page;
  ASSERT_NE(To, std::string::npos) << Page;
  EXPECT_LT(From, Position(Page, "OSPF      10.3.0.0/24"));
  EXPECT_LT(Position(Page, "OSPF      10.3.0.0/24"), To);
  EXPECT_LT(To, Position(Page, "CORVALIN  10.1.0.0/24"));
  EXPECT_EQ(Position(Page, "10.4.0.0/24"), std::string::npos) << "a BGP route is not OSPF's";

  // The same tables seen from BGP: the route that was absent from the OSPF view is the one listed
  // here.
  Page = Reply("routingtable", "BGP");
  EXPECT_NE(Position(Page, "Routes from other BGP services"), std::string::npos) << Page;
  EXPECT_NE(Position(Page, "BGP       10.4.0.0/24"), std::string::npos) << Page;
}

TEST_F(RoutingTableTools, FullTableListsBothTables)
{
  std::string Page = Reply("fullroutingtable", "DYNAMICROUTING");
  EXPECT_NE(Page.find("Full routing table"), std::string::npos) << Page;
  EXPECT_TRUE(HasLine(Page, "No entries")) << Page;
  Add(Exchange, "10.1.0.0", zrCorvalin);
  Add(Daemon, "10.3.0.0", zrOSPF);
  Page = Reply("fullroutingtable", "DYNAMICROUTING");
  // The heading comes first, then the routes of Exchange, then those of Daemon; unlike the view
  // above, the type does not keep a route out.
  EXPECT_LT(Position(Page, TZebraRouting::RouteHeadingText()), Position(Page, "CORVALIN  10.1.0.0/24"));
  EXPECT_LT(Position(Page, "CORVALIN  10.1.0.0/24"), Position(Page, "OSPF      10.3.0.0/24"));
  EXPECT_FALSE(HasLine(Page, "No entries"));
  // Only the dynamic routing settings show it.
  Page = Reply("fullroutingtable", "OSPF");
  EXPECT_EQ(Page.find("Full routing table"), std::string::npos) << Page;
}

TEST_F(RoutingTableTools, WithoutAnAnswerTheToolSaysSo)
{
  Add(Exchange, "10.1.0.0", zrCorvalin);
  {
    SCOPED_TRACE("the control thread does not run the work: no answer within the bound");
    test::TCaptureLog Log;
    Stuck = true;
    const std::string Page = Reply("fullroutingtable", "DYNAMICROUTING");
    EXPECT_NE(Position(Page, "not available"), std::string::npos) << Page;
    // The route is in the table, so its absence shows that the page holds no listing when the
    // answer is missing.
    EXPECT_EQ(Position(Page, "10.1.0.0"), std::string::npos);
    EXPECT_TRUE(Log.Contains("Error occured while displaying the full routing table: no answer from the "
                             "dynamic routing within 2000 ms"));
  }
  {
    SCOPED_TRACE("no zebra server: no wait and no log line");
    test::TCaptureLog Log;
    // Stuck is still set from the block above but has no effect, as there is no function left to
    // post to. The user reads the same words as before; only the log differs.
    Snapshots.Link(nullptr, nullptr, nullptr);
    const std::string Page = Reply("routingtable", "DYNAMICROUTING");
    EXPECT_NE(Position(Page, "not available"), std::string::npos) << Page;
    EXPECT_FALSE(Log.Contains("Error occured"));
  }
  {
    SCOPED_TRACE("no dynamic routing service: an empty form");
    F.Environment.RouteTables = nullptr;
    const std::string Page = Reply("routingtable", "DYNAMICROUTING");
    EXPECT_EQ(Page.find("Dynamic routing table"), std::string::npos) << Page;
    // The reply still names the tool, so the browser gets a valid form and not an error.
    EXPECT_NE(Page.find("\"vtoolname\": \"routingtable\""), std::string::npos) << Page;
  }
}

TEST_F(RoutingTableTools, ListingsAreBounded)
{
  for (size_t I = 0; I < TZebraTableSnapshots::MaxLines + 3; ++I)
  {
    const std::string Network = "10." + std::to_string(I / 256) + "." + std::to_string(I % 256) + ".0";
    Add(Exchange, Network.c_str(), zrCorvalin);
  }
  TZebraTableListing Listing;
  // Asks the snapshots directly, without a tool, for all of Exchange and nothing of Daemon. The
  // listing stops at MaxLines and counts the three routes beyond it.
  ASSERT_TRUE(Snapshots.Take(ZebraListAll, ZebraListNone, Listing));
  EXPECT_EQ(Listing.Exchange.size(), TZebraTableSnapshots::MaxLines);
  EXPECT_EQ(Listing.ExchangeLeftOut, 3);
  EXPECT_TRUE(Listing.Daemon.empty());
  const std::string Page = Reply("routingtable", "DYNAMICROUTING");
  // The page must pass the same count on to the user. A failure prints just the last 300
  // characters, as the whole listing is long.
  EXPECT_TRUE(HasLine(Page, "(3 more routes not shown)")) << Page.substr(Page.size() - 300);
}

} // namespace
} // namespace corvalin
