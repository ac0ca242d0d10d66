// "interfacestats": the credentials of every request (query or form, both
// spellings), "list" and "data" through a fake statistics source, and 503
// while no source is plugged in.
#include "configeditors/adminlogincheck.h"
#include "configeditors/interfacestatsmodule.h"

#include "foundation/tcpsocket.h"
#include "httpserver/bytestream.h"
#include "httpserver/httpconnection.h"
#include "httpserver/sessionlist.h"
#include "tests/config/rightsfixture.h"
#include "tests/support/manualclock.h"
#include "tests/support/seededrandom.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

namespace corvalin
{
namespace
{

// Stands in for the statistics writer. It records what it is handed and keeps the Delete callback,
// so that a test decides when the stream ends.
class TFakeStatsSource : public TStatsMonitorSource
{
public:
  std::string ListObjects(const std::string& Type) override { return "list of " + Type + "\n"; }
  // The socket arrives by value and is not stored, so it does not outlive the call; the test needs
  // to know just that one was passed.
  void AddMonitorConnection(std::unique_ptr<TTCPSocket> Socket, const std::string& User,
                            const std::string& Realm, int32_t Version, const std::string&,
                            const std::string& PeerAddress, std::function<void()>,
                            std::function<void()> Delete) override
  {
    Handed = Socket != nullptr;
    // Joined into one string so that a single comparison checks user, realm, version and address
    // together.
    Seen = User + "|" + Realm + "|" + std::to_string(Version) + "|" + PeerAddress;
    End = std::move(Delete);
  }
  bool Handed = false;
  std::string Seen;
  std::function<void()> End;
};

// Turns a query and an optional body into a real HTTP request and runs the connection up to the
// point where a module takes over.
struct TStatsRequest
{
  // An empty Body makes a GET. Otherwise the request is a POST, with a Content-Length computed
  // from the body so that the form can be read.
  TStatsRequest(TSessionList& Sessions, const std::string& Query, const std::string& Body = "")
      : Stream((Body.empty() ? "GET /exec?" + Query + " HTTP/1.1\r\n\r\n"
                             : "POST /exec?" + Query +
                                   " HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                                   "Content-Length: " +
                                   std::to_string(Body.size()) + "\r\n\r\n" + Body)),
        Connection(Stream, &Sessions)
  {
    // The head has to be received first, since Target() is passed to ParseRequestURI afterwards.
    Connection.ReceiveHead(1000);
    TIPv4orV6Address Client{};
    StrToAddress("10.1.1.5", Client);
    Connection.SetPeer(Client, "monitor.example");
    Connection.ParseRequestURI(true, "box.example", Connection.Target(), "/srv/www");
  }
  // "HTTP/1.1 200" is 8 + 1 + 3 = 12 characters. With no output the result is an empty string,
  // which is how a test recognizes that no reply was sent.
  std::string Status() const { return Stream.Output().substr(0, 12); }
  // Declared before Connection, which is constructed over it.
  TStringByteStream Stream;
  THTTPConnection Connection;
};

// Members are declared in the order they depend on each other: the clock before the sessions, and
// the rights before the login check, which in turn comes before the module.
struct TStatsFixture
{
  TStatsFixture() : Login(Rights.Users(), "[INTERFACESTATS]"), Module(Login)
  {
    // The manual clock and the seeded draw keep the login check independent of real time and
    // chance.
    Login.SetClock(Clock);
    Login.SetRandom(Random);
  }
  test::TRightsFixture Rights;
  TManualClock Clock;
  TSeededRandom Random{3};
  TSessionList Sessions{Clock};
  TAdminLoginCheck Login;
  THTTPServerModuleRouterInterfaceStats Module;
  TFakeStatsSource Source;
};

TEST(InterfaceStats, CredentialsAndList)
{
  TStatsFixture F;
  struct TCase
  {
    const char* Name;
    std::string Query;
    std::string Body;
    bool WithSource;
    std::string Status;
    std::string Part;
  };
  // The credentials may be spelled username and password or nick and pass, and may come in the
  // query or in the body. A missing user and a wrong password get the same text. With valid
  // credentials but no source the answer is 503, and an unknown action gets no reply at all.
  const std::vector<TCase> Cases = {
      {"username and password",
       "module=interfacestats&action=list&type=tunnels&username=alice&password=alice-pw", "", true,
       "HTTP/1.1 200", "list of tunnels\n"},
      {"nick and pass", "module=interfacestats&action=list&type=clients&nick=bob&pass=bob-pw", "", true,
       "HTTP/1.1 200", "list of clients"},
      {"in a form body", "module=interfacestats", "action=list&type=tunnels&username=alice&password=alice-pw",
       true, "HTTP/1.1 200", "list of tunnels"},
      {"wrong password", "module=interfacestats&action=list&username=alice&password=guess", "", true,
       "HTTP/1.1 403", "Credentials are invalid"},
      {"no user", "module=interfacestats&action=list&password=alice-pw", "", true, "HTTP/1.1 403",
       "Credentials are invalid"},
      {"no writer", "module=interfacestats&action=list&username=alice&password=alice-pw", "", false,
       "HTTP/1.1 503", "not available"},
      {"other action: no reply", "module=interfacestats&action=other&username=alice&password=alice-pw", "",
       true, "", ""},
  };
  for (const TCase& Case : Cases)
  {
    // Set anew in each round, because the module is shared and a case without a source must not
    // affect the next.
    F.Module.SetSource(Case.WithSource ? &F.Source : nullptr);
    TStatsRequest Request(F.Sessions, Case.Query, Case.Body);
    F.Module.HandleRequest(Request.Connection);
    EXPECT_EQ(Case.Status, Request.Status()) << Case.Name << "\n" << Request.Stream.Output();
    // For the case without a reply Part is empty, and find reports an empty text at position 0
    // even in empty output.
    EXPECT_NE(std::string::npos, Request.Stream.Output().find(Case.Part)) << Case.Name;
  }
  // Listing checks the credentials on each request and leaves no session behind.
  EXPECT_EQ(0, F.Sessions.Count());
}

TEST(InterfaceStats, DataHandsTheSocketToTheWriter)
{
  TStatsFixture F;
  F.Module.SetSource(&F.Source);
  int Pair[2];
  // A socket pair gives the test a real descriptor to hand over without using the network.
  ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, Pair));
  // The group decodes to a blank, tunnel1 and a tab, and arrives as the realm "tunnel1". The
  // version "abc" is no number and becomes 2.
  TStatsRequest Request(F.Sessions, "module=interfacestats&action=data&group=%20tunnel1%09&version=abc"
                                    "&username=alice&password=alice-pw");
  // The module obtains the socket through this callback, which wraps one end of the pair; the test
  // keeps the other end.
  Request.Connection.SetSocketTaker([&] { return std::make_unique<TTCPSocket>(Pair[0], 65536); });
  F.Module.HandleRequest(Request.Connection);
  const std::string& Head = Request.Stream.Output();
  // rfind with start position 0 can match just at the beginning, so this tests for a prefix.
  EXPECT_EQ(0u, Head.rfind("HTTP/1.1 200", 0)) << Head;
  EXPECT_NE(std::string::npos, Head.find("Content-Type: text/plain\r\n")) << Head;
  EXPECT_NE(std::string::npos, Head.find("Pragma: no-cache\r\n")) << Head;
  // The stream has no length known in advance, so the head must not announce one.
  EXPECT_EQ(std::string::npos, Head.find("Content-Length")) << Head;
  EXPECT_TRUE(F.Source.Handed);
  EXPECT_EQ("alice|tunnel1|2|10.1.1.5", F.Source.Seen);
  // After the handover the connection must no longer count the socket as its own; it belongs to
  // the source.
  EXPECT_FALSE(Request.Connection.OwnsSocket());
  EXPECT_EQ(1, F.Sessions.Count());
  // The stream's end ends its session.
  F.Source.End();
  EXPECT_EQ(0, F.Sessions.Count());
  ::close(Pair[1]);

