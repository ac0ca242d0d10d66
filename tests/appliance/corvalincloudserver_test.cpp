#include "appliance/configfiles.h"
#include "appliance/corvalincloudserver.h"
#include "appliance/masterconfigobject.h"
#include "appliance/routerconfigurationstatus.h"
#include "foundation/programpaths.h"
#include "foundation/textfile.h"
#include "serverfixture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

using namespace corvalin;
using namespace corvalin::test;

namespace
{

using TLines = std::vector<std::pair<TLogSeverity, std::string>>;

class CorvalinCloudServer : public TServerTest
{
protected:
  // Each test leaves the status as it found it.
  ~CorvalinCloudServer() override { SetRouterConfigurationStatus(FSavedStatus); }
  TRouterConfigurationStatus FSavedStatus = GetRouterConfigurationStatus();
};

const char* const DefaultMessage = "Creating default configuration after factory reset";

} // namespace

TEST_F(CorvalinCloudServer, WithoutAnyConfigurationTheDefaultIsWritten)
{
  Create();
  Server->CreateConfiguration();
  EXPECT_TRUE(Server->DefaultConfiguration());
  EXPECT_EQ(Server->ConfigurationFilePath(), ConfigurationBinPath());
  EXPECT_EQ(FileToString(ConfigurationXMLPath()), DefaultConfigurationText());
  struct stat Info;
  ASSERT_EQ(::stat(ConfigurationXMLPath().c_str(), &Info), 0);
  EXPECT_EQ(Info.st_mode & 0777, 0600u);
  EXPECT_EQ(Log.Entries(), (TLines{{lsNotice, DefaultMessage}}));

  TMasterConfigObject* Master = Server->MasterConfigObject();
  ASSERT_NE(Master, nullptr);
  EXPECT_EQ(GetMasterConfigObject(), Master);
  EXPECT_EQ(Master->Server(), Server.get());
  EXPECT_TRUE(Server->Initialised());
  Server.reset();
  EXPECT_EQ(GetMasterConfigObject(), nullptr);
}

TEST_F(CorvalinCloudServer, ExistingFilesAreNeverOverwritten)
{
  struct TCase
  {
    const char* File;
    const char* Content;
  };
  for (const TCase& Case : {TCase{"etc/config-ng.xml", "<CONFIGURATION><X/></CONFIGURATION>"},
                            TCase{"etc/config-ng.bin", "encrypted"}})
  {
    Server.reset();
    Log.Clear();
    TTestPaths Fresh;
    Fresh.Write(Case.File, Case.Content);
    Create();
    Server->CreateConfiguration();
    EXPECT_FALSE(Server->DefaultConfiguration()) << Case.File;
    EXPECT_EQ(FileToString(Fresh.Path(Case.File)), Case.Content);
    EXPECT_FALSE(Log.Contains(DefaultMessage));
  }
  EXPECT_FALSE(Paths.Exists("etc/config-ng.xml")) << "the .bin case wrote an .xml file";
}

TEST_F(CorvalinCloudServer, ClassicFileBecomesTheConfigurationInsteadOfTheDefault)
{
  Paths.Write("etc/config.xml", "<CONFIGURATION>\n<A>classic</A>\n</CONFIGURATION>\n");
  Create();
  Server->CreateConfiguration();
  EXPECT_FALSE(Server->DefaultConfiguration());
  EXPECT_EQ(FileToString(ConfigurationXMLPath()), "<CONFIGURATION>\n<A>classic</A>\n</CONFIGURATION>\n");
  ASSERT_EQ(Log.Entries().size(), 1u);
  EXPECT_EQ(Log.Entries()[0].first, lsNotice);
  EXPECT_NE(Log.Entries()[0].second.find("the configuration has been converted"), std::string::npos);
}

TEST_F(CorvalinCloudServer, EmptyBinFileCountsAsMissing)
{
  Paths.Write("etc/config-ng.bin", "");
  Create();
  Server->CreateConfiguration();
  EXPECT_TRUE(Server->DefaultConfiguration());
}

TEST_F(CorvalinCloudServer, BootstrapTunesTheKernelAndLocksTheConfiguration)
{
  SetRouterConfigurationStatus(rcUnconfigured);
  Create();
  Server->Bootstrap();
  EXPECT_EQ(GetRouterConfigurationStatus(), rcConfiguredLocked);
  EXPECT_EQ(Tunables.Written, NetworkTunables(TCorvalinCloudServer::InstalledMemoryMiB(),
                                              TCorvalinCloudServer::SocketBufferSize));
  EXPECT_EQ(Server->GetWebpath(), WebDirectory());
  EXPECT_EQ(Server->WebRoot(), WebDirectory());
  EXPECT_EQ(Server->DNSServer(), "172.23.0.1");
  // The steps that log, in their order (the open-file limit logs its own
  // result between them).
  std::vector<std::string> Steps;
  for (const std::string& Message : Log.Messages())
    if (Message.find("open file limit") == std::string::npos &&
        Message.find("Open file limit") == std::string::npos)
      Steps.push_back(Message);
  EXPECT_EQ(Steps, (std::vector<std::string>{"Loading TLS Diffie-Hellman parameters", "Creating DNS Resolver",
                                             "Setting network performance parameters"}));
}

