/*
 * Runs the whole server through its life on a temporary directory tree: choosing or creating the
 * configuration, bootstrapping, starting services, binding listeners, running and stopping. The
 * usual order is Create, CreateConfiguration, Bootstrap, StartServices, StartRouterServices and
 * BindListeners, and each test goes as far along it as it needs. Results are read from the files
 * left on disk, the captured log and process-wide state such as the router configuration status.
 * Tests that go through several starts free the old server and clear the log before creating the
 * next one.
 */
#include "appliance/configfiles.h"
#include "appliance/corvalincloudserver.h"
#include "appliance/masterconfigobject.h"
#include "appliance/routerconfigurationstatus.h"
#include "appliance/routerlansettings.h"
#include "config/adminsettings.h"
#include "config/configurationstorage.h"
#include "config/deviceidentity.h"
#include "config/storagekey.h"
#include "foundation/programpaths.h"
#include "foundation/taskletmanager.h"
#include "foundation/taskletthreads.h"
#include "foundation/textfile.h"
#include "tests/appliance/serverfixture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

namespace corvalin::test
{

namespace
{

using TLines = std::vector<std::pair<TLogSeverity, std::string>>;

class CorvalinCloudServer : public TServerTest
{
protected:
  // Each test leaves the status as it found it.
  ~CorvalinCloudServer() override { SetRouterConfigurationStatus(FSavedStatus); }
  // Initialised before a test body runs, so it holds the status from before the test changed
  // anything.
  TRouterConfigurationStatus FSavedStatus = GetRouterConfigurationStatus();
};

// Its presence or absence in the log tells whether a start fell back to the default configuration.
const char* const DefaultMessage = "Creating default configuration after factory reset";

} // namespace

TEST_F(CorvalinCloudServer, WithoutAnyConfigurationTheDefaultIsStoredEncrypted)
{
  Create();
  Server->CreateConfiguration();
  EXPECT_TRUE(Server->DefaultConfiguration());
  EXPECT_EQ(Server->ConfigurationFilePath(), ConfigurationBinPath());
  ASSERT_NE(Server->Storage(), nullptr);
  EXPECT_EQ(Server->Storage()->GetText(), DefaultConfigurationText());
  EXPECT_FALSE(Paths.Exists("etc/config-ng.xml")) << "no plain file stays behind";
  // The raw bytes, not the decrypted text. The default configuration contains GROUPNAME, so
  // finding it here would mean the text was stored in the clear.
  const std::string Stored = FileToString(ConfigurationBinPath());
  EXPECT_EQ(Stored.find("GROUPNAME"), std::string::npos) << "the stored file is not encrypted";
  struct stat Info;
  ASSERT_EQ(::stat(ConfigurationBinPath().c_str(), &Info), 0);
  EXPECT_EQ(Info.st_mode & 0777, 0600u);
  // Only the first line is compared, as later ones may follow it.
  EXPECT_EQ(Log.Entries().front(), std::make_pair(lsNotice, std::string(DefaultMessage)));

  TMasterConfigObject* Master = Server->MasterConfigObject();
  ASSERT_NE(Master, nullptr);
  // The process-wide accessors must lead to the objects of this server, and after FreeServer they
  // must return null rather than a pointer to something freed.
  EXPECT_EQ(GetMasterConfigObject(), Master);
  EXPECT_EQ(Master->Server(), Server.get());
  ASSERT_NE(Server->GetAdminSettings(), nullptr);
  EXPECT_EQ(Master->GetAdminrights(), Server->GetAdminSettings());
  EXPECT_TRUE(Server->Initialised());
  EXPECT_EQ(GetConfigurator(), Server->Configurator());
  FreeServer();
  EXPECT_EQ(GetMasterConfigObject(), nullptr);
  EXPECT_EQ(GetConfigurator(), nullptr) << "the freed configurator is still the process-wide one";
}

TEST_F(CorvalinCloudServer, ExistingConfigurationIsKept)
{
  struct TCase
  {
    const char* File;
    const char* Content;
  };
  for (const TCase& Case : {TCase{"etc/config-ng.xml", "<CONFIGURATION><X/></CONFIGURATION>"},
                            TCase{"etc/config-ng.bin", "encrypted"}})
  {
    // Ends the previous pass's server before the new directory and log come into use. On the first
    // pass there is no server yet.
    FreeServer();
    Log.Clear();
    TTestPaths Fresh;
    Fresh.Write(Case.File, Case.Content);
    Create();
    Server->CreateConfiguration();
    EXPECT_FALSE(Server->DefaultConfiguration()) << Case.File;
    EXPECT_FALSE(Log.Contains(DefaultMessage));
    // The two files are judged differently. The .bin content is no real ciphertext, so what counts
    // is that its bytes stay untouched; the .xml content is readable and has to turn up in the
    // storage.
    if (std::string(Case.File) == "etc/config-ng.bin")
    {
      EXPECT_EQ(FileToString(Fresh.Etc("config-ng.bin")), Case.Content);
    }
    else
      EXPECT_EQ(Server->Storage()->GetText(), Case.Content) << "the .xml file is what the storage holds";
  }
}

TEST_F(CorvalinCloudServer, ClassicFileBecomesTheConfigurationInsteadOfTheDefault)
{
  Paths.Write("etc/config.xml", "<CONFIGURATION>\r\n<A>classic</A>\r\n</CONFIGURATION>");
  Create();
  Server->CreateConfiguration();
  EXPECT_FALSE(Server->DefaultConfiguration());
  // Converted line by line, so CR LF has become LF and a final newline has been added. The result
  // then goes on into the encrypted file, as the next check shows.
  EXPECT_EQ(Server->Storage()->GetText(), "<CONFIGURATION>\n<A>classic</A>\n</CONFIGURATION>\n");
  EXPECT_TRUE(Paths.Exists("etc/config-ng.bin"));
  EXPECT_TRUE(Log.Contains("the configuration has been converted"));
  EXPECT_FALSE(Log.Contains(DefaultMessage));
}

// An empty file holds no configuration: the default takes its place, and
// an empty plain file in particular must not stop the start.
TEST_F(CorvalinCloudServer, EmptyFilesCountAsMissing)
{
  // Each file empty on its own, then both together, since either one could wrongly be taken for an
  // existing configuration.
  for (const std::vector<const char*>& Files : std::vector<std::vector<const char*>>{
           {"etc/config-ng.bin"}, {"etc/config-ng.xml"}, {"etc/config-ng.bin", "etc/config-ng.xml"}})
  {
    FreeServer();
    Log.Clear();
    TTestPaths Fresh;
    for (const char* File : Files)
      Fresh.Write(File, "");
    Create();
    // ASSERT, because the checks below use the storage that this call sets up.
    ASSERT_NO_THROW(Server->CreateConfiguration()) << Files.back();
    EXPECT_TRUE(Server->DefaultConfiguration()) << Files.back();
    EXPECT_EQ(Server->Storage()->GetText(), DefaultConfigurationText()) << Files.back();
    EXPECT_FALSE(Fresh.Exists("etc/config-ng.xml")) << Files.back();
  }
}

TEST_F(CorvalinCloudServer, BootstrapTunesTheKernelAndLocksTheConfiguration)
{
  // Starts from another status than the one expected, so that rcConfiguredLocked below is known to
  // come from Bootstrap.
  SetRouterConfigurationStatus(rcUnconfigured);
  Create();
  Server->CreateConfiguration();
  Log.Clear();
  Server->Bootstrap();
  EXPECT_EQ(GetRouterConfigurationStatus(), rcConfiguredLocked);
  // The expected values are computed from the memory sizes of the machine running the test, so the
  // comparison does not depend on a particular host.
  EXPECT_EQ(Tunables.Written, NetworkTunables(MemorySizes().TotalMiB, MemorySizes().SocketBufferSize));
  EXPECT_EQ(Server->GetWebpath(), WebDirectory());
  EXPECT_EQ(Server->WebRoot(), WebDirectory());
  EXPECT_EQ(Server->DNSServer(), "172.23.0.1");
  // The steps that log, in their order; the open-file limit, the resolver
  // and the root user of the default configuration log between them.
  const std::vector<std::string> Messages = Log.Messages();
  // Keeps just the four known messages, in logged order. A missing, repeated or swapped step makes
  // this list differ from the expected one.
  std::vector<std::string> Steps;
  for (const std::string& Message : Messages)
    if (Message == "Loading TLS Diffie-Hellman parameters" || Message == "Creating DNS Resolver" ||
        Message == "Setting network performance parameters" || Message == "Finished reading configuration")
      Steps.push_back(Message);
  EXPECT_EQ(Steps, (std::vector<std::string>{"Loading TLS Diffie-Hellman parameters", "Creating DNS Resolver",
                                             "Setting network performance parameters",
                                             "Finished reading configuration"}));
}

// With the services of every subsystem in their slots.
TEST_F(CorvalinCloudServer, StartUpLogsItsStepsInOrder)
{
  // Steps that do nothing let the start-up walk through these slots and log its lines without the
  // real subsystems. The loop goes over pointers to members, so Slots.*Slot is a different field
  // on each pass.
  const TServiceStep Nothing = [](TServiceContext&) {};
  for (TServiceStep TServiceSlots::*Slot :
       {&TServiceSlots::CreateARPResolver, &TServiceSlots::CreateRouteResolver,
        &TServiceSlots::CreateHTTPListener, &TServiceSlots::CreateSSHCLIListener,
        &TServiceSlots::CreateRouterHTTPModules, &TServiceSlots::RegisterRouterHTTPModules,
        &TServiceSlots::StartSNMPAgent})
    Slots.*Slot = Nothing;
  Create();
  Server->CreateConfiguration();
  Log.Clear();
  Server->Bootstrap();
  ASSERT_TRUE(Server->StartServices(hmAll, false));
  Server->StartRouterServices();
  ASSERT_TRUE(Server->BindListeners());
  // Other lines (open-file limit, configuration load, root user) may come
  // between these.
  const std::vector<std::string> Steps = {"Loading TLS Diffie-Hellman parameters",
                                          "Creating DNS Resolver",
                                          "Setting network performance parameters",
                                          "Starting ARP resolver thread",
                                          "Starting route resolver thread",
                                          "Corvalin starting up",
                                          "Loading HTTPS CA certificates",
                                          "Using webspace root directory " + WebDirectory(),
                                          "Caching webspace",
                                          "Creating HTTP/HTTPS servers",
                                          "Creating HTTP/HTTPS server modules",
                                          "Starting CLI server",
                                          "Creating router HTTP/HTTPS server modules",
                                          "Registering router HTTP/HTTPS server modules",
                                          "Starting Resolver",
                                          "Starting SNMP service",
                                          "Init done, System ready for requests.",
                                          "Starting HTTP/HTTPS servers"};
  const std::vector<std::string> Messages = Log.Messages();
  // The search for each step begins just behind the previous match. A step logged too early is
  // therefore not found and is reported like a missing one, while unrelated lines in between are
  // skipped.
  auto From = Messages.begin();
  for (const std::string& Step : Steps)
  {
    const auto Found = std::find(From, Messages.end(), Step);
    ASSERT_NE(Found, Messages.end()) << "'" << Step << "' missing or out of order";
    From = Found + 1;
  }
  // The forward search above would accept a step that was logged twice, so the counts are checked
  // separately.
  for (const std::string& Step : Steps)
    EXPECT_EQ(std::count(Messages.begin(), Messages.end(), Step), 1) << Step;
}

TEST_F(CorvalinCloudServer, BootstrapClearsTheFirmwareImageCaches)
{
  const std::string Wan = WanFirmwareDirectory();
  const std::string Wwan = WwanImagesCacheDirectory();
  // The image lies in a subdirectory, so the directory can only go if it is removed with its
  // contents.
  std::filesystem::create_directories(Wan + "sub");
  std::filesystem::create_directories(Wwan);
  // Write takes a path relative to the test root, while Wan is a full path, so the root's length
  // is cut off the front. With a root of "/tmp/t/", seven characters, "/tmp/t/wan/" would leave
  // "wan/".
  Paths.Write(Wan.substr(Paths.Path("").size()) + "sub/image.bin", "x");
  Create();
  Server->CreateConfiguration();
  Server->Bootstrap();
  EXPECT_FALSE(std::filesystem::exists(Wan));
  EXPECT_FALSE(std::filesystem::exists(Wwan));
  EXPECT_TRUE(Log.Contains("Clearing WAN firmware image cache"));
  EXPECT_TRUE(Log.Contains("Clearing old WAN firmware image cache"));

  // The second start finds neither directory and must stay silent: the messages belong to an
  // actual removal, not to the check for one.
  FreeServer();
  Log.Clear();
  Create();
  Server->CreateConfiguration();
  Server->Bootstrap();
  EXPECT_FALSE(Log.Contains("firmware image cache")) << "nothing to clear";
}

TEST_F(CorvalinCloudServer, RouterServicesEndReadyForRequests)
{
  // The first pass has a stored configuration and gets a LAN address, the second has neither. That
  // makes the difference between a configured and an unconfigured router below.
  for (bool Default : {false, true})
  {
    FreeServer();
    Log.Clear();
    TTestPaths Fresh;
    if (!Default)
      Fresh.Write("etc/config-ng.xml", DefaultConfigurationText());
    // A new recorder for each pass, so that the command lists compared below hold nothing from the
    // pass before.
    TFakeCommandRunner FreshCommands;
    Slots.CreateHTTPListener = [](TServiceContext&) {};
    Create();
    Server->CreateConfiguration();
    Server->Bootstrap();
    // A LAN without address counts as unconfigured as well.
    TRouterLANSettings* LAN = Server->Services().Find<TRouterLANSettings>();
    ASSERT_NE(LAN, nullptr);
    // The address has to be set before the services start, because the status is checked right
    // after they did.
    if (!Default)
      LAN->SetIPAddress("10.0.0.1/24");
    ASSERT_TRUE(Server->StartServices(hmAll, false));
    Server->StartRouterServices();
    // Bootstrap leaves rcConfiguredLocked even with the default configuration, so rcUnconfigured
    // in the second pass is set by the steps after it.
    EXPECT_EQ(GetRouterConfigurationStatus(), Default ? rcUnconfigured : rcConfiguredLocked);
    // The first LAN file of the device restarts the LAN interface once.
    EXPECT_EQ(FreshCommands.ShellCommands(), (std::vector<std::string>{"/etc/init.d/rc.lan restart"}));
    const auto Programs = FreshCommands.ArgvCommands();
    // Searched for instead of compared with the whole list, as other programs may be run as well.
    EXPECT_NE(
        std::find(Programs.begin(), Programs.end(), std::vector<std::string>{"killall", "ospfd", "bgpd"}),
        Programs.end());
    const std::vector<std::string> Messages = Log.Messages();
    const auto Ready = std::find(Messages.begin(), Messages.end(), "Init done, System ready for requests.");
    ASSERT_NE(Ready, Messages.end());
    // Ready + 1 is dereferenced next, which is valid only if another line follows the ready
    // message.
    ASSERT_NE(Ready + 1, Messages.end());
    EXPECT_EQ(*(Ready + 1), "Starting HTTP/HTTPS servers");
    // The search ends at Ready and returns Ready when nothing is found, so this demands that the
    // resolver was started before the ready message.
    EXPECT_NE(std::find(Messages.begin(), Ready, "Starting Resolver"), Ready);
    EXPECT_TRUE(Server->BindListeners());
    // Four loads; the first that runs the post-load hooks reaches the root,
    // later ones skip what is loaded already.
    EXPECT_EQ(std::count(Messages.begin(), Messages.end(), "Finished reading configuration"), 1);
  }
}

TEST_F(CorvalinCloudServer, ListenersAreBoundOnlyOnceStarted)
{
  Create();
  // Refused before StartServices, accepted after it, and refused again once Run has returned.
  // Create alone is enough here; no configuration is needed for these answers.
  EXPECT_FALSE(Server->BindListeners());
  ASSERT_TRUE(Server->StartServices(hmAll, false));
  EXPECT_TRUE(Server->BindListeners());
  Server->Run(false, false);
  EXPECT_FALSE(Server->BindListeners());
}

// The NTP service's address watch runs on the scheduler, whose main loop
// must take its removal: the start-up never makes it (a server without a
// running loop, as here before the loop starts, would wait for ever at its
// end); the daemon starts it with the loop running, and the stop takes it off
// while the loop still runs.
TEST_F(CorvalinCloudServer, NTPAddressWatchLivesOnlyBetweenTheRunAndTheStop)
{
  Create();
  Server->CreateConfiguration();
  Server->Bootstrap();
  // A request made too early is dropped, not remembered: the watch is still absent after the
  // services have started.
  Server->StartNTPAddressWatch();
  EXPECT_FALSE(Server->NTPAddressWatchRunning()) << "before the services started";
  ASSERT_TRUE(Server->StartServices(hmAll, false));
  Server->StartRouterServices();
  ASSERT_TRUE(Server->BindListeners());
  EXPECT_FALSE(Server->NTPAddressWatchRunning()) << "the start-up itself makes none";

  // The loop runs on a thread of its own from here until after DestroyServices, so that it is
  // there to take the removal when Stop asks for it.
  auto MainLoop = TVThread::CreateRunning<TTaskletManagerMainloopThread>(GetTaskletManager());
  Server->StartNTPAddressWatch();
  EXPECT_TRUE(Server->NTPAddressWatchRunning());
  // The repeated call is deliberate. Starting twice must still leave no watch running after the
  // single stop.
  Server->StartNTPAddressWatch();
  Server->Run(false, false);
  Server->Stop();
  EXPECT_FALSE(Server->NTPAddressWatchRunning()) << "the stop took it off";
  Server->StartNTPAddressWatch();
  EXPECT_FALSE(Server->NTPAddressWatchRunning()) << "not again once stopping";
  // The services go while the loop still runs. Then the thread is told to end, the loop is
  // interrupted, and the wait comes last, since it would block on a loop that nothing had ended.
  Server->DestroyServices();
  MainLoop->Terminate();
  GetTaskletManager().InterruptMainLoop();
  MainLoop->WaitFor();
}

TEST_F(CorvalinCloudServer, CreateDNSResolverIsCreateOnce)
{
  Create();
  Server->CreateDNSResolver();
  Server->CreateDNSResolver();
  // Comparing the whole log shows that the second call neither created nor logged anything.
  EXPECT_EQ(Log.Messages(), std::vector<std::string>{"Creating DNS Resolver"});
}

TEST_F(CorvalinCloudServer, TunnelsThatNeverGoAwayArePolledFiveTimes)
{
  struct TCase
  {
    int DisconnectedAtPoll; // 0: never
    // One message per poll, so the length of this list is also the number of polls, and later the
    // number of sleeps.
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
    // The poll and the sleep are both passed in, so the test spends no real time waiting. Polls is
    // raised before it is compared and so starts at 1; it never equals 0, which is how that case
    // stands for tunnels that stay up.
    TCorvalinCloudServer::WaitForTunnelsToDisconnect([&] { return ++Polls == Case.DisconnectedAtPoll; },
                                                     [&](uint32_t Ms) { Sleeps.push_back(Ms); });
    EXPECT_EQ(Log.Messages(), Case.Expected) << Case.DisconnectedAtPoll;
    // Each poll comes with a sleep of 1000 ms, the successful one included: tunnels gone at poll 3
    // give three sleeps, not two.
    EXPECT_EQ(Sleeps, std::vector<uint32_t>(Case.Expected.size(), 1000));
  }
}

TEST_F(CorvalinCloudServer, AConfigurationThatDoesNotParseIsKeptAndNothingOverwritesIt)
{
  // ADMINRIGHTS is opened but never closed, so the text is not well-formed XML.
  const std::string Bad =
      "<CONFIGURATION>\n  <ADMINRIGHTS>\n    <ROUTERNAME>x</ROUTERNAME>\n</CONFIGURATION>\n";
  for (const char* File : {"config-ng.xml", "config-ng.bin"})
  {
    for (bool PasswordFileBefore : {false, true})
    {
      SCOPED_TRACE(std::string(File) + (PasswordFileBefore ? " with" : " without") + " a password file");
      FreeServer();
      Log.Clear();
      TTestPaths Fresh;
      if (std::string(File) == "config-ng.bin")
      {
        // Decrypts well, does not parse.
        TConfigurationDiskSwapStorage Writer(
            LoadOrCreateStorageKey(StorageKeyFileName(ConfigurationBasePath())),
            DeviceIdentity().ProductCode);
        // Written through the storage class with the key and product code, so that the server gets
        // past decryption and the parser is what fails.
        Writer.SetFileName(ConfigurationBinPath());
        Writer.SetText(Bad);
        ASSERT_TRUE(Writer.Save());
      }
      else
        Fresh.Write("etc/config-ng.xml", Bad);
      // The raw bytes as they lie on disk, encrypted in the .bin case, so that the comparisons
      // below are byte for byte.
      const std::string Stored = FileToString(Fresh.Etc(File));
      if (PasswordFileBefore)
        Fresh.Write("etc/corvalin-rootpassword", "earlier\n");
      Create();
      Server->CreateConfiguration();
      Server->Bootstrap();
      EXPECT_FALSE(Server->DefaultConfiguration());
      // Read-only is what keeps later saves from replacing the administrator's file with whatever
      // the server holds in memory.
      EXPECT_TRUE(Server->Storage()->GetReadOnly());
      EXPECT_EQ(FileToString(Fresh.Etc(File)), Stored) << "the administrator's configuration is gone";
      // The copy gets the full file name with a suffix, for example config-ng.xml.bad, and the
      // original stays where it was.
      EXPECT_EQ(FileToString(Fresh.Etc(std::string(File) + ".bad")), Stored);
      EXPECT_FALSE(Log.Contains(DefaultMessage));
      // No root password may be issued on such a start: an earlier password file keeps its
      // content, and where there was none, none appears.
      if (PasswordFileBefore)
      {
        EXPECT_EQ(FileToString(Fresh.Etc("corvalin-rootpassword")), "earlier\n");
      }
      else
        EXPECT_FALSE(Fresh.Exists("etc/corvalin-rootpassword"));
      // find(...) == 0 means that the message begins with this text. The condition adds 1 or 0 per
      // log entry, so the sum is the number of such emergencies.
      size_t Emergencies = 0;
      for (auto& [Severity, Message] : Log.Entries())
        Emergencies += Severity == lsEmergency && Message.find("Unable to load config file") == 0;
      EXPECT_EQ(Emergencies, 1u) << "once per start";
    }
  }
}

TEST_F(CorvalinCloudServer, AFreshRootUserIsStoredAtOnce)
{
  Create();
  Server->CreateConfiguration();
  Server->Bootstrap();
  // A configuration without a root user makes the start create one with a random password.
  EXPECT_TRUE(Log.Contains("random initial password"));
  // Reads the file back from disk. The test itself never calls Save, so finding the user there
  // shows that the start stored it.
  auto Reader = CreateConfigurationStorage(ConfigurationBasePath(), true, false);
  Reader->Load();
  EXPECT_NE(Reader->GetText().find("<USERNAME>root</USERNAME>"), std::string::npos) << Reader->GetText();

  // The next start finds it.
  FreeServer();
  // Without this the message of the first start would still be in the log and the last check would
  // fail.
  Log.Clear();
  Create();
  Server->CreateConfiguration();
  Server->Bootstrap();
  // Had the user not been stored, this start would create it again with another password, and the
  // one announced first would no longer work.
  EXPECT_FALSE(Log.Contains("random initial password"));
}

} // namespace corvalin::test
