/*
 * Checks how the registry finds tools and widgets by name and which users may run them on which
 * object. Run sends a request to RunTool: false stands for a 404, while true comes with a page
 * that may also be an error reply. Echo tools take the place of ping, backup and restore, so the
 * page shows that a request got through and for whom. The gmap and dummy tools and the widgets run
 * as the registry has them, and what they push is read from the bus of the shared fixture.
 */
#include "webui/ajaxtoolregistry.h"

#include "tests/support/fakecommandrunner.h"
#include "tests/webui/widgetfixture.h"
#include "webui/ajaxconfigtool.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvalin
{
namespace
{

// Stands in for a tool that is not built here: says who ran it on what.
class TEchoTool : public TAJAXConfigTool
{
public:
  using TAJAXConfigTool::TAJAXConfigTool;
  std::string HandleRequest() override { return "ran " + SourceObjectPath() + " for " + UserName(); }
};

// The factory keeps nothing between calls: each request gets a tool of its own, built from the
// arguments passed in.
TAjaxWidgetFactory EchoFactory()
{
  return [](const TAjaxWidgetEnvironment& Environment, THTTPConnection& Request, const std::string& User)
  { return std::make_unique<TEchoTool>(Environment, Request, User); };
}

class AjaxToolRegistry : public ::testing::Test
{
protected:
  AjaxToolRegistry()
  {
    // LAN offers three tools and WAN none, so the same request can be tried on an object that has
    // the tool and on one that does not.
    F.Configuration.Add("LAN").AJAXTools().AddTool("ping", "Ping", "", true, false);
    F.Configuration.Objects["LAN"]->AJAXTools().AddTool("backup", "Backup", "", true, false);
    F.Configuration.Objects["LAN"]->AJAXTools().AddTool("restore", "Restore", "", true, false);
    F.Configuration.Add("WAN");
    for (const char* User : {"alice", "bob"})
    {
      F.Configuration.Readers.insert(std::string(User) + ":LAN");
      F.Configuration.Readers.insert(std::string(User) + ":WAN");
    }
    // The empty path after the colon is the root. So alice may write the whole configuration, bob
    // may only read it, and carol, who is not entered anywhere, has no rights.
    F.Configuration.Writers.insert("alice:");
    F.Configuration.Readers.insert("bob:");
    Registry.SetFactory("ping", EchoFactory());
    Registry.SetFactory("backup", EchoFactory());
    Registry.SetFactory("restore", EchoFactory());
  }

  // False for 404; else the page.
  bool Run(const std::string& Name, const std::string& Query, const std::string& User, std::string& Page)
  {
    test::TWidgetRequest Request("sessionid=S1&" + Query);
    return Registry.RunTool(Name, User, Request.Connection, Page);
  }

  test::TWidgetFixture F;
  // Built from F.Environment, so it has to be declared after F.
  TAjaxToolRegistry Registry{F.Environment};
};

TEST_F(AjaxToolRegistry, KnowsTheToolNamesInOrder)
{
  const std::vector<std::string> Names = Registry.ToolNames();
  // The count and three places in the list pin down its order; a tool added or removed must be
  // followed here.
  ASSERT_EQ(Names.size(), 21u);
  EXPECT_EQ(Names.front(), "collectionexport");
  EXPECT_EQ(Names[11], "gmap");
  EXPECT_EQ(Names.back(), "trafficstats");
  // A factory is accepted only for a name in the list, and upper and lower case count as
  // different.
  EXPECT_FALSE(Registry.SetFactory("Ping", EchoFactory()));
}

TEST_F(AjaxToolRegistry, ChecksNameObjectAndRights)
{
  struct TCase
  {
    const char* Name;
    std::string Tool;
    std::string Query;
    std::string User;
    // Empty: 404.
    std::string Page;
  };
  const std::string Illegal = AjaxErrorReply("Illegal source object");
  const std::string Refused = AjaxErrorReply("No permission to access this object");
  // A wrong tool name, or a tool the object does not offer, ends in a 404. A missing object, a
  // missing right or a wrong instance gives an error reply instead. For backup and restore,
  // reading LAN is not enough: bob reads both LAN and the root and is still refused. WAN offers no
  // tools, yet gmap answers for it.
  const std::vector<TCase> Cases = {
      {"offered", "ping", "sourceobject=LAN", "alice", "ran LAN for alice"},
      {"other case", "Ping", "sourceobject=LAN", "alice", ""},
      {"unknown", "pong", "sourceobject=LAN", "alice", ""},
      {"not built yet", "capture", "sourceobject=LAN", "alice", ""},
      {"not offered by the object", "ping", "sourceobject=WAN", "alice", ""},
      {"object names nothing", "ping", "sourceobject=NOWHERE", "alice", Illegal},
      {"no object", "ping", "", "alice", Illegal},
      // Reading the root is not enough: the whole backup holds every object.
      {"backup by a reader", "backup", "sourceobject=LAN", "bob", Refused},
      {"backup writes the root", "backup", "sourceobject=LAN", "alice", "ran LAN for alice"},
      {"restore writes the root", "restore", "sourceobject=LAN", "alice", "ran LAN for alice"},
      {"restore by a reader", "restore", "sourceobject=LAN", "bob", Refused},
      {"backup without root rights", "backup", "sourceobject=LAN", "carol", Refused},
      {"gmap without a right", "gmap", "sourceobject=LAN", "carol", Refused},
      {"gmap on nothing", "gmap", "sourceobject=NOWHERE", "alice", Illegal},
      {"gmap", "gmap", "sourceobject=WAN", "alice", AjaxErrorReply("Geotracking not supported")},
      {"instance of another session", "ping", "sourceobject=LAN&instanceid=TMP5", "alice",
       AjaxErrorReply("Invalid instance id")},
  };
  for (const TCase& Case : Cases)
  {
    SCOPED_TRACE(Case.Name);
    std::string Page;
    // An empty expected page stands for the 404, so this one line checks both outcomes; the text
    // is compared only when there is a page.
    EXPECT_EQ(Run(Case.Tool, Case.Query, Case.User, Page), !Case.Page.empty());
    if (!Case.Page.empty())
    {
      EXPECT_EQ(Page, Case.Page);
    }
  }
}

TEST_F(AjaxToolRegistry, GMapAliasesItsInstanceToTheGPSName)
{
  std::string Page;
  ASSERT_TRUE(Run("gmap", "sourceobject=WAN", "alice", Page));
  // Posted to the name "gps" and not to an instance, it must still reach session S1. The link is
  // made although the tool replied that this object has no geotracking.
  F.Bus.PostMessage("gps", "\"o\": \"here\"");
  const std::vector<std::string> Items = F.PollAll("S1");
  ASSERT_EQ(Items.size(), 1u);
  EXPECT_NE(Items[0].find("\"o\": \"here\""), std::string::npos);
}

TEST_F(AjaxToolRegistry, DummyToolRunsWithoutObjectAndPushesWhenGivenAHost)
{
  std::string First;
  ASSERT_TRUE(Run("dummy", "", "alice", First));
  EXPECT_TRUE(First.starts_with("{ \"success\": true, \"vtoolfinished\": false, \"vtoolinstanceid\": \"TMP"));
  EXPECT_NE(First.find("\"vtoolname\": \"dummy\", \"vtoolvisiblename\": \"Dummy Tool\""), std::string::npos);
  // Without a host there is neither an output field nor a worker, only the form.
  EXPECT_EQ(First.find("'output'"), std::string::npos);
  EXPECT_EQ(F.Threads.Running(), 0);
  // Cuts the instance name out of the reply, from "TMP" up to the next quote, as the browser would
  // take it from the field.
  const std::string Instance =
      First.substr(First.find("TMP"), First.find('"', First.find("TMP")) - First.find("TMP"));

  // The form's submit names the run again: same instance, output follows.
  std::string Second;
  // The host h%27x is decoded to h'x and has to appear with the quote escaped, or it would end the
  // string in the page early.
  ASSERT_TRUE(Run("dummy", "instanceid=" + Instance + "&host=h%27x", "alice", Second));
  EXPECT_NE(Second.find("\"vtoolinstanceid\": \"" + Instance + "\""), std::string::npos);
  EXPECT_NE(Second.find("value: 'Hier kommt die Ausgabe hin h\\'x'"), std::string::npos) << Second;
  EXPECT_TRUE(Second.ends_with("]\r\n}\r\n]\r\n}\r\n"));
  ASSERT_TRUE(test::AllWorkersEnded(F.Threads));
  const std::vector<std::string> Items = F.PollAll("S1");
  // Read after the worker has ended, so the number is exact. The first item shows that the
  // messages arrive in the order they were pushed.
  ASSERT_EQ(Items.size(), 112u);
  EXPECT_EQ(Items.front(), "{ \"instance\": \"" + Instance + "\", \"ol\": \"wurst 0\"}");
}

TEST_F(AjaxToolRegistry, DummyWidgetAndUnknownWidgets)
{
  test::TWidgetRequest Request("sessionid=S1");
  std::string Page;
  EXPECT_TRUE(Registry.RunWidget("dummy", "alice", Request.Connection, Page));
  EXPECT_TRUE(Page.starts_with("{ \"success\": true, \"vwidgetinstanceid\": \"TMP")) << Page;
  EXPECT_NE(Page.find("\"vwidgetname\": \"dummy\", \"vwidgetvisiblename\": \"Dummy Widget\""),
            std::string::npos);
  // Widgets have names of their own: "ping" is a tool and no widget, and "Dummy" differs in case.
  for (const char* Name : {"Dummy", "ping", ""})
    EXPECT_FALSE(Registry.RunWidget(Name, "alice", Request.Connection, Page)) << Name;
}

// The shell widget runs its own program: whatever the request carries, the
// runner is asked for that program alone, and only for a user who may change
// the whole configuration.
TEST_F(AjaxToolRegistry, ShellWidgetRunsItsFixedProgramForWritersOnly)
{
  test::TFakeCommandRunner Runner;
  std::string Page;
  // Even with start=1 bob gets the refusal as a page; the wrong spelling of the name below gives
  // false instead.
  test::TWidgetRequest Refused("sessionid=S1&start=1");
  ASSERT_TRUE(Registry.RunWidget("shelldemo", "bob", Refused.Connection, Page));
  EXPECT_EQ(Page, AjaxErrorReply("No permission to access this object"));
  EXPECT_FALSE(Registry.RunWidget("ShellDemo", "alice", Refused.Connection, Page));

  // Without start=1 alice gets the form alone, and its instance is needed for the second request.
  test::TWidgetRequest Form("sessionid=S1");
  ASSERT_TRUE(Registry.RunWidget("shelldemo", "alice", Form.Connection, Page));
  EXPECT_NE(Page.find("\"vwidgetname\": \"shelldemo\""), std::string::npos) << Page;
  EXPECT_EQ(F.Threads.Running(), 0) << "the form alone starts nothing";
  const size_t At = Page.find("TMP");
  const std::string Instance = Page.substr(At, Page.find('"', At) - At);

  // Besides start=1 the request carries a command, a program and arguments of its own (decoded:
  // "rm -rf /", "sh", "-c id"). None of them may show up in what the runner was asked for.
  test::TWidgetRequest Start("sessionid=S1&instanceid=" + Instance +
                             "&start=1&command=rm%20-rf%20%2F&program=sh&args=-c%20id");
  ASSERT_TRUE(Registry.RunWidget("shelldemo", "alice", Start.Connection, Page));
  EXPECT_NE(Page.find("\"vwidgetinstanceid\": \"" + Instance + "\""), std::string::npos) << Page;
  ASSERT_TRUE(test::AllWorkersEnded(F.Threads));
  const std::vector<std::vector<std::string>> Started = Runner.TerminalCommands();
  // One start for the three requests to this widget under its right name: neither the refusal nor
  // the form caused one.
  ASSERT_EQ(Started.size(), 1u);
  EXPECT_EQ(Started[0], (std::vector<std::string>{"seq", "1", "1000"}));
  // This runner starts nothing: the run ends with its reason, closed.
  const std::vector<std::string> Items = F.PollAll("S1");
  ASSERT_FALSE(Items.empty());
  EXPECT_NE(Items.front().find("Unable to start seq."), std::string::npos) << Items.front();
}

TEST_F(AjaxToolRegistry, RefusedWorkerGivesAnErrorReply)
{
  // A session that already runs its share of workers.
  for (int32_t I = 0; I < TAjaxWidgetThreads::MaxPerSession; ++I)
  {
    ASSERT_TRUE(F.Bus.AttachInstance("S1", "TMPX" + std::to_string(I)));
    // Fills the session up to MaxPerSession. These workers have to be still running when the tool
    // is requested, as it is the running ones that count.
    ASSERT_TRUE(
        F.Threads.Start("S1", std::make_unique<TAJAXWidgetThread>(F.Bus, "TMPX" + std::to_string(I))));
  }
  std::string Page;
  // The request uses session S1 as well, so the worker of the dummy tool would be one too many.
  // The refusal comes as a page the user can read, not as a 404.
  ASSERT_TRUE(Run("dummy", "host=h", "alice", Page));
  EXPECT_EQ(Page, AjaxErrorReply("Too many tools running"));
  // Ends the workers that were started only to fill the session.
  F.Threads.StopAll();
}

} // namespace
} // namespace corvalin
