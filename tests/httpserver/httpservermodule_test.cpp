/*
 * Checks modules and their registry without a network: lookup by name, path and extension, and the
 * way ServeRequest wraps HandleRequest with redirects, logging, endpoint replies and throttling.
 * Most requests are built from a target string, parsed by a connection over an in-memory stream,
 * and then handed to a small module whose flags decide whether it replies or throws. A manual
 * clock and a seeded random source take the place of real waiting where delays are measured. The
 * last test uses real threads to compare the per-thread random sources.
 */
#include "httpserver/httpservermodule.h"

#include "httpserver/httpconnection.h"
#include "httpserver/httpservermodules.h"
#include "tests/support/capturelog.h"
#include "tests/support/manualclock.h"
#include "tests/support/seededrandom.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace corvalin
{
namespace
{

class TNamedModule : public THTTPServerModule
{
public:
  explicit TNamedModule(std::string Name, std::string Namespace = {}, std::string Extension = {})
      : THTTPServerModule(std::move(Name))
  {
    SetNamespace(std::move(Namespace));
    SetExtension(std::move(Extension));
  }
  void HandleRequest(THTTPConnection& Request) override
  {
    THTTPServerModule::HandleRequest(Request);
    // Counted before the possible throw, so a count of 0 means that ServeRequest never got as far
    // as this method.
    ++Handled;
    if (Throws)
      throw std::runtime_error("module broke");
    // Switched off when endpoints give the answer, since a second reply would otherwise follow
    // theirs.
    if (Replies)
      Request.SendText("handled by " + Name(), "text/plain", 0);
  }
  int Handled = 0;
  bool Throws = false;
  bool Replies = true;
};

// One request served from memory: head parsed, path set.
struct TModuleExchange
{
  explicit TModuleExchange(const std::string& Target, bool IsHTTPS = false)
      : Stream("GET " + Target + " HTTP/1.1\r\nHost: box.example\r\n\r\n"), Connection(Stream, nullptr)
  {
    // The head has to be received first, because the URI parsed below is the target taken from its
    // request line. The peer name set in between is the one that shows up in the log lines.
    Connection.ReceiveHead(1000);
    Connection.SetPeer({}, "client.example");
    Connection.ParseRequestURI(IsHTTPS, "box.example", Connection.Target(), "/srv/www");
  }
  std::string Output() const { return Stream.Output(); }
  // Declared before Connection, which is constructed on it: members are initialised in this order
  // and destroyed in reverse.
  TStringByteStream Stream;
  THTTPConnection Connection;
};

TEST(HTTPServerModulesTest, NamesAreFoundInAnyCaseButKeptByTheFirst)
{
  THTTPServerModules Modules;
  TNamedModule Config("config");
  TNamedModule Shouting("CONFIG");
  TNamedModule Mixed("AjaxConfig");
  EXPECT_TRUE(Modules.RegisterModule(Config));
  // The names differ only in case, so the first holder keeps the name. Registering the same object
  // again is refused too, which leaves two modules in the count.
  EXPECT_FALSE(Modules.RegisterModule(Shouting));
  EXPECT_FALSE(Modules.RegisterModule(Config));
  EXPECT_TRUE(Modules.RegisterModule(Mixed));
  EXPECT_EQ(Modules.FindModule("CONFIG"), &Config);
  EXPECT_EQ(Modules.FindModule("ajaxconfig"), &Mixed);
  EXPECT_TRUE(Modules.HasModule("config"));
  EXPECT_FALSE(Modules.HasModule("CONFIG")); // the caller lower-cases
  EXPECT_TRUE(Modules.HasModule("ajaxconfig"));
  EXPECT_EQ(Modules.FindModule("missing"), nullptr);
  EXPECT_EQ(Modules.Count(), 2u);
}

TEST(HTTPServerModulesTest, ModulesForPaths)
{
  THTTPServerModules Modules;
  TNamedModule Plain("config");
  TNamedModule Api("Api", "/api");
  TNamedModule Cgi("cgi", "", ".CGI");
  TNamedModule Endpoints("endpoints");
  // The handlers are null because this test only looks modules up and never serves a request.
  Cgi.AddEndpoint("/a/b.CGI", nullptr);
  Endpoints.AddEndpoint("/status", nullptr);
  for (THTTPServerModule* Module : std::vector<THTTPServerModule*>{&Plain, &Api, &Cgi, &Endpoints})
    Modules.RegisterModule(*Module);
  struct TCase
  {
    const char* Path;
    const char* Module; // nullptr: none
  };
  // The extension is compared without regard to case, but the endpoint is not: "/a/b.cgi" leads to
  // the ".CGI" module as candidate and then fails, as its endpoint is "/a/b.CGI".
  const TCase Cases[] = {
      {"/api", "Api"},          {"/api/x/y", "Api"}, {"/apix", nullptr}, // whole segments only
      {"/a/b.CGI", "cgi"},      // the extension's candidate, with its endpoint
      {"/a/b.cgi", nullptr},    // endpoints are exact
      {"/a/c.cgi", nullptr},    // the candidate does not serve it
      {"/a.cgi/b", nullptr},    // the dot is not in the last segment
      {"/a/.cgi", nullptr},     // a leading dot starts no extension
      {"/status", "endpoints"}, // the others, for their own endpoints
      {"/status/x", nullptr},   {"/exec", nullptr},  {"/index.html", nullptr},
  };
  for (const TCase& Case : Cases)
  {
    // A failed lookup must leave the caller's string alone, hence the marker value.
    std::string Name = "unchanged";
    const bool Found = Modules.FindModuleForPath(Case.Path, Name);
    EXPECT_EQ(Found, Case.Module != nullptr) << Case.Path;
    EXPECT_EQ(Name, Case.Module != nullptr ? Case.Module : "unchanged") << Case.Path;
  }
}

TEST(HTTPServerModulesTest, PathExtensions)
{
  struct TCase
  {
    const char* Path;
    const char* Extension;
  };
  // A backslash separates segments just like a slash, so "/a.b\c" has no extension. In "/a/.x.y"
  // the leading dot is passed over and the second one counts. A trailing dot yields "." and not an
  // empty string.
  const TCase Cases[] = {
      {"/a/b.CGI", ".cgi"}, {"/a.cgi/b", ""}, {"/a/.cgi", ""}, {"/a/x.tar.GZ", ".gz"}, {"/a\\b.js", ".js"},
      {"/a.b\\c", ""},      {"/", ""},        {"", ""},        {"/a/.x.y", ".y"},      {"/a/trailing.", "."},
  };
  for (const TCase& Case : Cases)
    EXPECT_EQ(RequestPathExtension(Case.Path), Case.Extension) << Case.Path;
}

TEST(HTTPServerModuleTest, HTTPSOnlyRedirects)
{
  struct TCase
  {
    const char* Target;
    bool IsHTTPS;
    const char* Location; // nullptr: served
  };
  // The query survives the redirect, but a question mark with nothing after it is dropped.
  const TCase Cases[] = {
      {"/x?a=1", false, "https://box.example/x?a=1"},
      {"/x", false, "https://box.example/x"},
      {"/x?", false, "https://box.example/x"},
      {"/x?a=1", true, nullptr},
  };
  for (const TCase& Case : Cases)
  {
    SCOPED_TRACE(Case.Target);
    TNamedModule Module("secure");
    Module.SetHTTPSOnly(true);
    TModuleExchange Exchange(Case.Target, Case.IsHTTPS);
    Module.ServeRequest(Exchange.Connection);
    if (Case.Location != nullptr)
    {
      // The redirect is the whole answer; the module's own handler must not run.
      EXPECT_EQ(Module.Handled, 0);
      EXPECT_NE(Exchange.Output().find("HTTP/1.1 302 "), std::string::npos);
      EXPECT_NE(Exchange.Output().find("Location: " + std::string(Case.Location) + "\r\n"),
                std::string::npos);
    }
    else
      EXPECT_EQ(Module.Handled, 1);
  }
}

TEST(HTTPServerModuleTest, ExceptionsAreLoggedWithoutAReply)
{
  test::TCaptureLog Log;
  TNamedModule Module("broken");
  // The module throws before it would reply, so the empty output shows that ServeRequest swallows
  // the exception and sends nothing in its place.
  Module.Throws = true;
  Module.SetLogRequests(true);
  TModuleExchange Exchange("/exec?module=broken");
  Module.ServeRequest(Exchange.Connection);
  EXPECT_TRUE(Exchange.Output().empty());
  // The logged address leaves out the query "?module=broken".
  EXPECT_TRUE(Log.Contains("[broken] [client.example] Requested box.example/exec"));
  bool Critical = false;
  // Severity and text have to match on one and the same entry; two entries that each match by half
  // do not count.
  for (const auto& [Severity, Text] : Log.Entries())
    Critical |= Severity == lsCritical &&
                Text == "Internal Error - Code [broken] [client.example] Exception occured while serving "
                        "box.example/exec; Message: module broke";
  EXPECT_TRUE(Critical);
}

TEST(HTTPServerModuleTest, EndpointsAndTheirErrors)
{
  test::TCaptureLog Log;
  TManualClock Clock;
  TSeededRandom Random;
  TNamedModule Module("api");
  // With these two in place the throttle's pause is recorded in Clock.Sleeps, where it can be
  // counted.
  Module.SetClock(Clock);
  Module.SetRandom(Random);
  Module.SetUseEndpoints(true);
  Module.Replies = false;
  Module.AddEndpoint("/good", [](THTTPConnection& R) { R.SendText("good", "text/plain", 0); });
  Module.AddEndpoint("/bad", [](THTTPConnection&) { throw std::runtime_error("endpoint broke"); });
  struct TCase
  {
    const char* Target;
    const char* StatusLine;
    const char* BodyHas;
  };
  // An exception inside an endpoint becomes a 500 reply, unlike one thrown by the module's own
  // handler, which sends nothing.
  const TCase Cases[] = {
      {"/good", "HTTP/1.1 200 ", "good"},
      {"/bad", "HTTP/1.1 500 ", "Endpoint /bad caused an internal server error"},
      {"/none", "HTTP/1.1 404 ", "No request handler found"},
  };
  for (const TCase& Case : Cases)
  {
    SCOPED_TRACE(Case.Target);
    TModuleExchange Exchange(Case.Target);
    Module.ServeRequest(Exchange.Connection);
    EXPECT_EQ(Exchange.Output().rfind(Case.StatusLine, 0), 0u);
    EXPECT_NE(Exchange.Output().find(Case.BodyHas), std::string::npos);
  }
  // The two errors were throttled and logged.
  EXPECT_EQ(Clock.Sleeps.size(), 2u);
  EXPECT_TRUE(Log.Contains("[api] [client.example] Serving box.example/none caused error 404: No request "
                           "handler found"));
}

TEST(HTTPServerModuleTest, ThrottleDelays)
{
  struct TCase
  {
    int32_t Factor;
    uint32_t Shortest;
    uint32_t Longest;
  };
  // A pause is a random draw divided by ten as a whole number. For factor 1, a draw of 50 gives
  // the shortest pause, 5, and one of 999 gives the longest, 99. Zero and negative factors switch
  // the throttle off.
  const TCase Cases[] = {{0, 0, 0}, {-3, 0, 0}, {1, 5, 99}, {10, 50, 999}};
  for (const TCase& Case : Cases)
  {
    SCOPED_TRACE(Case.Factor);
    TManualClock Clock;
    TSeededRandom Random;
    TNamedModule Module("m");
    Module.SetClock(Clock);
    Module.SetRandom(Random);
    Module.SetThrottleFactor(Case.Factor);
    for (int i = 0; i < 200; ++i)
      Module.Throttle();
    if (Case.Factor <= 0)
    {
      EXPECT_TRUE(Clock.Sleeps.empty());
      // Switched off means that not even a random number is drawn.
      EXPECT_TRUE(Random.Draws.empty());
      continue;
    }
    // Fatal on purpose: the loop below indexes the recorded sleeps and draws.
    ASSERT_EQ(Clock.Sleeps.size(), 200u);
    for (size_t i = 0; i < Clock.Sleeps.size(); ++i)
    {
      EXPECT_GE(Clock.Sleeps[i], Case.Shortest);
      EXPECT_LE(Clock.Sleeps[i], Case.Longest);
      EXPECT_EQ(Clock.Sleeps[i], Random.Draws[i] / 10);
    }
  }
}

// Each thread draws from a state of its own: threads started together do
// not repeat each other's sequence.
TEST(HTTPServerModuleTest, PerThreadRandomSourcesDiffer)
{
  // Sized before any thread starts and not resized afterwards, so the references the threads hold
  // stay valid. Each thread writes only to its own vector and needs no lock.
  std::vector<std::vector<uint32_t>> Drawn(4);
  std::vector<std::thread> Threads;
  for (auto& Values : Drawn)
    Threads.emplace_back(
        [&Values]()
        {
          for (int i = 0; i < 8; ++i)
            Values.push_back(TRandomSource::PerThread().NextInRange(0, 0xFFFFFFFFu));
        });
  // All threads must have ended before their vectors are read.
  for (auto& Thread : Threads)
    Thread.join();
  // Equal sequences collapse into one element, so a full count proves that they all differ. With
  // eight 32-bit draws each, a match by chance is out of the question in practice.
  const std::set<std::vector<uint32_t>> Distinct(Drawn.begin(), Drawn.end());
  EXPECT_EQ(Distinct.size(), Drawn.size());
}

} // namespace
} // namespace corvalin
