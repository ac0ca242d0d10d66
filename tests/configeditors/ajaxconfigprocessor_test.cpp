/*
 * Sends parameter lists to the configurator's request processor and compares its replies, often
 * byte for byte. The usual path is that Login makes a session id, Ask sends it with an action, and
 * the test then looks at the reply, the captured log or the calls recorded by the fixture's bus.
 * Clock.Advance moves the fixture's time, and Slept returns the milliseconds waited since it was
 * last called, so a test may call it once just to clear what came before. Refused logins and
 * sessions cost at least a second, which is read from Slept.
 */
#include "configeditors/ajaxconfigprocessor.h"

#include "foundation/datetime.h"
#include "tests/configeditors/ajaxconfigfixture.h"
#include "tests/support/capturelog.h"

#include <gtest/gtest.h>

namespace corvalin
{
namespace
{

using test::TAjaxConfigFixture;

// Replies are compared whole, so spacing counts: this one opens without a space after the brace,
// NoView with one.
const std::string InvalidSession = "{\"success\": false, \"data\": [], \"errormsg\": \"Invalid session ID\"}";
const std::string NoView =
    "{ \"success\": false, \"errormsg\": \"You do not have the permissions to view the selected object\"}";

bool Contains(const std::string& Text, const std::string& Part)
{
  return Text.find(Part) != std::string::npos;
}

// The empty action and logout are included to show that the session is judged before the action
// is: with a good session they would give an empty body and a logout.
TEST(AjaxConfigProcessor, RefusesEverySessionThatIsNotAnAdminLoginOfThisClient)
{
  struct TCase
  {
    const char* Name;
    // Makes the id the request carries.
    std::function<std::string(TAjaxConfigFixture&)> Session;
    const char* From;
  };
  const std::vector<TCase> Cases = {
      {"none", [](TAjaxConfigFixture&) { return std::string(); }, "10.0.0.1"},
      {"guessed", [](TAjaxConfigFixture&) { return std::string("0123456789ABCDEF0123"); }, "10.0.0.1"},
      {"expired",
       [](TAjaxConfigFixture& F)
       {
         const std::string ID = F.Login("alice");
         // One second past the 360 seconds a session lasts, so this id was good and has run out.
         F.Clock.Advance(361 * 1000);
         return ID;
       },
       "10.0.0.1"},
      {"other address", [](TAjaxConfigFixture& F) { return F.Login("alice"); }, "10.0.0.2"},
      {"other realm",
       [](TAjaxConfigFixture& F)
       {
         // Valid in all but the realm: the address matches and the lifetime is extended, so expiry
         // cannot be the reason for the refusal.
         const std::string ID = F.Sessions.CreateSession("alice", "lanacl", test::AjaxClient("10.0.0.1"));
         F.Sessions.ExtendSession(ID, 360, test::AjaxClient("10.0.0.1"));
         return ID;
       },
       "10.0.0.1"},
      {"no user",
       [](TAjaxConfigFixture& F)
       { return F.Sessions.CreateSession("", AjaxConfigRealm, test::AjaxClient("10.0.0.1")); },
       "10.0.0.1"},
  };
  for (const TCase& Case : Cases)
  {
    SCOPED_TRACE(Case.Name);
    TAjaxConfigFixture F;
    const std::string ID = Case.Session(F);
    // Discards what was slept while the id was made, so the first reading in the loop covers one
    // request.
    F.Slept();
    for (const char* Action : {"welcome", "", "infoheader", "logout"})
    {
      EXPECT_EQ(F.Ask({{"sessionid", ID}, {"action", Action}}, Case.From).Text, InvalidSession);
      const uint32_t Delay = F.Slept();
      // Each reading covers one refusal, of 1000 to 1999 ms; if Slept did not start again from
      // zero, the second action would already read 2000 or more.
      EXPECT_GE(Delay, 1000u);
      EXPECT_LE(Delay, 1999u);
    }
  }
}

TEST(AjaxConfigProcessor, AcceptedRequestsKeepTheSessionForSixMinutes)
{
  TAjaxConfigFixture F;
  const std::string ID = F.Login("bob");
  ASSERT_FALSE(ID.empty());
  EXPECT_EQ(F.Slept(), 0u); // a good login answers at once
  for (int Round = 0; Round < 3; ++Round)
  {
    // Three rounds of 300 s make 900 s, well past the 360 s a session lasts, so the id survives
    // only because accepted requests extend it.
    F.Clock.Advance(300 * 1000);
    // Neither an action nor a known one: empty body, session extended.
    EXPECT_EQ(F.Ask({{"sessionid", ID}}).Text, "");
    EXPECT_EQ(F.Ask({{"sessionid", ID}, {"action", "nosuchaction"}}).Text, "");
  }
  EXPECT_EQ(F.Ask({{"action", "ignore"}}).Text, "{ \"success\": true, \"errormsg\": \"\"}");
  F.Clock.Advance(361 * 1000);
  EXPECT_EQ(F.Ask({{"sessionid", ID}, {"action", "welcome"}}).Text, InvalidSession);
}

TEST(AjaxConfigProcessor, LoginAndValidateLogin)
{
  test::TCaptureLog Log;
  TAjaxConfigFixture F;
  const TAjaxReply Good = F.Ask({{"action", "login"}, {"username", "ALICE"}, {"password", "alice-pw"}});
  ASSERT_FALSE(Good.NewSessionID.empty());
  EXPECT_TRUE(Contains(Good.Text, "var CorvalinSessionId = '" + Good.NewSessionID + "';"));
  EXPECT_TRUE(Contains(Good.Text, "var LoginAlerts = new Array();</script>"));
  EXPECT_EQ(F.Sessions.GetSessionRealm(Good.NewSessionID, test::AjaxClient("10.0.0.1")), "$admin");
  // The session names the user as configured, whatever case was typed.
  EXPECT_EQ(F.Sessions.GetSessionUserName(Good.NewSessionID, test::AjaxClient("10.0.0.1")), "alice");
  EXPECT_TRUE(Log.Contains("[WEBCONFIG] [ALICE@10.0.0.1] User logged in"));
  EXPECT_EQ(F.Slept(), 0u);

  const TAjaxReply Bad = F.Ask({{"action", "login"}, {"username", "alice"}, {"password", "nope"}});
  EXPECT_EQ(Bad.Text, "");
  EXPECT_EQ(Bad.NewSessionID, "");
  EXPECT_GE(F.Slept(), 1000u);
  EXPECT_TRUE(Log.Contains("[WEBCONFIG] [alice@10.0.0.1] Wrong password entered"));

  EXPECT_EQ(F.Ask({{"action", "validatelogin"}, {"username", "bob"}, {"password", "bob-pw"}}).Text,
            "{ \"success\": true, \"errormsg\": \"\"}");
  EXPECT_EQ(F.Slept(), 0u);
  EXPECT_EQ(F.Ask({{"action", "validatelogin"}, {"username", "bob"}, {"password", "x"}}).Text,
            "{ \"success\": false, \"errormsg\": \"Wrong username or password\"}");
  EXPECT_GE(F.Slept(), 1000u);
  // A login ignores any session id it carries.
  EXPECT_EQ(
      F.Ask({{"action", "login"}, {"sessionid", Good.NewSessionID}, {"username", "bob"}, {"password", "x"}})
          .NewSessionID,
      "");
}

TEST(AjaxConfigProcessor, RepeatedFailuresShutOutTheAddressAndTheUser)
{
  struct TCase
  {
    const char* Name;
    // The user and address of the n-th failure.
    std::function<std::pair<std::string, std::string>(int)> Failure;
    // Refused with the right password in the window, and let in.
    std::pair<std::string, std::string> Refused;
    // Shares one half with Refused, the user in the first case and the address in the second, so
    // the login shows that the other half alone is shut out.
    std::pair<std::string, std::string> Admitted;
  };
  const std::vector<TCase> Cases = {
      {"one address, many users",
       [](int I) { return std::make_pair("user" + std::to_string(I), std::string("10.0.0.9")); },
       {"bob", "10.0.0.9"},
       {"bob", "10.0.0.8"}},
      {"one user, many addresses",
       [](int I) { return std::make_pair(std::string("alice"), "10.0.1." + std::to_string(I)); },
       {"alice", "10.0.0.7"},
       {"bob", "10.0.0.7"}},
  };
  for (const TCase& Case : Cases)
  {
    SCOPED_TRACE(Case.Name);
    test::TCaptureLog Log;
    TAjaxConfigFixture F;
    for (int I = 0; I < 5; ++I)
    {
      const auto [User, From] = Case.Failure(I);
      F.Ask({{"action", "validatelogin"}, {"username", User}, {"password", "guess"}}, From.c_str());
    }
    // The window (2 s) outlasts the last failure's delay.
    EXPECT_EQ(F.Login(Case.Refused.first, Case.Refused.second.c_str()), "");
    EXPECT_NE(F.Login(Case.Admitted.first, Case.Admitted.second.c_str()), "");
    // One window in all: the refused login with the right password must not open another, and the
    // half that failed just once per value must not open its own.
    int Windows = 0;
    for (const std::string& Line : Log.Messages())
      Windows += Contains(Line, "Too many failed logins") ? 1 : 0;
    EXPECT_EQ(Windows, 1);
    F.Clock.Advance(TLoginThrottle::FirstWindowMs);
    EXPECT_NE(F.Login(Case.Refused.first, Case.Refused.second.c_str()), "");
  }
}

TEST(AjaxConfigProcessor, AuditLinesEscapeTheTypedUserName)
{
  test::TCaptureLog Log;
  TAjaxConfigFixture F;
  // Tries to end the log line and start a forged one, then goes on for 200 letters to exceed the
  // length at which names are cut.
  const std::string Forged = "x\r\n[WEBCONFIG] [root@10.0.0.1] User logged in" + std::string(200, 'A');
  F.Ask({{"action", "login"}, {"username", Forged}, {"password", "p"}});
  bool Found = false;
  for (const std::string& Line : Log.Messages())
  {
    EXPECT_EQ(Line.find_first_of("\r\n"), std::string::npos);
    if (Contains(Line, "Wrong password entered"))
    {
      Found = true;
      // CR, LF and both square brackets come out as \x0D, \x0A, \x5B and \x5D, so the typed text
      // cannot pass for the bracketed fields of an audit line.
      EXPECT_TRUE(Contains(Line, "[WEBCONFIG] [x\\x0D\\x0A\\x5BWEBCONFIG\\x5D \\x5Broot@"));
      EXPECT_TRUE(Contains(Line, "AAA...@10.0.0.1] "));
      EXPECT_LT(Line.size(), 200u);
    }
  }
  // Without this the test would pass when no such line was logged at all.
  EXPECT_TRUE(Found);
}

TEST(AjaxConfigProcessor, ObjectActionsCheckTheObjectAndTheRights)
{
  // Carol, who may not view EXAMPLE, gets NoEdit; bob, who may view it but not write it, gets
  // NoChange.
  const std::string NoEdit =
      "{ \"success\": false, \"errormsg\": \"You do not have the permissions to edit one "
      "or more of the selected objects\"}";
  const std::string NoChange =
      "{ \"success\": false, \"errormsg\": \"You do not have the permissions to change "
      "one or more of the selected objects\"}";
  const std::string NoObject = "{ \"success\": false, \"errormsg\": \"This object does not exist\"}";
  struct TCase
  {
    const char* User;
    const char* Action;
    const char* Inspect;
    // The whole reply, or with a leading "~" a part of it.
    std::string Reply;
  };
  // Paths match in either case, as example and EXAMPLE show. A missing object makes description
  // and infoheader fail, but welcome greets carol all the same.
  const std::vector<TCase> Cases = {
      {"bob", "description", "example", "~<h2>"},
      {"carol", "description", "EXAMPLE", NoView},
      {"carol", "status", "EXAMPLE", NoView},
      {"carol", "editors", "EXAMPLE",
       "{ \"success\": false, \"errormsg\": \"You do not have the permissions to view the selected object\" "
       "}"},
      {"carol", "treeitem", "EXAMPLE", NoView},
      {"carol", "enumlist", "EXAMPLE", NoView},
      {"bob", "treeitem", "EXAMPLE", "~id: 'EXAMPLE', text: 'Example', leaf: false"},
      {"bob", "description", "NOSUCHOBJECT", NoObject},
      {"bob", "infoheader", "NOSUCHOBJECT", NoObject},
      {"alice", "multieditors", "EXAMPLE", "~<h1>Multiple objects</h1>"},
      {"bob", "multieditors", "EXAMPLE", NoChange},
      {"carol", "multieditors", "EXAMPLE", NoEdit},
      {"carol", "infoheader", "root", "~Logged in as: carol&nbsp;&nbsp;'"},
      {"carol", "welcome", "NOSUCHOBJECT", "~\"welcomemsg\": \"<h1>Welcome to the "},
  };
  TAjaxConfigFixture F;
  for (const TCase& Case : Cases)
  {
    SCOPED_TRACE(std::string(Case.User) + " " + Case.Action + " " + Case.Inspect);
    const std::string ID = F.Login(Case.User);
    ASSERT_FALSE(ID.empty());
    const std::string Reply =
        F.Ask({{"sessionid", ID}, {"action", Case.Action}, {"inspect", Case.Inspect}}).Text;
    if (!Case.Reply.empty() && Case.Reply[0] == '~')
      EXPECT_TRUE(Contains(Reply, Case.Reply.substr(1))) << Reply;
    else
      EXPECT_EQ(Reply, Case.Reply);
  }
  // A second inspected path the user may only read stops the multi-editor.
  const std::string Alice = F.Login("alice");
  // The two paths are sent as inspect and INSPECT: parameter names match without regard to case,
  // and the second one counts as another path, not as a replacement.
  EXPECT_EQ(
      F.Ask(
           {{"sessionid", Alice}, {"action", "multieditors"}, {"inspect", "EXAMPLE"}, {"INSPECT", "logging"}})
          .Text,
      NoEdit);
}

TEST(AjaxConfigProcessor, LogoutEndsTheSessionAndItsBusEntries)
{
  test::TCaptureLog Log;
  TAjaxConfigFixture F;
  const std::string ID = F.Login("bob");
  EXPECT_EQ(F.Ask({{"sessionid", ID}, {"action", "logout"}}).Text, "{\"success\": true, \"data\": []}");
  EXPECT_TRUE(Log.Contains("[WEBCONFIG] [bob@10.0.0.1] User logged out"));
  EXPECT_EQ(F.Bus.Calls.back(), "close " + ID);
  EXPECT_EQ(F.Ask({{"sessionid", ID}, {"action", "welcome"}}).Text, InvalidSession);
}

TEST(AjaxConfigProcessor, InstanceActionsNameTheUpperCasedInstances)
{
  TAjaxConfigFixture F;
  const std::string ID = F.Login("bob");
  EXPECT_EQ(F.Ask({{"sessionid", ID}, {"action", "createinstance"}}).Text,
            "{ \"success\": true, \"instanceid\": \"TMP1\"}");
  // No instance is named: the reply is success with an empty list, and the bus is not called, as
  // the expected calls at the end have none for it.
  EXPECT_EQ(F.Ask({{"sessionid", ID}, {"action", "attachinstance"}}).Text,
            "{ \"success\": true, \"instanceids\": []}");
  // Both instance and Instance count, in the order sent. The quote is escaped in the reply but
  // reaches the bus as it is.
  EXPECT_EQ(F.Ask({{"sessionid", ID},
                   {"action", "attachinstance"},
                   {"instance", "tunnellist.a"},
                   {"Instance", "log\"x"}})
                .Text,
            "{ \"success\": true, \"instanceids\": [\"TUNNELLIST.A\", \"LOG\\\"X\"]}");
  EXPECT_EQ(F.Ask({{"sessionid", ID}, {"action", "destroyinstance"}, {"instance", "tmp1"}}).Text,
            "{ \"success\": true, \"instanceids\": [\"TMP1\"]}");
  const std::vector<std::string> Expected = {"create " + ID, "attach " + ID + " TUNNELLIST.A",
                                             "attach " + ID + " LOG\"X", "destroy " + ID + " TMP1"};
  EXPECT_EQ(F.Bus.Calls, Expected);
}

TEST(AjaxConfigProcessor, MessagesPollUntilSomethingArrives)
{
  struct TCase
  {
    const char* Name;
    // What successive polls of the bus return, one entry per poll; past the end there is nothing.
    std::deque<std::vector<std::string>> Batches;
    uint32_t Slept;
    std::string Reply;
  };
  // With nothing to find, 99 pauses of 100 ms pass before the empty reply. A first poll that finds
  // {a} waits 500 ms and adds what arrived meanwhile, giving three messages. On the third try two
  // empty polls have cost 200 ms, then {d} is sent at once and {e} is left.
  const std::vector<TCase> Cases = {
      {"nothing", {}, 99 * 100, "{\"success\": true, \"messages\": [], \"msgcount\": 0}"},
      {"at once, gathered",
       {{"{a}"}, {"{b}", "{c}"}},
       500,
       "{ \"success\": true, \"messages\": [{a},{b},{c}], \"msgcount\": 3}\r\n"},
      {"on the third try",
       {{}, {}, {"{d}"}, {"{e}"}},
       200,
       "{ \"success\": true, \"messages\": [{d}], \"msgcount\": 1}\r\n"},
  };
  for (const TCase& Case : Cases)
  {
    SCOPED_TRACE(Case.Name);
    TAjaxConfigFixture F;
    const std::string ID = F.Login("bob");
    F.Bus.Batches = Case.Batches;
    EXPECT_EQ(F.Ask({{"sessionid", ID}, {"action", "messages"}}).Text, Case.Reply);
    EXPECT_EQ(F.Slept(), Case.Slept);
  }
}

TEST(AjaxConfigProcessor, LogLinesFromAnIdOnAndTheSessionsNextId)
{
  struct TCase
  {
    const char* FromID; // nullptr: absent
    std::string Reply;
    int64_t Next;
  };
  // Object, logcount and highestid are bare words, so the reply is a script literal and not JSON;
  // the slash is escaped as well as the quotes.
  const std::string Line5 = "{ \"id\": 5, \"Timestamp\": \"2026-03-04T05:06:07\", \"Severity\": \"Notice\", "
                            "Object: \"\", \"Message\": \"plain \\\"quoted\\\" \\/ line\"}";
  const std::string Line6 = "{ \"id\": 6, \"Timestamp\": \"2026-03-04T05:06:07\", \"Severity\": \"Error\", "
                            "Object: \"\", \"Message\": \"[VPN] [nosuchtunnel] down\"}";
  const std::vector<TCase> Cases = {
      {nullptr,
       "{ \"success\": true, \"data\": [" + Line5 + ",\r\n" + Line6 + "], logcount: 2, highestid: 6}\r\n", 7},
      {"x1",
       "{ \"success\": true, \"data\": [" + Line5 + ",\r\n" + Line6 + "], logcount: 2, highestid: 6}\r\n", 7},
      {"6", "{ \"success\": true, \"data\": [" + Line6 + "], logcount: 1, highestid: 6}\r\n", 7},
      {"100", "{\"success\": true, \"data\": [], highestid: 100}", 101},
  };
  for (const TCase& Case : Cases)
  {
    SCOPED_TRACE(Case.FromID ? Case.FromID : "absent");
    TAjaxConfigFixture F;
    F.AddHistory(5, lsNotice, "plain \"quoted\" / line");
    F.AddHistory(6, lsError, "[VPN] [nosuchtunnel] down");
    const std::string ID = F.Login("bob");
    std::vector<std::pair<std::string, std::string>> Pairs = {{"sessionid", ID}, {"action", "loglines"}};
    if (Case.FromID)
      Pairs.emplace_back("fromid", Case.FromID);
    EXPECT_EQ(F.Ask(Pairs).Text, Case.Reply);
    const std::vector<std::string> Calls = {"open " + ID + " " + std::to_string(Case.Next),
                                            "attach " + ID + " msgbox", "attach " + ID + " browser"};
    EXPECT_EQ(F.Bus.Calls, Calls);
  }
}

// A product with a name that tries to leave its strings and elements.
class THostileProductProcessor : public TAjaxConfigProcessor
{
public:
  THostileProductProcessor(TConfigurator& C, TAdminUserList& U, TAjaxMessageBus* B)
      : TAjaxConfigProcessor(C, U, B)
  {
    FProductName = "</title><script>x='1'</script><!--";
  }
  // The list ends in a comma on purpose; the page has to drop it, turning "[1],[2]," into new
  // Array([1],[2]).
  std::string GetLoginAlerts() override { return "[1],[2],"; }
};

TEST(AjaxConfigProcessor, LoginPageEscapesTheProductTexts)
{
  test::TAjaxConfigFixtureOf<THostileProductProcessor> F;
  const std::string Page = F.Ask({{"action", "login"}, {"username", "bob"}, {"password", "bob-pw"}}).Text;
  // The same name is escaped by where it stands: as HTML entities in the title, and in the script
  // string below with \x3C for the opening bracket, \/ for the slash and a backslash before
  // quotes.
  EXPECT_TRUE(
      Contains(Page, "<title> - &lt;/title&gt;&lt;script&gt;x='1'&lt;/script&gt;&lt;!--</title>\r\n"));
  EXPECT_TRUE(Contains(
      Page, "var CorvalinProductName = '\\x3C\\/title>\\x3Cscript>x=\\'1\\'\\x3C\\/script>\\x3C!--';"));
  EXPECT_TRUE(Contains(Page, "var LoginAlerts = new Array([1],[2]);</script>\r\n"));
  EXPECT_EQ(Page.find("<script>x"), std::string::npos);
  EXPECT_TRUE(Page.starts_with("<!DOCTYPE html>\r\n"));
  EXPECT_TRUE(Page.ends_with("<script type=\"text/javascript\" src=\"app-main.js\"></script>\r\n</head>\r\n"
                             "<body></body>\r\n</html>\r\n"));
}

} // namespace
} // namespace corvalin
