/*
 * Feeds raw HTTP requests from memory to the configurator's server modules and checks the bytes
 * they write back. TModuleRequest parses a request, HandleRequest takes it, and the answer is read
 * from the same stream. Login creates sessions in the fixture's session list, which the connection
 * is given too, so an id from Login is known when a request names it. Tool modules ask a callback
 * for the page: no valid session gives 401, a callback that returns false gives 404, and true
 * gives 200. The last test takes the cookie from a login answer into a second request.
 */
#include "configeditors/ajaxconfigmodules.h"

#include "httpserver/bytestream.h"
#include "httpserver/httpconnection.h"
#include "tests/configeditors/ajaxconfigfixture.h"

#include <gtest/gtest.h>

namespace corvalin
{
namespace
{

// One request to a module from memory, from Client, with the cookie given.
struct TModuleRequest
{
  // An empty Cookie leaves the header out altogether instead of sending one without a value, so
  // the request carries no cookie at all.
  TModuleRequest(TSessionList& Sessions, const std::string& Query, const std::string& Cookie,
                 const char* Client)
      : Stream("GET /exec?" + Query + " HTTP/1.1\r\nHost: box.example\r\n" +
               (Cookie.empty() ? std::string() : "Cookie: sessionid=" + Cookie + "\r\n") + "\r\n"),
        Connection(Stream, &Sessions)
  {
    // The head has to be received first, because Connection.Target() two lines on is read from it.
    Connection.ReceiveHead(1000);
    Connection.SetPeer(test::AjaxClient(Client), "client.example");
    Connection.ParseRequestURI(true, "box.example", Connection.Target(), "/srv/www");
  }
  // Declared before Connection, which is constructed on this stream; members are built in this
  // order and destroyed in reverse, so swapping the two would hand Connection an unconstructed
  // stream.
  TStringByteStream Stream;
  THTTPConnection Connection;
};

TEST(AjaxConfigModules, ToolsRunForTheOneSessionTheRequestNames)
{
  test::TAjaxConfigFixture F;
  const std::string Alice = F.Login("alice");
  const std::string Bob = F.Login("bob");
  struct TCase
  {
    const char* Name;
    std::string Query;
    std::string Cookie;
    const char* Client;
    // The status line's start, and the user the tool ran for (empty: none).
    std::string Status;
    std::string RanFor;
  };
  const std::vector<TCase> Cases = {
      {"no id", "module=ajaxconfigtools&tool=t", "", "10.0.0.1", "HTTP/1.1 401", ""},
      {"parameter", "module=ajaxconfigtools&tool=t&sessionid=" + Alice, "", "10.0.0.1", "HTTP/1.1 200",
       "alice"},
      {"cookie", "module=ajaxconfigtools&tool=t", Bob, "10.0.0.1", "HTTP/1.1 200", "bob"},
      // The id is taken once: a good cookie does not carry a bad parameter.
      {"cookie and a stranger's parameter", "module=ajaxconfigtools&tool=t&sessionid=guessed", Alice,
       "10.0.0.1", "HTTP/1.1 401", ""},
      {"parameter wins over cookie", "module=ajaxconfigtools&tool=t&sessionid=" + Bob, Alice, "10.0.0.1",
       "HTTP/1.1 200", "bob"},
      {"other address", "module=ajaxconfigtools&tool=t&sessionid=" + Alice, "", "10.0.0.2", "HTTP/1.1 401",
       ""},
      {"unknown tool", "module=ajaxconfigtools&tool=nosuch&sessionid=" + Alice, "", "10.0.0.1",
       "HTTP/1.1 404", ""},
  };
  for (const TCase& Case : Cases)
  {
    SCOPED_TRACE(Case.Name);
    // Fresh for each case: it stays empty when the module refuses before calling the callback,
    // which is how the 401 cases show that no tool ran.
    std::string RanFor;
    THTTPServerModuleAjaxConfigTools Module(
        THTTPServerModuleAjaxConfigTools::tkTools,
        [&](const std::string& Name, const std::string& User, THTTPConnection&, std::string& Page)
        {
          // Returning before RanFor is set keeps it empty for nosuch, and the false result is what
          // becomes the 404.
          if (Name != "t")
            return false;
          RanFor = User;
          Page = "<p>tool page</p>";
          return true;
        });
    TModuleRequest Request(F.Sessions, Case.Query, Case.Cookie, Case.Client);
    Module.HandleRequest(Request.Connection);
    EXPECT_TRUE(Request.Stream.Output().starts_with(Case.Status)) << Request.Stream.Output();
    EXPECT_EQ(RanFor, Case.RanFor);
  }
}

TEST(AjaxConfigModules, HTMLToolsShareTheSessionCheck)
{
  test::TAjaxConfigFixture F;
  const std::string Alice = F.Login("alice");
  THTTPServerModuleAjaxConfigTools Tools(
      THTTPServerModuleAjaxConfigTools::tkHTMLTools,
      [](const std::string& Name, const std::string& User, THTTPConnection&, std::string& Page)
      {
        // The page is filled before the name is judged, so the request for Ping below shows that a
        // false result gives 404 even with a page at hand.
        Page = "<html>" + User + "</html>";
        return Name == "ping";
      });
  EXPECT_EQ(Tools.Name(), "configtools");
  TModuleRequest Refused(F.Sessions, "module=configtools&tool=ping&sessionid=stale", "", "10.0.0.1");
  Tools.HandleRequest(Refused.Connection);
  EXPECT_TRUE(Refused.Stream.Output().starts_with("HTTP/1.1 401")) << Refused.Stream.Output();
  EXPECT_NE(Refused.Stream.Output().find(
                "You are unauthorized to use this tool due to your Session ID being invalid or outdated"),
            std::string::npos);
  // Ping differs from ping in case alone, and the 404 shows that the name reaches the callback as
  // it was typed.
  TModuleRequest Unknown(F.Sessions, "module=configtools&tool=Ping&sessionid=" + Alice, "", "10.0.0.1");
  Tools.HandleRequest(Unknown.Connection);
  EXPECT_TRUE(Unknown.Stream.Output().starts_with("HTTP/1.1 404")) << Unknown.Stream.Output();
  EXPECT_NE(Unknown.Stream.Output().find("No such tool"), std::string::npos);
  TModuleRequest Served(F.Sessions, "module=configtools&tool=ping&sessionid=" + Alice, "", "10.0.0.1");
  Tools.HandleRequest(Served.Connection);
  EXPECT_TRUE(Served.Stream.Output().starts_with("HTTP/1.1 200")) << Served.Stream.Output();
  EXPECT_NE(Served.Stream.Output().find("Content-Type: text/html; charset=ISO-8859-1"), std::string::npos)
      << Served.Stream.Output();
  // The page is compared with the end of the output, so nothing may follow it; alice in it comes
  // from the session, as the query has only the id.
  EXPECT_TRUE(Served.Stream.Output().ends_with("<html>alice</html>"));
}

TEST(AjaxConfigModules, WidgetsAndTheirRefusals)
{
  test::TAjaxConfigFixture F;
  const std::string Bob = F.Login("bob");
  THTTPServerModuleAjaxConfigTools Widgets(
      THTTPServerModuleAjaxConfigTools::tkWidgets,
      [](const std::string& Name, const std::string&, THTTPConnection&, std::string& Page)
      {
        Page = "{\"widget\": true}";
        return Name == "dummy";
      });
  TModuleRequest Refused(F.Sessions, "module=ajaxwidgets&Widget=dummy", "", "10.0.0.1");
  Widgets.HandleRequest(Refused.Connection);
  EXPECT_NE(Refused.Stream.Output().find("You are unauthorized to use this Widget"), std::string::npos);
  // The widget's name is in "Widget": "widget" names none.
  TModuleRequest Lower(F.Sessions, "module=ajaxwidgets&widget=dummy&sessionid=" + Bob, "", "10.0.0.1");
  Widgets.HandleRequest(Lower.Connection);
  EXPECT_TRUE(Lower.Stream.Output().starts_with("HTTP/1.1 404")) << Lower.Stream.Output();
  TModuleRequest Served(F.Sessions, "module=ajaxwidgets&Widget=dummy&sessionid=" + Bob, "", "10.0.0.1");
  Widgets.HandleRequest(Served.Connection);
  const std::string& Out = Served.Stream.Output();
  EXPECT_TRUE(Out.starts_with("HTTP/1.1 200")) << Out;
  EXPECT_NE(Out.find("Content-Type: application/json; charset=UTF-8"), std::string::npos);
  EXPECT_TRUE(Out.ends_with("{\"widget\": true}"));
}

TEST(AjaxConfigModules, TheConfiguratorModuleSetsTheSessionCookieAtLogin)
{
  test::TAjaxConfigFixture F;
  THTTPServerModuleAjaxConfig Module(F.Processor);
  TModuleRequest Login(F.Sessions, "module=ajaxconfig&action=login&username=bob&password=bob-pw", "",
                       "10.0.0.1");
  Module.HandleRequest(Login.Connection);
  const std::string& Out = Login.Stream.Output();
  EXPECT_TRUE(Out.starts_with("HTTP/1.1 200")) << Out;
  EXPECT_NE(Out.find("Content-Type: text/html; charset=UTF-8"), std::string::npos);
  const size_t Cookie = Out.find("Set-Cookie: sessionid=");
  // Stops the test here if there is no cookie, because the position is used in the arithmetic that
  // follows.
  ASSERT_NE(Cookie, std::string::npos);
  // 22 is the length of "Set-Cookie: sessionid=". With the header at 100 and the next semicolon at
  // 142, the id is the 20 characters from 122 on.
  const std::string ID = Out.substr(Cookie + 22, Out.find(';', Cookie) - Cookie - 22);
  EXPECT_NE(Out.find("var CorvalinSessionId = '" + ID + "';"), std::string::npos);
  EXPECT_NE(Out.find("HttpOnly; SameSite=Strict; Secure"), std::string::npos);
  // The cookie alone carries the next request.
  TModuleRequest Welcome(F.Sessions, "module=ajaxconfig&action=welcome", ID, "10.0.0.1");
  Module.HandleRequest(Welcome.Connection);
  EXPECT_NE(Welcome.Stream.Output().find("\"welcomemsg\""), std::string::npos);
}

} // namespace
} // namespace corvalin