TEST_F(CorvalinCloudServer, BootstrapClearsTheFirmwareImageCaches)
{
  const std::string Wan = WanFirmwareDirectory();
  const std::string Wwan = WwanImagesCacheDirectory();
  std::filesystem::create_directories(Wan + "sub");
  std::filesystem::create_directories(Wwan);
  Paths.Write(Wan.substr(Paths.Path("").size()) + "sub/image.bin", "x");
  Create();
  Server->Bootstrap();
  EXPECT_FALSE(std::filesystem::exists(Wan));
  EXPECT_FALSE(std::filesystem::exists(Wwan));
  EXPECT_TRUE(Log.Contains("Clearing WAN firmware image cache"));
  EXPECT_TRUE(Log.Contains("Clearing old WAN firmware image cache"));

  Server.reset();
  Log.Clear();
  Create();
  Server->Bootstrap();
  EXPECT_FALSE(Log.Contains("firmware image cache")) << "nothing to clear";
}

TEST_F(CorvalinCloudServer, RouterServicesEndReadyForRequests)
{
  for (bool Default : {false, true})
  {
    Server.reset();
    Log.Clear();
    TTestPaths Fresh;
    if (!Default)
      Fresh.Write("etc/config-ng.bin", "encrypted");
    TFakeCommandRunner FreshCommands;
    Create();
    Server->CreateConfiguration();
    Server->Bootstrap();
    ASSERT_TRUE(Server->StartServices(hmAll, false));
    Server->StartRouterServices();
    EXPECT_EQ(GetRouterConfigurationStatus(), Default ? rcUnconfigured : rcConfiguredLocked);
    EXPECT_EQ(FreshCommands.ShellCommands(), std::vector<std::string>{"killall ospfd; killall bgpd"});
    const std::vector<std::string> Messages = Log.Messages();
    const auto Ready = std::find(Messages.begin(), Messages.end(), "Init done, System ready for requests.");
    ASSERT_NE(Ready, Messages.end());
    ASSERT_NE(Ready + 1, Messages.end());
    EXPECT_EQ(*(Ready + 1), "Starting HTTP/HTTPS servers");
    EXPECT_NE(std::find(Messages.begin(), Ready, "Starting Resolver"), Ready);
    EXPECT_TRUE(Server->BindListeners());
  }
}

TEST_F(CorvalinCloudServer, ListenersAreBoundOnlyOnceStarted)
{
  Create();
  EXPECT_FALSE(Server->BindListeners());
  ASSERT_TRUE(Server->StartServices(hmAll, false));
  EXPECT_TRUE(Server->BindListeners());
  Server->Run(false, false);
  EXPECT_FALSE(Server->BindListeners());
}

TEST_F(CorvalinCloudServer, CreateDNSResolverIsCreateOnce)
{
  Create();
  Server->CreateDNSResolver();
  Server->CreateDNSResolver();
  EXPECT_EQ(Log.Messages(), std::vector<std::string>{"Creating DNS Resolver"});
}

TEST_F(CorvalinCloudServer, TunnelsThatNeverGoAwayArePolledFiveTimes)
{
  struct TCase
  {
    int DisconnectedAtPoll; // 0: never
    std::vector<std::string> Expected;
  };
  const std::string Active = "Tunnels are still active";
  const std::string Gone = "All tunnels are disconnected";
  for (const TCase& Case :
       {TCase{0, {Active, Active, Active, Active, Active}}, TCase{1, {Gone}},
        TCase{3, {Active, Active, Gone}}, TCase{5, {Active, Active, Active, Active, Gone}}})
  {
    Log.Clear();
    int Polls = 0;
    std::vector<uint32_t> Sleeps;
    TCorvalinCloudServer::WaitForTunnelsToDisconnect([&] { return ++Polls == Case.DisconnectedAtPoll; },
                                                     [&](uint32_t Ms) { Sleeps.push_back(Ms); });
    EXPECT_EQ(Log.Messages(), Case.Expected) << Case.DisconnectedAtPoll;
    EXPECT_EQ(Sleeps, std::vector<uint32_t>(Case.Expected.size(), 1000));
  }
}