  // A wrong password opens no stream and no session.
  TFakeStatsSource Unused;
  F.Module.SetSource(&Unused);
  TStatsRequest Wrong(F.Sessions, "module=interfacestats&action=data&group=x&username=alice&password=no");
  F.Module.HandleRequest(Wrong.Connection);
  EXPECT_EQ("HTTP/1.1 403", Wrong.Status());
  EXPECT_FALSE(Unused.Handed);
  EXPECT_EQ(0, F.Sessions.Count());
}

// Two helpers that clean up request values: one falls back to a default, the other trims.
TEST(InterfaceStats, VersionAndRealm)
{
  struct TCase
  {
    const char* Text;
    // Text that is not a plain positive number gives 2: empty, letters, trailing characters, a
    // minus sign, or 99999999999, which exceeds the int32_t maximum of 2147483647.
    int32_t Version;
  } Cases[] = {{"", 2}, {"abc", 2}, {"1", 1}, {"3", 3}, {"2x", 2}, {"99999999999", 2}, {"-1", 2}};
  for (const TCase& Case : Cases)
    EXPECT_EQ(Case.Version, THTTPServerModuleRouterInterfaceStats::ParseVersion(Case.Text)) << Case.Text;
  // Blanks and control characters are stripped from both ends, while the blank inside stays. The
  // literal is split because the letter a is a hexadecimal digit and would otherwise become part
  // of the \x01 escape.
  EXPECT_EQ("a b", THTTPServerModuleRouterInterfaceStats::RealmOf(" \t\x01"
                                                                  "a b\r\n"));
  // The byte 0x7f is stripped like the blanks around it, and nothing remains.
  EXPECT_EQ("", THTTPServerModuleRouterInterfaceStats::RealmOf(" \x7f "));
}

} // namespace
} // namespace corvalin
