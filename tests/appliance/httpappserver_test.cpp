/*
 * Drives the HTTP app server through the server fixture and checks what a start creates and logs,
 * and which settings it freezes. A recording subclass notes each module creator and then runs the
 * real one, so the mask tests see the order of calls during an ordinary start. The other tests
 * clear the captured log and then change a setting, because it depends on the server's state
 * (created, started, running) whether a change is silent, logged or refused. Create or
 * CreateStarted has to come before any use of Server, and the services must be started before Run.
 */
#include "appliance/httpappserver.h"
#include "appliance/tickcount.h"
#include "foundation/programpaths.h"
#include "tests/appliance/serverfixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>

namespace corvalin::test
{

namespace
{

using TLines = std::vector<std::pair<TLogSeverity, std::string>>;

// Notes which module creators run, in order.
class TRecordingServer : public TCorvalinCloudServer
{
public:
  using TCorvalinCloudServer::TCorvalinCloudServer;

  // Filled in call order and keeps duplicates, so a creator that is reached twice appears twice.
  std::vector<std::string> Calls;

  // As in the overrides below, the name is noted before the base creator runs. A creator that
  // calls another one therefore stands ahead of it in Calls.
  void CreateConfigModule() override
  {
    Calls.push_back("Config");
    TCorvalinCloudServer::CreateConfigModule();
  }
  void CreateConfigToolsModule() override
  {
    Calls.push_back("ConfigTools");
    TCorvalinCloudServer::CreateConfigToolsModule();
  }
  void CreateAjaxConfigModule() override
  {
    Calls.push_back("AjaxConfig");
    TCorvalinCloudServer::CreateAjaxConfigModule();
  }
  void CreateAjaxConfigToolsModule() override
  {
    Calls.push_back("AjaxConfigTools");
    TCorvalinCloudServer::CreateAjaxConfigToolsModule();
  }
  void CreateAjaxWidgetsModule() override
  {
    Calls.push_back("AjaxWidgets");
    TCorvalinCloudServer::CreateAjaxWidgetsModule();
  }
  void CreateTestDownloadModule() override
  {
    Calls.push_back("TestDownload");
    TCorvalinCloudServer::CreateTestDownloadModule();
  }
  void CreateRedirectModule() override
  {
    Calls.push_back("Redirect");
    TCorvalinCloudServer::CreateRedirectModule();
  }
  void CreateSSHCLIListener() override
  {
    Calls.push_back("SSHCLI");
    TCorvalinCloudServer::CreateSSHCLIListener();
  }
  void CreateWebsocketAdapter() override
  {
    Calls.push_back("Websocket");
    TCorvalinCloudServer::CreateWebsocketAdapter();
  }
  // Noted on each call, whether or not the base call creates anything; the full mask expects it
  // twice.
  void CreateDNSResolver() override
  {
    Calls.push_back("DNSResolver");
    TCorvalinCloudServer::CreateDNSResolver();
  }
};

struct TMaskCase
{
  uint16_t Mask;
  std::vector<std::string> Expected;
  // GoogleTest finds this by argument lookup and prints the mask in hex when a case fails, instead
  // of dumping the bytes of the struct.
  friend void PrintTo(const TMaskCase& C, std::ostream* Out) { *Out << "mask " << std::hex << C.Mask; }
};

class ModuleMask : public TServerTest, public ::testing::WithParamInterface<TMaskCase>
{
};

// A server with an HTTP server in its slot: the web lines are written.
class HTTPAppServer : public TServerTest
{
protected:
  HTTPAppServer()
  {
    // Filling the slot is what matters: the callback itself does nothing. It happens in the
    // constructor so that the slot is set before a test body calls Create.
    Slots.CreateHTTPListener = [](TServiceContext&) {};
  }
};

} // namespace

TEST_P(ModuleMask, CreatorsRunInTheirOrder)
{
  auto& Recording = Create<TRecordingServer>();
  // Asserted, because after a failed start the recorded calls would say nothing about the order.
  ASSERT_TRUE(Recording.StartServices(GetParam().Mask, false));
  EXPECT_EQ(Recording.Calls, GetParam().Expected);
  // The mask is kept as it was requested, even where bits had no effect: hmAjaxConfigTools |
  // hmAjaxWidgets runs no creator and is still returned whole.
  EXPECT_EQ(Recording.RequestedModules(), GetParam().Mask);
}

// The order belongs to the server, not to the mask. The full mask expects DNSResolver once after
// Websocket and once more after SSHCLI, which matches the last case, where SSHCLI alone also
// brings the resolver.
INSTANTIATE_TEST_SUITE_P(Masks, ModuleMask,
                         ::testing::Values(TMaskCase{hmAll,
                                                     {"Config", "ConfigTools", "TestDownload", "Redirect",
                                                      "AjaxConfig", "AjaxConfigTools", "AjaxWidgets",
                                                      "Websocket", "DNSResolver", "SSHCLI", "DNSResolver"}},
                                           TMaskCase{0, {}},
                                           // the AJAX tools and widgets only come with the AJAX configurator
                                           TMaskCase{hmAjaxConfigTools | hmAjaxWidgets, {}},
                                           TMaskCase{hmAjaxConfig | hmAjaxWidgets,
                                                     {"AjaxConfig", "AjaxWidgets"}},
                                           TMaskCase{hmRedirect | hmConfig, {"Config", "Redirect"}},
                                           // the SSH CLI listener needs the resolver first
                                           TMaskCase{hmSSHCLI, {"SSHCLI", "DNSResolver"}}));

TEST_F(HTTPAppServer, StartLogsItsStepsOnceWithTheDefaultWebRoot)
{
  Create();
  ASSERT_TRUE(Server->StartServices(0, false));
  const std::string WebRoot = ProgramDirectory() + "webspace/";
  EXPECT_EQ(Server->WebRoot(), WebRoot);
  // The whole list is compared, so an additional, missing or reordered line fails. With mask 0 the
  // step for the modules is still logged.
  EXPECT_EQ(Log.Messages(),
            (std::vector<std::string>{"Corvalin starting up", "Loading HTTPS CA certificates",
                                      "Using default webspace root directory " + WebRoot, "Caching webspace",
                                      "Creating HTTP/HTTPS servers", "Creating HTTP/HTTPS server modules"}));
  Log.Clear();
  // A second start reports success but does nothing: hmAll is not taken over, and RequestedModules
  // stays at the 0 of the first start.
  EXPECT_TRUE(Server->StartServices(hmAll, false));
  EXPECT_TRUE(Log.Entries().empty()) << "a second start logs nothing";
  EXPECT_EQ(Server->RequestedModules(), 0);
}

TEST_F(HTTPAppServer, ConfiguredWebRootWithoutCaching)
{
  Create();
  // Both settings are made before the start, while they can still decide which root is used and
  // which of the two caching lines is logged.
  Server->SetWebpath("/srv/web/");
  Server->SetWebRootCaching(false);
  ASSERT_TRUE(Server->StartServices(0, false));
  EXPECT_TRUE(Log.Contains("Using webspace root directory /srv/web/"));
  EXPECT_TRUE(Log.Contains("Webspace directory has caching disabled"));
  EXPECT_FALSE(Log.Contains("Caching webspace"));
}

namespace
{

// One setting and how to change it. Change sets the same value whenever it is called, so a second
// call on the same server is a repetition and not a change. What is the end of the expected
// notice; Name only labels a failing case.
struct TSettingCase
{
  const char* Name;
  std::function<void(THTTPAppServer&)> Change;
  const char* What;
  friend void PrintTo(const TSettingCase& C, std::ostream* Out) { *Out << C.Name; }
};

class ListenerSettings : public TServerTest, public ::testing::WithParamInterface<TSettingCase>
{
};

} // namespace

// Uses two servers. With HTTP_Port, the first goes from 80 to 8080 before its start and gets 8080
// again afterwards, both silently. The second starts with 80 and is then set to 8080, which logs
// the notice.
TEST_P(ListenerSettings, ChangeAfterTheStartNeedsARestart)
{
  Create();
  GetParam().Change(*Server);
  EXPECT_TRUE(Log.Entries().empty()) << "before the start a change is silent";
  ASSERT_TRUE(Server->StartServices(0, false));
  Log.Clear();
  GetParam().Change(*Server); // the same value again
  EXPECT_TRUE(Log.Entries().empty());
  // The first server already holds the new value, so only a fresh one with the defaults can show a
  // real change after the start. The log is cleared again to drop whatever freeing wrote.
  FreeServer();
  Log.Clear();
  Create();
  ASSERT_TRUE(Server->StartServices(0, false));
  Log.Clear();
  GetParam().Change(*Server);
  EXPECT_EQ(
      Log.Entries(),
      (TLines{{lsNotice, std::string("The web server has already started. You need to restart the server to "
                                     "change the ") +
                             GetParam().What}}));
}

// Each value has to differ from the default of its setting, for example 8443 against 443 or 2048
// against 1024. With the default value the last step would be no change and no notice would
// appear.
INSTANTIATE_TEST_SUITE_P(
    Settings, ListenerSettings,
    ::testing::Values(
        TSettingCase{"HTTPS_BindIP", [](THTTPAppServer& S) { S.SetHTTPS_BindIP("10.0.0.1"); },
                     "HTTPS Bind IP"},
        TSettingCase{"HTTPS_Port", [](THTTPAppServer& S) { S.SetHTTPS_Port(8443); }, "HTTPS Port"},
        TSettingCase{"HTTP_BindIP", [](THTTPAppServer& S) { S.SetHTTP_BindIP("10.0.0.1"); }, "HTTP Bind IP"},
        TSettingCase{"HTTP_Port", [](THTTPAppServer& S) { S.SetHTTP_Port(8080); }, "HTTP Port"},
        TSettingCase{"RedirectToIndexFile", [](THTTPAppServer& S) { S.SetRedirectToIndexFile(false); },
                     "RedirectToIndexFile option"},
        TSettingCase{"MaxConnectionThreads", [](THTTPAppServer& S) { S.SetMaxConnectionThreads(2048); },
                     "maximum of web connections"},
        TSettingCase{"Webpath", [](THTTPAppServer& S) { S.SetWebpath("/srv/other/"); }, "web root"}));

// The configured path and the root in use are separate values. SetWebpath stores the path in both
// states, while WebRoot keeps what the start fixed; once the server runs, the attempt is logged as
// critical as well.
TEST_F(HTTPAppServer, WebRootIsFixedOnceRunning)
{
  CreateStarted();
  const std::string WebRoot = Server->WebRoot();
  Server->SetWebpath("/srv/started/");
  EXPECT_EQ(Server->GetWebpath(), "/srv/started/");
  EXPECT_EQ(Server->WebRoot(), WebRoot) << "in state 1 only after a restart";

  Server->Run(false, false);
  Log.Clear();
  Server->SetWebpath("/srv/running/");
  EXPECT_EQ(Server->GetWebpath(), "/srv/running/");
  EXPECT_EQ(Server->WebRoot(), WebRoot);
  EXPECT_EQ(Log.Entries(),
            (TLines{{lsCritical, "Can not modify web root after the service has been started"}}));

  Log.Clear();
  // Unlike the path, this value is not stored once the server runs: the getter still returns true.
  Server->SetWebRootCaching(false);
  EXPECT_TRUE(Server->WebRootCaching());
  EXPECT_EQ(Log.Entries(),
            (TLines{{lsCritical, "Can not modify web root caching after the service has been started"}}));
}

TEST_F(HTTPAppServer, Defaults)
{
  Create();
  EXPECT_EQ(Server->GetHTTP_BindIP(), "0.0.0.0");
  EXPECT_EQ(Server->GetHTTPS_BindIP(), "0.0.0.0");
  EXPECT_EQ(Server->GetHTTP_Port(), 80);
  EXPECT_EQ(Server->GetHTTPS_Port(), 443);
  EXPECT_TRUE(Server->GetRedirectToIndexFile());
  EXPECT_EQ(Server->GetMaxConnectionThreads(), 1024);
  EXPECT_TRUE(Server->WebRootCaching());
  EXPECT_EQ(Server->DNSServer(), "8.8.8.8");
  EXPECT_EQ(Server->CABundlePath(), ProgramDirectory() + "ca-bundle.p7b");
  // The properties are looked up by name, so renaming or dropping one fails here even if its
  // getter still works.
  const TPropertyTable& Properties = Server->Properties();
  for (const char* Name : {"Logfilepath", "AdminSettings", "Webpath", "HTTP_BindIP", "HTTPS_BindIP",
                           "HTTPS_Port", "HTTP_Port", "RedirectToIndexFile", "MaxConnectionThreads"})
    EXPECT_NE(Properties.Find(Name), nullptr) << Name;
}

TEST_F(HTTPAppServer, TheConnectionCapKeepsItsBounds)
{
  struct TCase
  {
    int32_t Value;
    bool Taken;
  };
  Create();
  for (const TCase& Case : {TCase{16, true}, TCase{16384, true}, TCase{300, true}, TCase{15, false},
                            TCase{16385, false}, TCase{0, false}, TCase{-1, false}})
  {
    // Each case begins from 500, so a refused value shows as 500 and not as the value of the case
    // before. The log is cleared after this step to leave only what the tested call writes.
    Server->SetMaxConnectionThreads(500);
    Log.Clear();
    Server->SetMaxConnectionThreads(Case.Value);
    EXPECT_EQ(Server->GetMaxConnectionThreads(), Case.Taken ? Case.Value : 500) << Case.Value;
    if (Case.Taken)
      EXPECT_TRUE(Log.Entries().empty()) << Case.Value;
    else
      EXPECT_EQ(Log.Entries(), (TLines{{lsError, "Maximum web connections " + std::to_string(Case.Value) +
                                                     " refused: it must be between 16 and 16384"}}))
          << Case.Value;
  }
  // The user interfaces offer the same bounds.
  const TPropertyInfo* Property = Server->Properties().Find("MaxConnectionThreads");
  // Asserted, since the lines below dereference the pointer.
  ASSERT_NE(Property, nullptr);
  ASSERT_NE(Property->Declaration(), nullptr);
  EXPECT_EQ(Property->Declaration()->MinValue, 16);
  EXPECT_EQ(Property->Declaration()->MaxValue, 16384);
}

TEST_F(HTTPAppServer, TheCoarseClockTicksFromTheStart)
{
  // The counter is global and may have advanced in earlier tests, so the test compares with its
  // value before Create and not with zero.
  const uint32_t Before = TickCount100ms.load();
  Create();
  TTaskletManager& Manager = GetTaskletManager();
  // Stops at the first tick and after 100 steps at the latest, so a missing tick job ends in a
  // failed expectation and not in an endless loop.
  for (int Step = 0; Step < 100 && TickCount100ms.load() == Before; ++Step)
    Manager.MainLoopStep();
  EXPECT_NE(TickCount100ms.load(), Before) << "no tick job was registered";
}

} // namespace corvalin::test
