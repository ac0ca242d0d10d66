#include "configeditors/routerajaxconfigprocessor.h"

#include "config/deviceidentity.h"
#include "tests/configeditors/ajaxconfigfixture.h"
#include "tests/support/tempfolder.h"

#include <gtest/gtest.h>

namespace corvalin
{
namespace
{

TEST(RouterAjaxConfigProcessor, ModelTitleHasSingleBlanks)
{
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
  static inline TDeviceIdentityFiles Files;
  TRouterProcessorWithFiles(TConfigurator& C, TAdminUserList& U, TAjaxMessageBus* B)
      : TRouterAjaxConfigProcessor(C, U, B, Files)
  {
  }
};

TEST(RouterAjaxConfigProcessor, HeaderNamesDeviceUserAndTheReplacedHub)
{
  TDeviceIdentity Identity = InitialDeviceIdentity();
  Identity.ModelName = "Helmboard <b> ";
  Identity.Serial = "S1234";
  Identity.SupportID = "AB12-CD34";
  Identity.FirmwareVersion = "7.1";
  Identity.ProgramVersion = "2026-01-02";
  TIdentityGuard Guard(Identity);
  TTempFolder Folder;
  TRouterProcessorWithFiles::Files.HubModeFile = Folder.File("hubmode");
  TRouterProcessorWithFiles::Files.HubReplacedSerialFile = Folder.File("hubreplacedserial");
  test::TAjaxConfigFixtureOf<TRouterProcessorWithFiles> F;
  const std::string ID = F.Login("carol");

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
  EXPECT_TRUE(Reply.ends_with("icon on the right.<\\/p>\", \"displaymode\": \"normal\"}"));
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
