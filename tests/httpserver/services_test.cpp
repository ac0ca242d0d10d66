/*
 * Checks that installing the HTTP server's services fills the callable slots through which the
 * application server creates its parts, and that a server started through those slots passes its
 * connection limit on to the listener.
 */
#include "httpserver/services.h"

#include "appliance/serviceslots.h"
#include "httpserver/httpserverlistener.h"
#include "tests/appliance/serverfixture.h"

#include <gtest/gtest.h>

namespace corvalin::test
{
namespace
{

TEST(HTTPServerServices, FillTheServerSlots)
{
  TServiceSlots Slots;
  InstallHTTPServerServices(Slots);
  EXPECT_TRUE(Slots.CreateSessionList);
  EXPECT_TRUE(Slots.CreateFileCaches);
  EXPECT_TRUE(Slots.CreateHTTPListener);
  EXPECT_TRUE(Slots.RegisterRouterHTTPModules);
  EXPECT_TRUE(Slots.StartHTTPListener);
  EXPECT_TRUE(Slots.BindHTTPListener);
}

class HTTPServerServicesStart : public TServerTest
{
protected:
  // The slots are filled in the constructor, before a test body can call Create.
  HTTPServerServicesStart() { InstallHTTPServerServices(Slots); }
};

TEST_F(HTTPServerServicesStart, TheListenerTakesTheConfiguredConnectionCap)
{
  // The first round leaves the setting untouched and so checks the default; the second checks that
  // a configured value replaces it.
  for (int32_t Cap : {THTTPAppServer::DefaultMaxConnectionThreads, 40})
  {
    Create();
    // Nothing is bound on the machine's ports.
    Server->SetHTTP_Port(-1);
    Server->SetHTTPS_Port(-1);
    if (Cap != THTTPAppServer::DefaultMaxConnectionThreads)
      Server->SetMaxConnectionThreads(Cap);
    ASSERT_TRUE(Server->StartServices(0, false));
    auto* Listener = Server->Services().Find<THTTPServerListenerThread>();
    ASSERT_NE(Listener, nullptr);
    EXPECT_EQ(Listener->MaxConnectionThreads(), Cap);
    // Each round needs its own server; Listener is not used after this call.
    FreeServer();
  }
}

} // namespace
} // namespace corvalin::test
