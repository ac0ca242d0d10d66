// The captive portal: which addresses it will send a browser on to, the
// "redirect" module's hand-off, and "cportal"'s page, login and redirect.
#include "appliance/routerlansettings.h"
#include "appliance/routervlans.h"
#include "configeditors/adminlogincheck.h"
#include "configeditors/captiveportalhold.h"
#include "configeditors/captiveportalmodule.h"
#include "configeditors/portaltarget.h"

#include "foundation/base64.h"
#include "foundation/cidr.h"
#include "httpserver/bytestream.h"
#include "httpserver/httpconnection.h"
#include "httpserver/sessionlist.h"
#include "tests/config/rightsfixture.h"
#include "tests/support/capturelog.h"
#include "tests/support/manualclock.h"
#include "tests/support/seededrandom.h"
#include "tests/support/tempfolder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace corvalin
{
namespace
{

TIPv4orV6Address PortalClient(const char* Text)
{
  TIPv4orV6Address Address{};
  StrToAddress(Text, Address);
  return Address;
}

// One request from memory: GET with Query, or POST with Body as a form.
struct TPortalRequest
{
  // An empty Body selects GET, else the form is posted with a Content-Length taken from it. Extra
  // goes in verbatim, so each header field in it has to end in a line break, and an empty Extra
  // sends a request without a Host field.
  TPortalRequest(TSessionList& Sessions, const std::string& Query, const std::string& Body = "",
                 const std::string& Extra = "Host: box.example\r\n", const char* Client = "192.168.1.20")
      : Stream((Body.empty() ? "GET /exec?" + Query + " HTTP/1.1\r\n" + Extra + "\r\n"
                             : "POST /exec?" + Query + " HTTP/1.1\r\n" + Extra +
                                   "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                                   std::to_string(Body.size()) + "\r\n\r\n" + Body)),
        Connection(Stream, &Sessions)
  {
    // The head has to be received first: ParseRequestURI works on the target read from it. The
    // local port 80 set here is what the redirect test finds again as "port=80".
    Connection.ReceiveHead(1000);
    Connection.SetPeer(PortalClient(Client), "guest.example");
    Connection.SetLocal(PortalClient("192.168.1.1"), 80);
    Connection.ParseRequestURI(true, "box.example", Connection.Target(), "/srv/www");
  }
  std::string Status() const { return Stream.Output().substr(0, Stream.Output().find("\r\n")); }
  std::string Field(const std::string& Name) const
  {
    // The search includes the line break before the name and the colon after it, so a name that
    // merely ends alike does not match. The value begins 4 bytes past the name's length, 2 for the
    // line break and 2 for colon and blank: for Location that is 8 + 4 = 12 past At. A missing
    // field gives the empty string, which the tests read as "no such field".
    const std::string& Out = Stream.Output();
    const size_t At = Out.find("\r\n" + Name + ": ");
    if (At == std::string::npos)
      return "";
    const size_t Begin = At + Name.size() + 4;
    return Out.substr(Begin, Out.find("\r\n", Begin) - Begin);
  }
  TStringByteStream Stream;
  THTTPConnection Connection;
};

// Wires both modules to one signer, so that Portal accepts what Redirect signs, and the hold, the
// sessions and the login check to one manual clock, so that delays and lifetimes pass without
// waiting. The order of the members matters: the parts are declared before the modules built from
// them.
struct TPortalFixture
{
  TPortalFixture()
      : Hold([](const TIPv4orV6Address& Peer) { return LAN.ContainsAddress(Peer); },
             {"captiveportal", "helmboard"}, 360, Clock),
        Login(Rights.Users(), "[CPORTAL]"), Portal(Login, Signer, &Hold), Redirect(Signer, "captiveportal")
  {
    Login.SetClock(Clock);
    Login.SetRandom(Random);
  }
  // Adds up the recorded sleeps in milliseconds and clears them, so each call covers the time
  // since the one before.
  uint32_t Slept()
  {
    uint32_t Total = 0;
    for (uint32_t Ms : Clock.Sleeps)
      Total += Ms;
    Clock.Sleeps.clear();
    return Total;
  }
  // Gives the value of a uri parameter followed by its signature. The signature covers the plain
  // address, not its Base64 form.
  std::string Uri(const std::string& Target)
  {
    return Base64URLEncode(Target) + "&sig=" + Signer.Sign(Target);
  }

  test::TRightsFixture Rights;
  TManualClock Clock;
  TSeededRandom Random{7};
  TSessionList Sessions{Clock};
  TPortalTargetSigner Signer{std::string("fixed key for the tests")};
  // Static, so that the filter lambda given to Hold can use it without a capture.
  static inline TCIDR LAN = []
  {
    TCIDR Network;
    Network.Parse("192.168.1.0/24");
    return Network;
  }();
  TCaptivePortalHold Hold;
  TAdminLoginCheck Login;
  THTTPServerModuleRouterCaptivePortal Portal;
  THTTPServerModuleRedirect Redirect;
};

TEST(PortalTarget, OnlyPlainHTTPAddressesPass)
{
  // Passing takes http or https, in upper or lower case, and a host right after the slashes. User
  // names, blanks, line breaks, backslashes and bytes outside ASCII are refused, and so is excess
  // length: the last row but one is 20 characters plus the maximum.
  struct TCase
  {
    std::string Target;
    bool Valid;
  } Cases[] = {
      {"http://example.test/page", true},
      {"HTTPS://example.test:8443/a?b=c#d", true},
      {"http://[2001:db8::1]/", true},
      {"http://example.test", true},
      {"javascript:alert(1)", false},
      {"ftp://example.test/", false},
      {"//example.test/", false},
      {"http:///path", false},
      {"http://user@evil.test/", false},
      {"http://example.test/a\r\nSet-Cookie: x=1", false},
      {"http://example.test/a b", false},
      {"http://example.test\\@evil.test/", false},
      {"http://example.test/\xc3\xa4", false},
      {"http://example.test/" + std::string(MaxPortalTargetLength, 'a'), false},
      {"", false},
  };
  for (const TCase& Case : Cases)
    EXPECT_EQ(Case.Valid, IsPortalTarget(Case.Target)) << Case.Target;
  // Characters unfit for the header are percent-encoded, while an escape already present stays:
  // %41 does not become %2541.
  EXPECT_EQ("http://x.test/%3Cb%3E%22%7C%5E%60%7B%7D?q=%41",
            EncodeLocation("http://x.test/<b>\"|^`{}?q=%41"));
  EXPECT_EQ("%0D%0A%20%C3", EncodeLocation("\r\n \xc3"));
}

TEST(PortalTarget, TagsBindTheAddressToTheKey)
{
  const TPortalTargetSigner One(std::string("one"));
  const TPortalTargetSigner Two(std::string("two"));
  const std::string Tag = One.Sign("http://a.test/");
  EXPECT_EQ(40u, Tag.size());
  EXPECT_TRUE(One.Verify("http://a.test/", Tag));
  EXPECT_FALSE(One.Verify("http://b.test/", Tag));
  EXPECT_FALSE(Two.Verify("http://a.test/", Tag));
  // Dropping the first character leaves 39 of 40, and a shortened tag must not match.
  EXPECT_FALSE(One.Verify("http://a.test/", Tag.substr(1)));
  EXPECT_FALSE(One.Verify("http://a.test/", ""));
  // Drawn keys differ.
  EXPECT_NE(TPortalTargetSigner().Sign("http://a.test/"), TPortalTargetSigner().Sign("http://a.test/"));
}

TEST(CaptivePortal, PageLoginAndRedirect)
{
  TPortalFixture F;
  const std::string Target = "http://example.test/page";
  const std::string Good = "username=alice&password=alice-pw";
  struct TCase
  {
    const char* Name;
    std::string Query;
    std::string Body;
    std::string Status;
    std::string Location; // expected Location field (empty: none)
    std::string PagePart; // text the reply holds
    bool Delayed;
  };
  // A refused address does not refuse the login: with the right password such rows still answer
  // 200 and the success page, just without a Location. A wrong password or an unknown user gives
  // 403. The rows share one fixture, so they also show that an earlier login does not carry over
  // to a request without a session id.
  const std::vector<TCase> Cases = {
      {"no action: the page with the address", "module=cportal&uri=" + F.Uri(Target), "", "HTTP/1.1 200", "",
       "name=\"uri\" value=\"" + Base64URLEncode(Target) + "\"", false},
      {"newaccount is no login", "module=cportal&action=newaccount&uri=" + F.Uri(Target), "", "HTTP/1.1 200",
       "", "Corvalin LAN Login", false},
      {"login sends on", "module=cportal", "action=login&uri=" + F.Uri(Target) + "&" + Good, "HTTP/1.1 302",
       Target, "", false},
      {"login without address", "module=cportal", "action=login&" + Good, "HTTP/1.1 200", "",
       "You may now access the Internet", false},
      {"wrong password", "module=cportal", "action=login&uri=" + F.Uri(Target) + "&username=alice&password=x",
       "HTTP/1.1 403", "", "Credentials are invalid", true},
      {"unknown user", "module=cportal", "action=login&username=mallory&password=x", "HTTP/1.1 403", "",
       "Credentials are invalid", true},
      {"untagged address is not followed", "module=cportal",
       "action=login&uri=" + Base64URLEncode("http://evil.test/") + "&" + Good, "HTTP/1.1 200", "",
       "You may now access the Internet", false},
      {"tag of another address", "module=cportal",
       "action=login&uri=" + Base64URLEncode("http://evil.test/") + "&sig=" + F.Signer.Sign(Target) + "&" +
           Good,
       "HTTP/1.1 200", "", "You may now access the Internet", false},
      {"tagged but no http address", "module=cportal",
       "action=login&uri=" + F.Uri("javascript:alert(1)") + "&" + Good, "HTTP/1.1 200", "",
       "You may now access the Internet", false},
      {"tagged line break", "module=cportal",
       "action=login&uri=" + F.Uri("http://a.test/\r\nX: y") + "&" + Good, "HTTP/1.1 200", "",
       "You may now access the Internet", false},
      {"garbage Base64", "module=cportal&uri=%%%!!&sig=00", "", "HTTP/1.1 200", "", "name=\"uri\" value=\"\"",
       false},
  };
  for (const TCase& Case : Cases)
  {
    TPortalRequest Request(F.Sessions, Case.Query, Case.Body);
    F.Portal.HandleRequest(Request.Connection);
    EXPECT_EQ(Case.Status, Request.Status().substr(0, 12)) << Case.Name << "\n" << Request.Stream.Output();
    EXPECT_EQ(Case.Location, Request.Field("Location")) << Case.Name;
    // An empty PagePart is found at position 0, so the redirect row makes no demand on the page
    // text.
    EXPECT_NE(std::string::npos, Request.Stream.Output().find(Case.PagePart)) << Case.Name;
    // Slept also clears the record, so the delay of a failed login is not counted again in the
    // next row.
    EXPECT_EQ(Case.Delayed, F.Slept() >= 1000) << Case.Name;
  }
}

TEST(CaptivePortal, LoginOpensALanSessionAndLaterRequestsPassOn)
{
  TPortalFixture F;
  test::TCaptureLog Captured;
  const std::string Target = "http://example.test/a?b=<c>";
  TPortalRequest Login(F.Sessions,
                       "module=cportal&action=login&username=alice&password=alice-pw&uri=" + F.Uri(Target));
  F.Portal.HandleRequest(Login.Connection);
  // The signature was made over the raw address; the angle brackets are encoded for the header, so
  // <c> arrives as %3Cc%3E.
  EXPECT_EQ("http://example.test/a?b=%3Cc%3E", Login.Field("Location"));
  EXPECT_TRUE(Captured.Contains("User logged in"));
  // The password never reaches the log, not even from the query string.
  for (const std::string& Line : Captured.Messages())
    EXPECT_EQ(std::string::npos, Line.find("alice-pw")) << Line;
  // The session id is not given to the browser.
  EXPECT_EQ("", Login.Field("Set-Cookie"));
  ASSERT_EQ(1, F.Sessions.Count());
  EXPECT_FALSE(F.Rights.Users().FindUser("alice")->GetLastLogin().empty());
  // The guest's pages are no longer sent to the portal.
  EXPECT_FALSE(F.Hold.IsHeld(PortalClient("192.168.1.20"), PortalClient("192.168.1.1")));
  // The release goes by the single address: the neighbour .21 is still held.
  EXPECT_TRUE(F.Hold.IsHeld(PortalClient("192.168.1.21"), PortalClient("192.168.1.1")));
}

TEST(CaptivePortal, HeldGuestsAskingForOtherNamesGoToTheRedirect)
{
  TPortalFixture F;
  const TIPv4orV6Address Local = PortalClient("192.168.1.1");
  struct TCase
  {
    const char* Host; // as the connection thread passes it: bare, lower case
    const char* Peer;
    bool Redirected;
  } Cases[] = {
      {"example.test", "192.168.1.20", true},
      {"www.example.test.", "192.168.1.20", true},
      {"some.other.host", "192.168.1.77", true},
      // The appliance's own names and any address literal stay the administration's.
      {"captiveportal", "192.168.1.20", false},
      {"helmboard", "192.168.1.20", false},
      {"helmboard.", "192.168.1.20", false},
      {"localhost", "192.168.1.20", false},
      {"192.168.1.1", "192.168.1.20", false},
      {"93.184.216.34", "192.168.1.20", false},
      {"[fd00::1]", "192.168.1.20", false},
      {"", "192.168.1.20", false},
      // Only the LAN's guests are held: not the tunnels' side, not the appliance itself.
      {"example.test", "10.9.0.5", false},
      {"example.test", "192.168.1.1", false},
      {"example.test", "127.0.0.1", false},
      {"example.test", "::1", false},
  };
  for (const TCase& Case : Cases)
    EXPECT_EQ(Case.Redirected ? "redirect" : "",
              F.Hold.ModuleForForeignHost(Case.Host, PortalClient(Case.Peer), Local))
        << Case.Host << " from " << Case.Peer;
}

TEST(CaptivePortal, ALoginReleasesItsSourceForTheSessionLifetime)
{
  TPortalFixture F;
  const TIPv4orV6Address Guest = PortalClient("192.168.1.20");
  const TIPv4orV6Address Local = PortalClient("192.168.1.1");
  // A failed login releases nothing.
  TPortalRequest Wrong(F.Sessions, "module=cportal&action=login&username=alice&password=x");
  F.Portal.HandleRequest(Wrong.Connection);
  EXPECT_EQ("redirect", F.Hold.ModuleForForeignHost("example.test", Guest, Local));
  TPortalRequest Good(F.Sessions, "module=cportal&action=login&username=alice&password=alice-pw");
  F.Portal.HandleRequest(Good.Connection);
  EXPECT_EQ("", F.Hold.ModuleForForeignHost("example.test", Guest, Local));
  // The lifetime is 360 seconds and the clock counts milliseconds. At 359 s the guest is still
  // free, at exactly 360 s held again, so the last instant no longer counts as released.
  F.Clock.Advance(359 * 1000);
  EXPECT_EQ("", F.Hold.ModuleForForeignHost("example.test", Guest, Local));
  F.Clock.Advance(1000);
  EXPECT_EQ("redirect", F.Hold.ModuleForForeignHost("example.test", Guest, Local));
  EXPECT_EQ(0u, F.Hold.ReleasedCount());
}

TEST(CaptivePortal, TheReleasedSourcesAreBounded)
{
  TManualClock Clock;
  TCaptivePortalHold Hold([](const TIPv4orV6Address&) { return true; }, {}, 360, Clock);
  const TIPv4orV6Address Local = PortalClient("192.168.1.1");
  // Spreads the index over the last three bytes of a 10.x address, so sources are distinct up to
  // 2^24: index 258 is 0x000102 and gives 10.0.1.2.
  auto Source = [](size_t I)
  {
    TIPv4orV6Address Address = IPv4ToAddress(0);
    Address.Bytes[12] = 10;
    Address.Bytes[13] = static_cast<uint8_t>(I >> 16);
    Address.Bytes[14] = static_cast<uint8_t>(I >> 8);
    Address.Bytes[15] = static_cast<uint8_t>(I);
    return Address;
  };
  const size_t Logins = TCaptivePortalHold::MaxReleased + 100;
  for (size_t I = 0; I < Logins; ++I)
  {
    Hold.Release(Source(I));
    // One millisecond apart, so the releases end at different times and the order in which they
    // make room is fixed. The whole loop has to stay below the 360 seconds of a release, or
    // entries would expire instead of being displaced.
    Clock.Advance(1);
  }
  EXPECT_EQ(TCaptivePortalHold::MaxReleased, Hold.ReleasedCount());
  // The logins whose release ended soonest made room; the later ones are kept.
  EXPECT_TRUE(Hold.IsHeld(Source(0), Local));
  // 100 logins beyond the limit displace sources 0 to 99; number 100 is the first one kept.
  EXPECT_TRUE(Hold.IsHeld(Source(99), Local));
  EXPECT_FALSE(Hold.IsHeld(Source(100), Local));
  EXPECT_FALSE(Hold.IsHeld(Source(Logins - 1), Local));
}

TEST(CaptivePortal, ExistingSessionPassesWithoutLogin)
{
  TPortalFixture F;
  // Opened directly in the list and bound to the address .20; the request then passes with neither
  // an action nor a password.
  const std::string ID = F.Sessions.CreateSession("alice", "lanacl", PortalClient("192.168.1.20"));
  const std::string Target = "https://example.test/";
  TPortalRequest ByCookie(F.Sessions, "module=cportal&uri=" + F.Uri(Target), "",
                          "Host: box.example\r\nCookie: sessionid=" + ID + "\r\n");
  F.Portal.HandleRequest(ByCookie.Connection);
  EXPECT_EQ(Target, ByCookie.Field("Location"));
  // Another address does not own that session.
  TPortalRequest Stranger(F.Sessions, "module=cportal&sessionid=" + ID, "", "Host: box.example\r\n",
                          "192.168.1.99");
  F.Portal.HandleRequest(Stranger.Connection);
  EXPECT_NE(std::string::npos, Stranger.Stream.Output().find("LAN Authentication"));
}

TEST(CaptivePortal, RedirectModuleHandsTheAddressToThePortal)
{
  TPortalFixture F;
  // The module is reached by name, so the path is the one of "/exec".
  struct TCase
  {
    std::string Host;
    bool Passed; // the portal receives the address
  } Cases[] = {
      {"example.test", true},          {"example.test:8080", true}, {"[2001:db8::1]", true},
      {"evil.test\"><script>", false}, {"user@evil.test", false},   {"", false},
  };
  for (const TCase& Case : Cases)
  {
    TPortalRequest Request(F.Sessions, "module=redirect", "",
                           Case.Host.empty() ? std::string() : "Host: " + Case.Host + "\r\n");
    F.Redirect.HandleRequest(Request.Connection);
    EXPECT_EQ("HTTP/1.1 302", Request.Status().substr(0, 12)) << Case.Host;
    const std::string Location = Request.Field("Location");
    const std::string Prefix = "http://captiveportal/exec?module=cportal&uri=";
    ASSERT_EQ(0u, Location.rfind(Prefix, 0)) << Location;
    const size_t PortAt = Location.find("&port=80");
    ASSERT_NE(std::string::npos, PortAt) << Location;
    const std::string Encoded = Location.substr(Prefix.size(), PortAt - Prefix.size());
    // Each row is redirected, even with an unusable Host; in that case the uri parameter is empty
    // and no signature is added.
    const std::string Expected = Case.Passed ? "http://" + Case.Host + "/exec" : "";
    EXPECT_EQ(Expected, Base64URLDecode(Encoded)) << Case.Host;
    EXPECT_EQ(!Expected.empty(), Location.find("&sig=") != std::string::npos) << Location;
    // What the redirect gives, the portal takes.
    if (!Expected.empty())
    {
      // Takes the query out of the Location and adds a login, so the round trip also checks that
      // the signature survives being read from the address. It works because both modules share
      // the fixture's signer.
      TPortalRequest Login(F.Sessions, Location.substr(Location.find("module=")) +
                                           "&action=login&username=alice&password=alice-pw");
      F.Portal.HandleRequest(Login.Connection);
      EXPECT_EQ(Expected, Login.Field("Location"));
    }
  }
}

// The LAN check runs on web connection threads, any number at once. It once
// walked the alias list itself and, on a match, returned without giving the
// list's lock back: the thread kept it for good, and every later check (and
// everything else that walks the aliases, under the configurator's lock)
// waited on it for good.
TEST(CaptivePortal, TheLANCheckAnswersFromTheAppliedNetworksWithoutTheirLocks)
{
  TTempFolder Folder;
  std::filesystem::create_directories(Folder.Path() / "etc");
  TVLANCollection VLANs;
  VLANs.AddNewItem("5", true);
  // Held by pointer so that the test can destroy the settings at the end while the filter lives
  // on.
  auto LAN = std::make_unique<TRouterLANSettings>(
      VLANs, TLANSettingsLinks{},
      TLANSettingsPaths{Folder.File("etc/network.conf"), Folder.File("state"), ""}, nullptr);
  // ASSERT_NE leaves just this lambda, so a failed add is reported but the test goes on.
  auto AddAlias = [&](const std::string& CIDR, const char* VLAN = nullptr)
  {
    auto* Alias = static_cast<TRouterLANAlias*>(LAN->GetLANAliases()->AddNewItem(CIDR, true));
    ASSERT_NE(nullptr, Alias);
    if (VLAN)
      Alias->GetVLANId()->SetText(VLAN);
  };
  LAN->SetIPAddress("192.168.1.1/24");
  AddAlias("10.20.0.1/16", "5");
  AddAlias("172.16.3.1/24");
  // Taken before anything is applied; the same filter object must follow each later
  // WriteNetworkConf.
  const TCaptivePortalHold::TLANSourceFilter IsLANSource = PublishedLANSourceFilter(LAN->PublishedNetworks());
  ASSERT_TRUE(IsLANSource);
  // Nothing applied yet: nobody is a host of the LAN.
  EXPECT_FALSE(IsLANSource(PortalClient("192.168.1.20")));
  ASSERT_TRUE(LAN->WriteNetworkConf());

  struct TCase
  {
    const char* Peer;
    bool LAN;
  } Cases[] = {
      {"192.168.1.20", true}, {"10.20.200.7", true}, {"172.16.3.9", true}, {"192.168.2.20", false},
      {"10.21.0.1", false},   {"172.16.4.1", false}, {"8.8.8.8", false},   {"fd00::1", false},
  };
  for (const TCase& Case : Cases)
    EXPECT_EQ(Case.LAN, IsLANSource(PortalClient(Case.Peer))) << Case.Peer;

  // A match on a connection thread that has ended leaves the list free.
  std::thread([&] { EXPECT_TRUE(IsLANSource(PortalClient("172.16.3.9"))); }).join();
  TFixedCriticalSection& AliasLock = LAN->GetLANAliases()->GetLock();
  // Fails if the ended thread kept the lock, since this thread could then not take it.
  ASSERT_TRUE(AliasLock.TryAcquire());
  // And a check never waits for a thread that holds it (a configuration
  // change in progress): it is answered while this thread keeps the lock.
  auto Asked = std::async(std::launch::async, [&] { return IsLANSource(PortalClient("10.20.200.7")); });
  // A check that waits for the lock would block as long as this thread holds it, so the wait has a
  // bound and the outcome is stored instead of asserted at once.
  const bool Answered = Asked.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  // Released before the test can end: a future from std::async waits for its thread when
  // destroyed, so a check stuck on the lock would otherwise keep the test from finishing.
  AliasLock.Release();
  EXPECT_TRUE(Answered);
  EXPECT_TRUE(Asked.get());

  // A change counts from its apply on; the check outlives the settings.
  AddAlias("10.99.0.1/24");
  EXPECT_FALSE(IsLANSource(PortalClient("10.99.0.5")));
  // Publishes the new alias; the filter made at the start sees it without being built anew.
  ASSERT_TRUE(LAN->WriteNetworkConf());
  EXPECT_TRUE(IsLANSource(PortalClient("10.99.0.5")));
  // The filter must keep the published networks alive by itself, as the settings object is gone
  // from here on.
  LAN.reset();
  EXPECT_TRUE(IsLANSource(PortalClient("10.99.0.5")));
}

} // namespace
} // namespace corvalin
