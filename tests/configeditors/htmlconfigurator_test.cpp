/*
 * Drives the HTML configurator with whole requests and checks the reply, the configuration behind
 * it, the session list and the log. A test builds a THTMLConfigFixture, logs in to get a session,
 * then posts or fetches pages with that session and its form token. Time is the fixture's manual
 * clock, so failure delays are read from Slept() and expiry is reached with Advance(). Tables of
 * cases cover the variants; where one case could influence the next, the fixture is built anew
 * inside the loop.
 */
#include "configeditors/htmlconfigurator.h"

#include "config/adminusers.h"
#include "foundation/urlencoding.h"
#include "tests/configeditors/htmlconfigfixture.h"
#include "tests/support/capturelog.h"

#include <gtest/gtest.h>

namespace corvalin
{
namespace
{

using test::THTMLConfigFixture;

// A plain substring search, so the expected text must match the page byte for byte, HTML entities
// included. An empty Part is found in every text.
bool Has(const std::string& Text, const std::string& Part)
{
  return Text.find(Part) != std::string::npos;
}

// True if a single captured line holds Part. The capture has to exist before the request whose
// message is wanted.
bool Logged(const test::TCaptureLog& Capture, const std::string& Part)
{
  for (const std::string& Line : Capture.Messages())
    if (Has(Line, Part))
      return true;
  return false;
}

// A wrong password and an unknown name must give the same page text, so that the reply does not
// tell which names exist; the log tells the two apart.
TEST(HTMLConfigurator, LoginAnswersEveryFailureAlikeAndLogsWhichItWas)
{
  struct TCase
  {
    const char* Nick;
    const char* Pass;
    // What the page says, the log line's event (empty: nothing logged).
    const char* Shows;
    const char* Logs;
  };
  // The last nick tries to break out of its log entry. The closing bracket, carriage return and
  // line feed are expected as \x5D, \x0D and \x0A, which keeps the entry on one line and its
  // bracketed name intact. The nick of blanks is turned away with its own text and leaves no log
  // line.
  const TCase Cases[] = {
      {"alice", "alice-pw", "<h1>Configuration</h1>", "[WEBCONFIG] [alice@10.0.0.1] User logged in"},
      {"alice", "wrong", "Wrong username or password", "[WEBCONFIG] [alice@10.0.0.1] Wrong password entered"},
      {"alice", "", "Wrong username or password", "Wrong password entered"},
      {"nobody", "x", "Wrong username or password", "[WEBCONFIG] [nobody@10.0.0.1] Non-existing user"},
      {"   ", "x", "You need to enter a valid administrator username.", ""},
      {"a]\r\n<b>", "x", "Wrong username or password",
       "[WEBCONFIG] [a\\x5D\\x0D\\x0A<b>@10.0.0.1] Non-existing user"},
  };
  for (const TCase& Case : Cases)
  {
    SCOPED_TRACE(Case.Nick);
    // A new fixture for each case keeps failed logins from adding up in the throttle, which the
    // next test shows shutting out a user after five.
    THTMLConfigFixture F;
    // Created after the fixture, so that messages from setting it up are not in the capture; the
    // blank nick expects it to be empty.
    test::TCaptureLog Log;
    const TWebConfigReply Reply = F.Ask({{"action", "login"}, {"nick", Case.Nick}, {"pass", Case.Pass}});
    EXPECT_TRUE(Has(Reply.Text, Case.Shows)) << Reply.Text;
    // The conversion to std::string compares the characters; two const char pointers would be
    // compared by address. Just the first case carries this password.
    const bool Success = std::string(Case.Pass) == "alice-pw";
    EXPECT_EQ(!Reply.NewSessionID.empty(), Success);
    // Each failure must cost at least 1000 ms of sleep on the manual clock, the blank nick
    // included, while a success must stay below that.
    EXPECT_EQ(F.Slept() >= 1000, !Success);
    if (*Case.Logs)
      EXPECT_TRUE(Logged(Log, Case.Logs));
    else
      EXPECT_TRUE(Log.Messages().empty());
    // The page never names a user that does not exist.
    EXPECT_FALSE(Has(Reply.Text, "No such user"));
  }
}

// Checks both halves of the throttle: the right password is turned away after five wrong ones, and
// is accepted again when enough time has passed.
TEST(HTMLConfigurator, TheSharedThrottleShutsOutEvenTheRightPassword)
{
  THTMLConfigFixture F;
  for (int I = 0; I < 5; ++I)
    F.Ask({{"action", "login"}, {"nick", "alice"}, {"pass", "guess"}});
  // Login returns the new session's id, so an empty string means that the login was refused.
  EXPECT_TRUE(F.Login("alice").empty());
  // The clock counts in milliseconds: 61 * 1000 moves it on by 61 seconds.
  F.Clock.Advance(61 * 1000);
  EXPECT_FALSE(F.Login("alice").empty());
}

// A session counts for the configurator only if it exists, belongs to the right realm and is used
// from the address it was opened from.
TEST(HTMLConfigurator, SessionsOutsideTheAdminRealmOrUnknownGetTheInvalidPage)
{
  THTMLConfigFixture F;
  test::TCaptureLog Log;
  // Created directly in the list with the same user and address as the real login, so the realm is
  // the one thing that can make it fail.
  const std::string Other = F.Sessions.CreateSession("alice", "lanacl", test::AjaxClient("10.0.0.1"));
  struct TCase
  {
    std::string Session;
    const char* From;
  };
  const std::string Alice = F.Login("alice");
  // In order: no id, an id that was not issued, the other realm's session, and alice's own session
  // used from a second address.
  const TCase Cases[] = {{"", "10.0.0.1"}, {"guessed", "10.0.0.1"}, {Other, "10.0.0.1"}, {Alice, "10.0.0.2"}};
  for (const TCase& Case : Cases)
  {
    const TWebConfigReply Reply = F.Ask({{"sessionid", Case.Session}, {"inspect", "EXAMPLE"}}, Case.From);
    EXPECT_TRUE(Has(Reply.Text, "Invalid session-id")) << Case.Session;
    EXPECT_FALSE(Reply.MayRedirect);
    // Slept() also clears its total, so each round measures the delay of its own request.
    EXPECT_GE(F.Slept(), 1000u);
  }
  // The other realm's session was still extended to the configurator's hour.
  F.Clock.Advance(3000 * 1000);
  // 3000 seconds are 50 minutes, which is still within the hour.
  EXPECT_TRUE(F.Sessions.SessionExists(Other, test::AjaxClient("10.0.0.1")));

  // Logging out an unknown session shows the page and logs nothing.
  const size_t Before = Log.Messages().size();
  EXPECT_TRUE(Has(F.Ask({{"action", "logout"}, {"sessionid", "unknown"}}).Text, "Logged out"));
  EXPECT_EQ(Log.Messages().size(), Before);
  EXPECT_TRUE(Has(F.Ask({{"action", "logout"}, {"sessionid", Alice}}).Text, "Logged out"));
  EXPECT_TRUE(Logged(Log, "[alice@10.0.0.1] User logged out"));
  EXPECT_FALSE(F.Sessions.SessionExists(Alice, test::AjaxClient("10.0.0.1")));
}

// The right is checked for the path being written, not for the page it was posted from. A post
// that changes nothing must say why, must not redirect and must not save.
TEST(HTMLConfigurator, EachPostedValueNeedsItsOwnRightAndTheSessionsToken)
{
  struct TCase
  {
    const char* Name;
    const char* User;
    const char* Inspect;
    const char* Path;
    const char* Value;
    bool Token;
    // The value afterwards (nullptr: unchanged) and a text of the page.
    const char* After;
    const char* Shows;
  };
  // The third case posts from EXAMPLE, which alice may change, a path that lies outside it. The
  // refused 70000 is expected back in the input field, so the user can correct what was typed.
  const TCase Cases[] = {
      {"writer", "alice", "EXAMPLE", "EXAMPLE.PORT", "600", true, "600", "Port</a> - 600"},
      {"reader", "bob", "EXAMPLE", "EXAMPLE.PORT", "600", true, nullptr, "you may not change it"},
      {"writer outside her object", "alice", "EXAMPLE", "ADMINRIGHTS.USERS.BOB.EMAIL", "x@example.com", true,
       nullptr, "you may not change it"},
      {"no token", "alice", "EXAMPLE", "EXAMPLE.PORT", "600", false, nullptr, "Nothing was changed."},
      {"refused value", "alice", "EXAMPLE", "EXAMPLE.PORT", "70000", true, nullptr, "value=\"70000\""},
      {"unknown path", "alice", "EXAMPLE", "EXAMPLE.NOSUCH", "1", true, nullptr, "no such setting"},
  };
  for (const TCase& Case : Cases)
  {
    SCOPED_TRACE(Case.Name);
    THTMLConfigFixture F;
    const std::string Before = F.Rights.Config->GetValue(Case.Path);
    const std::string Session = F.Login(Case.User);
    // Counted after the login, so a save caused by logging in would not be taken for one caused by
    // the post.
    const int32_t Saves = F.Rights.Storage.Saves;
    // The name of the last pair is the path of the setting itself; that is how a form says what to
    // change.
    const TWebConfigReply Reply = F.Ask({{"sessionid", Session},
                                         {"inspect", Case.Inspect},
                                         {"token", Case.Token ? F.Web.FormToken(Session) : "guess"},
                                         {"update", "true"},
                                         {Case.Path, Case.Value}});
    // For a path that does not exist, this compares what GetValue gives before and after the post,
    // so the two have to be the same.
    EXPECT_EQ(F.Rights.Config->GetValue(Case.Path), Case.After ? Case.After : Before);
    if (!Case.After)
    {
      // A redirect would replace the page and lose the reason for the refusal, so it is ruled out
      // for each unchanged case.
      EXPECT_FALSE(Reply.MayRedirect);
      EXPECT_EQ(F.Rights.Storage.Saves, Saves) << "a refused change reached the stored file";
    }
    EXPECT_TRUE(Has(Reply.Text, Case.Shows)) << Reply.Text;
  }
}

// After a post the stored text can differ from the typed text although the number was accepted.
// Such a difference must not be reported as a refusal.
TEST(HTMLConfigurator, AValueTypedAnotherWayThanShownIsNoRefusal)
{
  struct TCase
  {
    const char* Held;
    const char* Typed;
    const char* After;
    bool Refused;
  };
  // A leading zero does not mean octal: 0514 is stored as 514, not 332, and 070000 is refused as
  // 70000, although read as octal it would be 28672 and fit. The hexadecimal 0x1BB is 256 + 176 +
  // 11 = 443, the value already held. A blank between digits makes the text no number.
  const TCase Cases[] = {
      {"514", "0514", "514", false},  {"443", "0514", "514", false}, {"443", "070000", "443", true},
      {"443", "0x1BB", "443", false}, {"443", "44 3", "443", true},
  };
  for (const TCase& Case : Cases)
  {
    SCOPED_TRACE(std::string(Case.Held) + " typed as " + Case.Typed);
    THTMLConfigFixture F;
    F.Rights.Config->SetValue("EXAMPLE.PORT", Case.Held);
    const std::string Session = F.Login("alice");
    const TWebConfigReply Reply = F.Ask({{"sessionid", Session},
                                         {"inspect", "EXAMPLE"},
                                         {"token", F.Web.FormToken(Session)},
                                         {"update", "true"},
                                         {"EXAMPLE.PORT", Case.Typed}});
    EXPECT_EQ(F.Rights.Config->GetValue("EXAMPLE.PORT"), Case.After);
    // Acceptance shows twice: the reply may redirect, and the page lacks the refusal text. A
    // refusal must show the opposite of both.
    EXPECT_EQ(Reply.MayRedirect, !Case.Refused) << Reply.Text;
    EXPECT_EQ(Has(Reply.Text, "was refused"), Case.Refused) << Reply.Text;
  }
}

// With the filter on, the fixture's Ask lets FilterParameters take values out before the
// configurator sees them and passes the refused ones along in the request. The configurator has to
// report from that list.
TEST(HTMLConfigurator, AValueTheMarkupFilterTookIsReportedNotSilentlyLost)
{
  THTMLConfigFixture F;
  // Has to be set before the post, because Ask reads the flag on each request.
  F.MarkupFilter = true;
  const std::string Before = F.Rights.Config->GetValue("EXAMPLE.NAME");
  const std::string Session = F.Login("alice");
  const TWebConfigReply Reply = F.Ask({{"sessionid", Session},
                                       {"inspect", "EXAMPLE"},
                                       {"token", F.Web.FormToken(Session)},
                                       {"update", "true"},
                                       {"EXAMPLE.PORT", "514"},
                                       {"EXAMPLE.NAME", "a<b"}});
  EXPECT_EQ(F.Rights.Config->GetValue("EXAMPLE.PORT"), "514") << "the other values are still taken";
  EXPECT_EQ(F.Rights.Config->GetValue("EXAMPLE.NAME"), Before);
  EXPECT_FALSE(Reply.MayRedirect) << "a post with a value left out must not answer as a success";
  // The brackets and quotes of the message are escaped in the page, so the test looks for the
  // entities and not for the characters.
  EXPECT_TRUE(
      Has(Reply.Text, "EXAMPLE.NAME: a value holding &quot;&lt;&quot; or &quot;&gt;&quot; is not accepted"))
      << Reply.Text;
}

// The editor shows a fixed placeholder for a password. Saving the form untouched sends that
// placeholder back, and it must not become the new password.
TEST(HTMLConfigurator, ThePasswordPlaceholderKeepsThePassword)
{
  THTMLConfigFixture F;
  const std::string Root = F.Login("root");
  // Without a session the later posts would change nothing, and the check that bob-pw still works
  // would pass for the wrong reason.
  ASSERT_FALSE(Root.empty());
  const std::string Path = "ADMINRIGHTS.USERS.BOB.PASSWORD";
  EXPECT_TRUE(Has(F.Page(Root, Path), "value=\"**********\""));
  F.Page(Root, "ADMINRIGHTS.USERS.BOB", {{Path, TWebConfigurator::PasswordPlaceholder}});
  EXPECT_TRUE(F.Rights.Users().CheckPassword("bob", "bob-pw"));
  // The counterpart: a text other than the placeholder does replace the password, so the check
  // above does not pass merely because posts are ignored.
  F.Page(Root, "ADMINRIGHTS.USERS.BOB", {{Path, "new-bob-pw"}});
  EXPECT_TRUE(F.Rights.Users().CheckPassword("bob", "new-bob-pw"));
}

// One fixture and three sessions serve all cases, which works because the requests just fetch
// pages and change no setting.
TEST(HTMLConfigurator, PagesShowEditorsOnlyToWriters)
{
  THTMLConfigFixture F;
  const std::string Alice = F.Login("alice");
  const std::string Bob = F.Login("bob");
  const std::string Root = F.Login("root");
  struct TCase
  {
    // Points at one of the session strings above, which outlive the table.
    const std::string* Session;
    const char* Inspect;
    std::vector<const char*> Shows;
    std::vector<const char*> Hides;
  };
  // Alice's page leaves out the servers while root's shows them. Bob may read EXAMPLE, so he gets
  // the value of the port but no form, and no functions. The enumeration is shown as radio buttons
  // without an update button. An unknown path is answered without repeating its markup.
  const TCase Cases[] = {
      {&Alice,
       "EXAMPLE",
       {"<h2>Properties</h2>", "Port</a> - 514", "Facility</a> - User", "Enabled</a> - No",
        "<h2>Functions</h2>", ">Apply</a>"},
       // Servers keep the groups every object starts with.
       {"<h2>Objects</h2>", "Log servers"}},
      {&Root, "EXAMPLE", {"<h2>Objects</h2>", "Log servers</a> - <i>empty</i>"}, {}},
      {&Bob, "EXAMPLE", {"Port</a> - 514"}, {"<h2>Functions</h2>"}},
      {&Alice,
       "EXAMPLE.PORT",
       {"Change value", "<form method=\"post\"", "name=\"EXAMPLE.PORT\" value=\"514\" size=\"8\"",
        "name=\"token\""},
       {}},
      {&Bob, "EXAMPLE.PORT", {"Change value", "514"}, {"<form"}},
      {&Alice, "EXAMPLE.ENABLED", {"type=\"radio\" name=\"EXAMPLE.ENABLED\" value=\"false\" checked"}, {}},
      {&Alice, "EXAMPLE.FACILITY", {"type=\"radio\" name=\"EXAMPLE.FACILITY\""}, {"name=\"update\""}},
      {&Root, "EXAMPLE.SERVERS.DELETEITEM", {"Nothing to select"}, {"<select"}},
      {&Root, "EXAMPLE.SERVERS.ADDITEM", {"name=\"EXAMPLE.SERVERS.ADDITEM\" value=\"\" size=\"40\""}, {}},
      {&Bob, "LOGGING", {"Access denied", "permission to view this object"}, {}},
      {&Alice, "NOSUCH.THING", {"No such object"}, {}},
      {&Alice, "EXAMPLE\r\n<b>", {"No such object"}, {"<b>"}},
  };
  for (const TCase& Case : Cases)
  {
    SCOPED_TRACE(Case.Inspect);
    const std::string Page = F.Page(*Case.Session, Case.Inspect);
    for (const char* Text : Case.Shows)
      EXPECT_TRUE(Has(Page, Text)) << Text << "\n" << Page;
    for (const char* Text : Case.Hides)
      EXPECT_FALSE(Has(Page, Text)) << Text;
  }
}

// Follows the list from the outside: items are added and deleted by posting to ADDITEM and
// DELETEITEM, and the count shown on the parent's page tells whether it worked. The wording
// changes from "2 items" to "1 item".
TEST(HTMLConfigurator, AddingAndDeletingItemsThroughTheirEditors)
{
  THTMLConfigFixture F;
  const std::string Root = F.Login("root");
  F.Page(Root, "EXAMPLE.SERVERS", {{"EXAMPLE.SERVERS.ADDITEM", "one"}});
  F.Page(Root, "EXAMPLE.SERVERS", {{"EXAMPLE.SERVERS.ADDITEM", "two"}});
  EXPECT_TRUE(Has(F.Page(Root, "EXAMPLE"), "Log servers</a> - <i>2 items</i>"));
  // The delete editor offers the existing items as options, each with the item's name as its
  // value; that name is what the post below sends.
  const std::string Selector = F.Page(Root, "EXAMPLE.SERVERS.DELETEITEM");
  EXPECT_TRUE(Has(Selector, "<option value=\"one\">one</option>")) << Selector;
  F.Page(Root, "EXAMPLE.SERVERS", {{"EXAMPLE.SERVERS.DELETEITEM", "one"}});
  EXPECT_TRUE(Has(F.Page(Root, "EXAMPLE"), "Log servers</a> - <i>1 item</i>"));
}

TEST(HTMLConfigurator, TextsFromTheConfigurationAndTheRequestNeverLeaveTheirPlace)
{
  THTMLConfigFixture F;
  // One text with several dangers: a script tag, both kinds of quotes, a $sessionid$ placeholder,
  // a line break, and two bytes that cannot occur in UTF-8.
  const std::string Hostile = "<script>alert(1)</script>\"'$sessionid$\r\n\xff\xfe";
  // Set directly on the objects, so the text reaches the pages as configured data without passing
  // through a request.
  F.Rights.Master->SetVisibleName(Hostile);
  F.Rights.Master->FExample->SetVisibleName(Hostile);
  const std::string Root = F.Login("root");
  const std::string Alice = F.Login("alice");
  F.Page(Root, "EXAMPLE.SERVERS", {{"EXAMPLE.SERVERS.ADDITEM", "srv"}});
  // The pages cover the root, an object, a value editor, a list item and the delete selector. The
  // last one posts the hostile text as a port number, so it also arrives through the request; the
  // fixture's markup filter is off and lets it through.
  std::vector<std::string> Pages = {F.Page(Root, ""),
                                    F.Page(Root, "EXAMPLE"),
                                    F.Page(Alice, "EXAMPLE.PORT"),
                                    F.Page(Root, "EXAMPLE.SERVERS.SRV"),
                                    F.Page(Root, "EXAMPLE.SERVERS.DELETEITEM"),
                                    F.Page(Alice, "EXAMPLE", {{"EXAMPLE.PORT", Hostile}})};
  for (const std::string& Page : Pages)
  {
    EXPECT_FALSE(Has(Page, "<script>")) << Page;
    EXPECT_FALSE(Has(Page, "\xff")) << "invalid UTF-8 passed";
    EXPECT_FALSE(Has(Page, "$sessionid$\"")) << Page;
    // The escaped form must be present, otherwise a page that left the name out altogether would
    // pass the checks above.
    EXPECT_TRUE(Has(Page, "&lt;script&gt;")) << Page;
  }
  // The session id appears only where the page put it.
  EXPECT_FALSE(Has(Pages[1], "'" + Root));
}

// The last step of the path is plain text, since it is the page being shown; the steps before it
// are links that carry the session.
TEST(HTMLConfigurator, BreadcrumbLinksEveryLevelButTheLast)
{
  THTMLConfigFixture F;
  const std::string Root = F.Login("root");
  const std::string Top = F.Page(Root, "");
  EXPECT_TRUE(Has(Top, "class=\"measurable\">Configuration</span>")) << Top;
  const std::string Port = F.Page(Root, "EXAMPLE.PORT");
  // The id is encoded the same way as in the links, so the comparison holds even if it contains
  // characters that a URL must escape.
  const std::string ID = URLEncode(Root);
  // The link to the top has an empty inspect value, and the ampersands appear as &amp; because the
  // address stands inside an HTML attribute.
  EXPECT_TRUE(
      Has(Port, "[ <a href=\"/exec?module=config&amp;sessionid=" + ID +
                    "&amp;inspect=\" class=\"menu\">Configuration</a> ] [ <a href=\"/exec?module=config&amp;"
                    "sessionid=" +
                    ID + "&amp;inspect=EXAMPLE\" class=\"menu\">Example</a> ] Port</span>"))
      << Port;
}

} // namespace
} // namespace corvalin
