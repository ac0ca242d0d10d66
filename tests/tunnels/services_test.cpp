// The tunnels' start-up steps: the certificate settings hung into the
// configuration root and taken out again before they are freed, the private
// key kept from the configurator while still saved, and the session cache
// made and freed at its steps.
#include "appliance/commandline.h"
#include "appliance/corvalincloudserver.h"
#include "appliance/masterconfigobject.h"
#include "appliance/serviceslots.h"
#include "config/configurator.h"
#include "config/deviceidentity.h"
#include "foundation/lifetimemanager.h"
#include "foundation/memorycertstorage.h"
#include "tests/appliance/fakeprocess.h"
#include "tests/appliance/testpaths.h"
#include "tests/support/capturelog.h"
#include "tests/support/memorystorage.h"
#include "tunnels/channelconnector.h"
#include "tunnels/handshakeenvironment.h"
#include "tunnels/services.h"
#include "tunnels/tunnel.h"
#include "tunnels/tunnellistenerthread.h"
#include "tunnels/tunnelsessionpool.h"
#include "tunnels/vpncert.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace corvalin
{

namespace
{

class TunnelsServices : public ::testing::Test
{
protected:
  // The server only anchors the context: in the foreground, with its process
  // actions faked, it never forks.
  TunnelsServices()
  {
    SetCommandLine({"corvalind", "-DEBUG"});
    Server = std::make_unique<TCorvalinCloudServer>("Corvalin", false);
    InstallTunnelsServices(Slots);
  }
  ~TunnelsServices() override
  {
    Lifetime.FreeAll();
    FreeTunnelSessionPool();
    // What the server made for itself (certificate storage, its tasklets).
    Server->LifetimeManager().FreeAll();
    Server.reset();
    SetCommandLine(SavedCommandLine);
  }

  TServiceContext Context() { return {*Server, Lifetime, Services, nullptr, nullptr, &Master}; }
  void Run(const TServiceStep& Step)
  {
    ASSERT_TRUE(Step);
    TServiceContext Step_ = Context();
    Step(Step_);
  }

  std::vector<std::string> SavedCommandLine = CommandLine();
  test::TTestPaths Paths;
  test::TFakeProcess Process;
  test::TCaptureLog Log;
  TServiceSlots Slots;
  std::unique_ptr<TCorvalinCloudServer> Server;
  TLifetimeManager Lifetime;
  TServiceRegistry Services;
  TMasterConfigObject Master;
};

} // namespace

TEST_F(TunnelsServices, FillTheirSlotsOnly)
{
  EXPECT_TRUE(Slots.CreateVPNCertificates);
  EXPECT_TRUE(Slots.CreateTunnelListener);
  EXPECT_TRUE(Slots.CreateTunnelList);
  EXPECT_TRUE(Slots.FreeTunnelSessionPool);
  // The listener exists: its start and its shutdown are the tunnels' too.
  EXPECT_TRUE(Slots.StartTunnelListener);
  EXPECT_TRUE(Slots.ShutdownTunnelListener);
  // The rest of the order belongs to other subsystems.
  EXPECT_FALSE(Slots.CreateRoutingCore);
  EXPECT_FALSE(Slots.DisconnectTunnels);
}

TEST_F(TunnelsServices, TheListenerAndTheTunnelsShareTheHandshakeEnvironment)
{
  Run(Slots.CreateTunnelListener);
  auto* Environment = Services.Find<THandshakeEnvironment>();
  ASSERT_NE(Environment, nullptr);
  EXPECT_NE(Services.Find<TTunnelListenerThread>(), nullptr);
  EXPECT_EQ(Environment->OwnSerial, DeviceIdentity().Serial);
  EXPECT_EQ(Environment->OwnBootID, DeviceIdentity().StartupIdentifier);
  Run(Slots.CreateTunnelList);
  auto* List = Services.Find<TTunnelList>();
  ASSERT_NE(List, nullptr);
  EXPECT_EQ(Environment->Tunnels, List);
  EXPECT_EQ(List->Environment().Handshake, Environment);
  EXPECT_NE(Services.Find<TChannelConnector>(), nullptr);
  // Stopping a listener that never started is quiet and leaves nothing.
  Run(Slots.ShutdownTunnelListener);
}

TEST_F(TunnelsServices, TheCertificateIsTheRootsChildUntilItIsFreed)
{
  Run(Slots.CreateVPNCertificates);
  TVPNCert* Cert = Services.Find<TVPNCert>();
  ASSERT_NE(Cert, nullptr);
  EXPECT_EQ(Master.GetMasterVPNCert(), Cert);
  EXPECT_EQ(Cert->GetOwner(), &Master);
  EXPECT_EQ(Cert->GetObjectName(), "MasterVPNCert");
  // Creating it applies nothing yet: the load that follows does.
  EXPECT_TRUE(Log.Messages().empty());

  Run(Slots.CreateTunnelList);
  EXPECT_NE(Master.GetTunnelList(), nullptr);

  Lifetime.FreeAll();
  EXPECT_EQ(Master.GetMasterVPNCert(), nullptr);
  EXPECT_EQ(Master.GetTunnelList(), nullptr);
}

TEST_F(TunnelsServices, WithoutARootTheCertificateStaysUnpublished)
{
  TServiceContext Bare{*Server, Lifetime, Services, nullptr, nullptr, nullptr};
  Slots.CreateVPNCertificates(Bare);
  ASSERT_NE(Services.Find<TVPNCert>(), nullptr);
  EXPECT_EQ(Services.Find<TVPNCert>()->GetOwner(), nullptr);
}

TEST_F(TunnelsServices, TheSessionCacheLivesFromTheListenerStepToItsFreeing)
{
  FreeTunnelSessionPool();
  Run(Slots.CreateTunnelListener);
  EXPECT_NE(TunnelSessionPool(), nullptr);
  Run(Slots.FreeTunnelSessionPool);
  EXPECT_EQ(TunnelSessionPool(), nullptr);
  // The appliance writes the step's line; the step adds none of its own.
  EXPECT_TRUE(Log.Messages().empty());
}

TEST_F(TunnelsServices, TheGeneratedKeyIsSavedButNeverReadOrLogged)
{
  Run(Slots.CreateVPNCertificates);
  TVPNCert& Cert = *Services.Find<TVPNCert>();
  Cert.Loaded();
  ASSERT_FALSE(Cert.GetPrivateKey().empty());
  ASSERT_FALSE(Cert.CertificateFingerprint().empty());

  test::TMemoryStorage Storage;
  TConfigurator Config(&Master);
  Config.SetStorage(&Storage);
  Config.Rebind();
  EXPECT_EQ(Config.GetPropertyTypeName("MASTERVPNCERT.PRIVATEKEY"), "TPasswordString");
  EXPECT_EQ(Config.GetValue("MASTERVPNCERT.PRIVATEKEY"), "");
  EXPECT_NE(Config.GetValue("MASTERVPNCERT.CERTIFICATE"), "");

  Config.Save();
  // The key's body (the line after the PEM header) goes into the saved text.
  const std::string Key = Cert.GetPrivateKey();
  const std::string Body = Key.substr(Key.find('\n') + 1, 40);
  EXPECT_NE(Storage.GetText().find(Body), std::string::npos);
  for (const std::string& Line : Log.Messages())
    EXPECT_EQ(Line.find(Body), std::string::npos) << Line;
}

} // namespace corvalin
