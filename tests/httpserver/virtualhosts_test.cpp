/*
 * Exercises how a set of virtual hosts is filled, frozen and searched, and what a single host
 * derives from its setup. Hosts enter the set under a list of names, optionally tied to a listener
 * address, and choosing one tries the name, then the address, then the default host. Modules and
 * websocket subprotocols registered with the set have to show up in its hosts. The last two tests
 * build hosts directly and check the web root descriptor and the choice of certificate storage.
 */
#include "httpserver/virtualhosts.h"

#include "foundation/memorycertstorage.h"
#include "httpserver/httpservermodule.h"
#include "tests/foundation/tlstestpeer.h"
#include "tests/support/tempfolder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvalin
{
namespace
{

// Blanks, tabs and commas all separate, and a run of them counts once, so the doubled comma
// between b and c yields no empty name. Quotes keep a blank inside a name. An empty or blank list
// still yields one empty name, the one the default host is found under.
TEST(VirtualHostsTest, HostNameLists)
{
  struct TCase
  {
    const char* Names;
    std::vector<std::string> Split;
  };
  const TCase Cases[] = {
      {"", {""}},
      {"   ", {""}},
      {"A.Example", {"a.example"}},
      {"a.example b.example", {"a.example", "b.example"}},
      {"a.example,b.example", {"a.example", "b.example"}},
      {" a ,\tb ,, c ", {"a", "b", "c"}},
      {"\"x y\",z", {"x y", "z"}},
  };
  for (const TCase& Case : Cases)
    EXPECT_EQ(SplitHostNames(Case.Names), Case.Split) << Case.Names;
}

TEST(VirtualHostsTest, HostsByNameWildcardAddressAndDefault)
{
  THTTPVirtualHosts Hosts;
  const THTTPVirtualHostSetup Setup;
  ASSERT_TRUE(Hosts.AddHost("A.B.C, other.example", Setup));
  ASSERT_TRUE(Hosts.AddHost("*.b.c", Setup));
  // The call succeeds although one of its names is taken, and second.example is still added.
  ASSERT_TRUE(Hosts.AddHost("other.example second.example", Setup)); // other.example stays with the first
  ASSERT_TRUE(Hosts.AddBoundHost(0x0A000001, "bound.example", Setup));
  ASSERT_TRUE(Hosts.AddBoundHost(0x0A000001, "late.example", Setup)); // the address stays with the first
  THTTPVirtualHost* ABC = Hosts.FindHost("a.b.c");
  THTTPVirtualHost* Wild = Hosts.FindHost("x.b.c");
  THTTPVirtualHost* Second = Hosts.FindHost("second.example");
  THTTPVirtualHost* Bound = Hosts.FindHost("bound.example");
  ASSERT_NE(ABC, nullptr);
  ASSERT_NE(Wild, nullptr);
  ASSERT_NE(Second, nullptr);
  // The name a.b.c also fits the pattern *.b.c, so the exact entry has to win over the wildcard.
  EXPECT_NE(ABC, Wild);
  struct TCase
  {
    const char* Name;
    THTTPVirtualHost* Host;
  };
  // The wildcard stands for exactly one label: y.b.c fits, while b.c has no label in its place and
  // x.a.b.c has two. The empty name finds nothing until a default host is added.
  const TCase Cases[] = {
      {"A.B.C", ABC},       {"other.example", ABC},     {"Y.b.C", Wild}, {"b.c", nullptr},
      {"x.a.b.c", nullptr}, {"second.example", Second}, {"", nullptr},   {"nobody", nullptr},
  };
  for (const TCase& Case : Cases)
    EXPECT_EQ(Hosts.FindHost(Case.Name), Case.Host) << Case.Name;
  EXPECT_EQ(Hosts.FindHostByListener(0x0A000001), Bound);
  EXPECT_EQ(Hosts.FindHostByListener(0x0A000002), nullptr);
  // A host reports the first name of its list, in lower case.
  EXPECT_EQ(ABC->GetHostName(), "a.b.c");
  // No default host yet: a stranger finds nothing.
  EXPECT_EQ(Hosts.ChooseHost("stranger:80", 0x0A000002), nullptr);
  ASSERT_TRUE(Hosts.AddHost("", Setup));
  THTTPVirtualHost* Default = Hosts.FindHost("");
  ASSERT_NE(Default, nullptr);
  EXPECT_EQ(Default->GetHostName(), "");
  // The port is ignored in the lookup, and a matching name beats the host bound to the listener
  // address.
  EXPECT_EQ(Hosts.ChooseHost("a.b.c:8080", 0x0A000001), ABC);
  EXPECT_EQ(Hosts.ChooseHost("stranger:80", 0x0A000001), Bound);
  EXPECT_EQ(Hosts.ChooseHost("stranger", 0x0A000002), Default);
  EXPECT_EQ(Hosts.ChooseHost("", 0), Default);
}

TEST(VirtualHostsTest, OnlyTheDefaultHostServesEveryName)
{
  THTTPVirtualHosts Hosts;
  ASSERT_TRUE(Hosts.AddHost("", THTTPVirtualHostSetup{}));
  THTTPVirtualHost* Default = Hosts.FindHost("");
  for (const char* Name : {"appliance", "10.0.0.1:443", "a.b.c", "[::1]:80"})
  {
    // FindHost reports a plain miss for an unknown name; falling back to the default host is left
    // to ChooseHost.
    EXPECT_EQ(Hosts.FindHost(Name), nullptr) << Name;
    EXPECT_EQ(Hosts.ChooseHost(Name, 0x7F000001), Default) << Name;
  }
}

TEST(VirtualHostsTest, RegistrationsReachEveryHostUntilFrozen)
{
  THTTPVirtualHosts Hosts;
  THTTPServerModule Early("early");
  THTTPServerModule Middle("middle");
  THTTPServerModule Late("late");
  int Accepted = 0;
  ASSERT_TRUE(Hosts.RegisterModule(Early));
  ASSERT_TRUE(
      Hosts.RegisterWebsocketSubprotocol("ajaxmessages", [&Accepted](THTTPConnection&) { ++Accepted; }));
  ASSERT_TRUE(Hosts.AddHost("one", THTTPVirtualHostSetup{}));
  ASSERT_TRUE(Hosts.AddHost("two", THTTPVirtualHostSetup{}));
  // Both hosts exist by now, so this registration must reach them afterwards, whereas the earlier
  // ones had to be handed on when each host was added.
  ASSERT_TRUE(Hosts.RegisterModule(Middle));
  Hosts.Freeze();
  EXPECT_FALSE(Hosts.RegisterModule(Late));
  EXPECT_FALSE(Hosts.RegisterWebsocketSubprotocol("late", nullptr));
  EXPECT_FALSE(Hosts.AddHost("three", THTTPVirtualHostSetup{}));
  EXPECT_EQ(Hosts.Count(), 2u);
  for (const char* Name : {"one", "two"})
  {
    SCOPED_TRACE(Name);
    THTTPVirtualHost* Host = Hosts.FindHost(Name);
    ASSERT_NE(Host, nullptr);
    EXPECT_EQ(Host->Modules().FindModule("early"), &Early);
    EXPECT_EQ(Host->Modules().FindModule("middle"), &Middle);
    EXPECT_EQ(Host->Modules().FindModule("late"), nullptr);
    EXPECT_NE(Host->WebsocketSubprotocols().Find("ajaxmessages"), nullptr);
    EXPECT_EQ(Host->WebsocketSubprotocols().Find("late"), nullptr);
  }
}

TEST(VirtualHostsTest, WebRootDescriptor)
{
  TTempFolder Folder;
  THTTPVirtualHostSetup Setup;
  Setup.WebRoot = Folder.Path().string();
  THTTPVirtualHost Host({""}, Setup);
  EXPECT_GE(Host.WebRootDescriptor(), 0);
  Setup.WebRoot = Folder.File("missing");
  // A missing folder does not stop the construction; it shows only as descriptor -1.
  THTTPVirtualHost Missing({""}, Setup);
  EXPECT_EQ(Missing.WebRootDescriptor(), -1);
}

// The host's own storage takes over from the fallback as soon as it holds a
// certificate with its key (made after the listener exists), and gives it
// back when emptied.
TEST(VirtualHostsTest, PresentedCertificatesFollowTheOwnStorage)
{
  test::TTestCertificates Certificates;
  TElMemoryCertStorage Own;
  TElMemoryCertStorage Fallback;
  THTTPVirtualHostSetup Setup;
  Setup.CertStorage = &Own;
  Setup.FallbackCertStorage = &Fallback;
  THTTPVirtualHost Host({""}, Setup);
  EXPECT_EQ(&Fallback, Host.PresentedCertStorage()) << "empty";

  // A certificate without its key cannot serve a handshake.
  ASSERT_EQ(1, Own.LoadFromBufferPEM(test::ReadWholeFile(Certificates.CertPath("server"))));
  EXPECT_EQ(&Fallback, Host.PresentedCertStorage()) << "no key";
  // Without this the keyless certificate would stay in the storage beside the one loaded next.
  Own.Clear();
  Certificates.LoadInto(Own, "server");
  // Host was built while Own was empty, so the choice has to follow the storage's present content.
  EXPECT_EQ(&Own, Host.PresentedCertStorage()) << "with its key";
  Own.Clear();
  EXPECT_EQ(&Fallback, Host.PresentedCertStorage()) << "emptied again";

  // Without a fallback the own storage is presented whatever it holds.
  THTTPVirtualHostSetup Plain;
  Plain.CertStorage = &Own;
  // Own was cleared above, so here even an empty storage is presented.
  EXPECT_EQ(&Own, THTTPVirtualHost({""}, Plain).PresentedCertStorage());
  THTTPVirtualHostSetup OnlyFallback;
  OnlyFallback.FallbackCertStorage = &Fallback;
  EXPECT_EQ(&Fallback, THTTPVirtualHost({""}, OnlyFallback).PresentedCertStorage());
}

} // namespace
} // namespace corvalin
