/*
 * Checks what the router's admin pages show: title, info header, welcome text, firmware alert and
 * companion notice. Most tests send requests through a fixture that owns the processor, log a user
 * in first and compare the reply text, including its escaping. The device identity is
 * process-wide, so tests that change it hold a guard that puts the old one back. Files and
 * identity are set before the fixture is built.
 */
#include "configeditors/routerajaxconfigprocessor.h"

#include "config/deviceidentity.h"
#include "foundation/taskletmanager.h"
#include "foundation/taskletthreads.h"
#include "foundation/vthread.h"
#include "tests/configeditors/ajaxconfigfixture.h"
#include "tests/support/taskletclock.h"
#include "tests/support/tempfolder.h"

#include <gtest/gtest.h>

namespace corvalin
{
namespace
{

TEST(RouterAjaxConfigProcessor, ModelTitleHasSingleBlanks)
{
  // The last case shows that an empty model leaves the blank after the maker's name in place.
  const std::vector<std::pair<std::string, std::string>> Cases = {
      {"Helmboard 500", "Corvalin Helmboard 500"},
      {"Helmboard  500", "Corvalin Helmboard 500"},
      {"Helmboard   500", "Corvalin Helmboard  500"}, // one pass: three become two
      {"", "Corvalin "},
  };
  for (const auto& [Model, Title] : Cases)
    EXPECT_EQ(RouterModelTitle(Model), Title) << Model;
}

// The identity for one test, put back after it.
class TIdentityGuard
{
public:
  // The member is initialised before the body runs, so it holds the identity from before the
  // change.
  explicit TIdentityGuard(const TDeviceIdentity& Identity) : FPrevious(DeviceIdentity())
  {
    SetDeviceIdentity(Identity);
  }
  ~TIdentityGuard() { SetDeviceIdentity(FPrevious); }

private:
  TDeviceIdentity FPrevious;
};

class TRouterProcessorWithFiles : public TRouterAjaxConfigProcessor
{
public:
  // The constructor takes the three arguments the fixture passes, so the paths have to come from a
  // static. They keep their values from one test to the next, so a test must set each path it
  // depends on before it builds the fixture.
  static inline TDeviceIdentityFiles Files;
  TRouterProcessorWithFiles(TConfigurator& C, TAdminUserList& U, TAjaxMessageBus* B)
      : TRouterAjaxConfigProcessor(C, U, B, Files)
  {
  }
};

TEST(RouterAjaxConfigProcessor, HeaderNamesDeviceUserAndTheReplacedHub)
{
  TDeviceIdentity Identity = InitialDeviceIdentity();
  // The tag shows whether the name is escaped. The blank at its end stays in the header, while the
  // login title has a single blank between name and serial.
  Identity.ModelName = "Helmboard <b> ";
  Identity.Serial = "S1234";
  Identity.SupportID = "AB12-CD34";
  Identity.FirmwareVersion = "7.1";
  Identity.ProgramVersion = "2026-01-02";
  // Declared before the fixture, so it is destroyed after it and the identity holds for the
  // processor's whole life.
  TIdentityGuard Guard(Identity);
  TTempFolder Folder;
  TRouterProcessorWithFiles::Files.HubModeFile = Folder.File("hubmode");
  TRouterProcessorWithFiles::Files.HubReplacedSerialFile = Folder.File("hubreplacedserial");
  test::TAjaxConfigFixtureOf<TRouterProcessorWithFiles> F;
  const std::string ID = F.Login("carol");

  // The reply is script text, so the slash of a closing tag is expected as "\/", while the login
  // page below is plain HTML and has a bare slash.
  std::string Header = F.Ask({{"sessionid", ID}, {"action", "infoheader"}, {"inspect", "root"}}).Text;
  EXPECT_NE(
      Header.find("html: '<h1>Corvalin Helmboard &lt;b&gt; <\\/h1>Serial: S1234 - SupportID: AB12-CD34<br "
                  "\\/>Version: 7.1\\/2026-01-02<br \\/><i>Unnamed device<\\/i><br \\/>Logged in as: "
                  "carol&nbsp;&nbsp;'\r\n"),
      std::string::npos)
      << Header;
  EXPECT_NE(Header.find("src: '\\/images\\/models\\/default.jpg', width: 316, height: 114\r\n"),
            std::string::npos);
  // The login page now carries the title the header set.
  EXPECT_NE(F.Ask({{"action", "login"}, {"username", "bob"}, {"password", "bob-pw"}})
                .Text.find("<title>Corvalin Helmboard &lt;b&gt; S1234</title>"),
            std::string::npos);

  // Both files appear after the first request and the same processor shows them on the second, so
  // the hub state has to be looked up per request, not once at construction.
  Folder.WriteFile("hubmode", "replacement");
  Folder.WriteFile("hubreplacedserial", "HUB99");
  Header = F.Ask({{"sessionid", ID}, {"action", "infoheader"}, {"inspect", "root"}}).Text;
  EXPECT_NE(Header.find("&nbsp;Currently replacing VPN Hub HUB99&nbsp;<\\/span><\\/h1>"), std::string::npos)
      << Header;
}

TEST(RouterAjaxConfigProcessor, WelcomeIsTheRoutersTextEscaped)
{
  test::TAjaxConfigFixtureOf<TRouterAjaxConfigProcessor> F;
  const std::string Reply = F.Ask({{"sessionid", F.Login("bob")}, {"action", "welcome"}}).Text;
  EXPECT_TRUE(
      Reply.starts_with("{\"success\": true, \"welcomemsg\": \"<h1>Welcome to the Corvalin Helmboard web "
                        "administration interface.<\\/h1><p>Click an item"));
  EXPECT_NE(Reply.find("create new objects (for example VPN Tunnels) using the <b>Add<\\/b> button."),
            std::string::npos);
  // The end is checked too, since the client needs a complete object with the display mode after
  // the text.
  EXPECT_TRUE(Reply.ends_with("icon on the right.<\\/p>\", \"displaymode\": \"normal\"}"));
}

TEST(RouterAjaxConfigProcessor, FirmwareOutdatedAlertOnlyAfterTheEndOfSupport)
{
  const std::string Outdated =
      "[Ext.MessageBox.WARNING, 'Firmware outdated', 'The firmware of this router is OUTDATED and also out "
      "of "
      "support. You are putting your data at risk. Please acquire and install a recent firmware release!']";
  struct TCase
  {
    const char* Stamp;
    TDateTime Now;
    bool Shown;
  };
  // Support ends two years after the date in the stamp: 2024031501 gives 2026-03-15, where
  // midnight still shows nothing and one millisecond later shows the alert. The stamp 20240315
  // lacks the two final digits and is treated like an empty one.
  const TCase Cases[] = {
      {"2024031501", EncodeDateTime(2026, 3, 15, 0, 0, 0, 1), true},
      {"2024031501", EncodeDate(2026, 3, 15), false}, // the last day of support itself
      {"2024031501", EncodeDate(2025, 1, 1), false},
      {"", EncodeDate(2100, 1, 1), false}, // no stamp: supported until 2101
      {"20240315", EncodeDate(2100, 1, 1), false},
      {"", EncodeDate(2102, 1, 1), true},
  };
  for (const TCase& Case : Cases)
  {
    SCOPED_TRACE(std::string(Case.Stamp) + " " + std::to_string(Case.Now));
    TDeviceIdentity Identity = InitialDeviceIdentity();
    Identity.BuildStamp = Case.Stamp;
    TIdentityGuard Guard(Identity);
    test::TAjaxConfigFixtureOf<TRouterAjaxConfigProcessor> F;
    // The lambda refers to the loop's Case, which is fine because the fixture ends with the same
    // pass.
    F.Processor.SetUTCClock([&] { return Case.Now; });
    // The alert carries its own trailing comma so that entries can be joined one after the other.
    EXPECT_EQ(F.Processor.GetLoginAlerts(), Case.Shown ? Outdated + "," : "");
    // The login page's list drops the last comma.
    const std::string Page = F.Ask({{"action", "login"}, {"username", "bob"}, {"password", "bob-pw"}}).Text;
    EXPECT_NE(Page.find("var LoginAlerts = new Array(" + (Case.Shown ? Outdated : "") + ");</script>"),
              std::string::npos)
        << Page;
  }
}

TEST(RouterAjaxConfigProcessor, AFloodOfWelcomesSchedulesOneNoticeAtATime)
{
  test::TTaskletSetClock Clock;
  TTaskletManager Tasklets(Clock);
  // Declared outside the block so that the thread is still running when the fixture, and with it
  // the processor, is destroyed.
  std::unique_ptr<TTaskletManagerMainloopThread> MainLoop;
  {
    test::TAjaxConfigFixtureOf<TRouterAjaxConfigProcessor> F;
    F.Processor.SetTasklets(&Tasklets);
    const std::string ID = F.Login("bob");
    // Nothing takes the requests yet: each scheduling waits in the queue.
    for (int I = 0; I < 50; ++I)
      F.Ask({{"sessionid", ID}, {"action", "welcome"}});
    EXPECT_EQ(Tasklets.RequestQueue().GetCount(), 1);
    // Called by hand in place of the scheduled run. It ends the pending state, so the next welcome
    // adds a second request beside the first, which is still queued.
    F.Processor.CompanionNotice();
    F.Ask({{"sessionid", ID}, {"action", "welcome"}});
    EXPECT_EQ(Tasklets.RequestQueue().GetCount(), 2) << "after a run the next welcome schedules again";
    // The processor takes its pending run back as it goes.
    MainLoop = TVThread::CreateRunning<TTaskletManagerMainloopThread>(Tasklets);
  }
  // The stop is requested first, so that the loop finds it when the interrupt wakes it; the wait
  // then keeps Tasklets alive until the thread has ended.
  MainLoop->Terminate();
  Tasklets.InterruptMainLoop();
  MainLoop->WaitFor();
}

TEST(RouterAjaxConfigProcessor, CompanionNoticeOnlyOnACompanionDevice)
{
  // The default identity is no companion device: nothing reaches the
  // browsers, and the notice file is not written.
  TTempFolder Folder;
  TRouterProcessorWithFiles::Files.LumenwickWarningFile = Folder.File("lumenwickwarning");
  test::TAjaxConfigFixtureOf<TRouterProcessorWithFiles> F;
  F.Processor.CompanionNotice();
  EXPECT_TRUE(F.Bus.Calls.empty());
  EXPECT_FALSE(std::filesystem::exists(Folder.File("lumenwickwarning")));
}

} // namespace
} // namespace corvalin
