/*
 * Supplies the router's own texts to the AJAX configurator: picture, welcome, page header and
 * login alerts. The constructor copies the model name and picture into the base's fields once,
 * while name and update status are read from the configurator at each call. A welcome request also
 * schedules a delayed notice through the tasklet manager. The atomic flag links the two: the
 * welcome sets it, and the run clears it. The destructor takes the task back, because the task
 * holds a bare pointer to this object.
 */
#include "configeditors/routerajaxconfigprocessor.h"

#include "config/configurator.h"
#include "config/productcodes.h"
#include "configeditors/ajaxmessagebus.h"
#include "configeditors/ajaxtexts.h"
#include "foundation/datetime.h"
#include "foundation/escaping.h"
#include "foundation/log.h"
#include "foundation/taskletmanager.h"

#include <exception>

namespace corvalin
{

namespace
{

struct TModelPicture
{
  const char* Path;
  int32_t Width;
};

constexpr TModelPicture DefaultPicture{"/images/models/default.jpg", 316};
constexpr TModelPicture CompanionPicture{"/images/models/lumenwick.jpg", 155};

TModelPicture PictureOf(const TDeviceIdentity& Identity)
{
  return IsCompanionProductCode(Identity.ProductCode) ? CompanionPicture : DefaultPicture;
}

// After a pair the second blank is skipped and not looked at again, so a run is halved, not
// collapsed: two blanks become one, three or four become two.
std::string SingleBlanks(std::string Text)
{
  std::string Out;
  for (size_t I = 0; I < Text.size(); ++I)
  {
    Out += Text[I];
    if (Text[I] == ' ' && I + 1 < Text.size() && Text[I + 1] == ' ')
      ++I;
  }
  return Out;
}

} // namespace

std::string RouterModelTitle(const std::string& ModelName)
{
  return SingleBlanks("Corvalin " + ModelName);
}

TRouterAjaxConfigProcessor::TRouterAjaxConfigProcessor(TConfigurator& Configurator, TAdminUserList& Users,
                                                       TAjaxMessageBus* Bus,
                                                       const TDeviceIdentityFiles& Files)
    : TAjaxConfigProcessor(Configurator, Users, Bus), FFiles(Files)
{
  const TDeviceIdentity& Identity = DeviceIdentity();
  FProductName = Identity.ModelName;
  const TModelPicture Picture = PictureOf(Identity);
  FPicturePath = Picture.Path;
  FPictureWidth = Picture.Width;
  FPictureHeight = PictureHeight;
}

TRouterAjaxConfigProcessor::~TRouterAjaxConfigProcessor()
{
  // Without a tasklet manager GetWelcomeMessage never adds a task, so there is nothing to remove.
  if (!FTasklets)
    return;
  // An exception that left a destructor would end the program, so it is logged here.
  try
  {
    FTasklets->RemoveTask(TaskletMethod<&TRouterAjaxConfigProcessor::CompanionNotice>(this));
  }
  catch (const std::exception& E)
  {
    LogInternalException("A7E23C90D4B1F586", E);
  }
}

void TRouterAjaxConfigProcessor::CompanionNotice()
{
  // Cleared before the work, so a welcome that arrives during this run can schedule the next one.
  // Relaxed order is enough, since the flag passes no other data between threads.
  FNoticePending.store(false, std::memory_order_relaxed);
  // The bus is tested first: without one the notice file is not touched by this run.
  if (FBus && ReadLumenwickWarningFile(FFiles, FNowUTC()))
    FBus->Post("browser",
               "\"title\":\"Important Lumenwick customer information\", \"url\":\"/kzt/lumenwick.html\", "
               "\"width\":\"1024px\", \"height\":\"650px\", \"force\":false",
               false);
}

std::string TRouterAjaxConfigProcessor::GetWelcomeMessage()
{
  // One notice run pending at a time: a flood of welcome requests must not
  // fill the scheduler's reserve with runs that would all find the notice
  // recorded by the first.
  if (FTasklets && !FNoticePending.exchange(true, std::memory_order_relaxed))
  {
    try
    {
      FTasklets->AddTask(TaskletMethod<&TRouterAjaxConfigProcessor::CompanionNotice>(this),
                         CompanionNoticeDelayMs, 0);
    }
    catch (const std::exception& E)
    {
      // No run will come to clear the flag, so it is taken back here. Left set, it would keep all
      // later welcomes from scheduling a notice.
      FNoticePending.store(false, std::memory_order_relaxed);
      LogInternalException("5C1A0E7D3B9F2468", E);
    }
  }
  const std::string Text =
      "<h1>Welcome to the Corvalin Helmboard web administration interface.</h1>" + WelcomeText(true);
  // The markup is placed inside a quoted string, so it is escaped for script as a whole and its
  // tags survive.
  return "{\"success\": true, \"welcomemsg\": \"" + EscapeJavaScript(Text) +
         "\", \"displaymode\": \"normal\"}";
}

std::string TRouterAjaxConfigProcessor::GetInfoHeader(const std::string& User)
{
  const TDeviceIdentity& Identity = DeviceIdentity();
  const std::string RouterName = FConfigurator.GetValue(RouterNamePath);
  // The placeholder is markup of our own and goes in as it is. The configured name is text, so it
  // is escaped.
  const std::string DeviceName = RouterName.empty() ? "<i>Unnamed device</i>" : EscapeHTML(RouterName);
  const std::string Model = RouterModelTitle(Identity.ModelName);
  std::string Replacement;
  // Any other mode leaves Replacement empty, and the heading then shows the model alone.
  if (ReadHubModeFile(FFiles) == "replacement")
    Replacement = " <span style=\"background-color: red; color: white; font-weight: bold;\">&nbsp;Currently "
                  "replacing VPN Hub " +
                  EscapeHTML(ReadHubReplacedSerialFile(FFiles)) + "&nbsp;</span>";
  SetPageTexts(Identity.Serial, SingleBlanks(Model + " " + Identity.Serial));
  // Built for this request alone: two users' headers never mix.
  const std::string Header =
      "<h1>" + EscapeHTML(Model) + Replacement + "</h1>Serial: " + EscapeHTML(Identity.Serial) +
      " - SupportID: " + EscapeHTML(Identity.SupportID) +
      "<br />Version: " + EscapeHTML(Identity.FirmwareVersion) + "/" + EscapeHTML(Identity.ProgramVersion) +
      "<br />" + DeviceName + "<br />Logged in as: " + EscapeHTML(User);
  return BuildInfoHeader(User, Header);
}

std::string TRouterAjaxConfigProcessor::GetLoginAlerts()
{
  // Each entry ends with a comma, so further ones can be appended to the base's text without
  // looking at what is there.
  std::string Alerts = TAjaxConfigProcessor::GetLoginAlerts();
  if (FNowUTC() > FirmwareEndOfSupport(DeviceIdentity().BuildStamp))
    Alerts +=
        "[Ext.MessageBox.WARNING, 'Firmware outdated', 'The firmware of this router is OUTDATED and also "
        "out of support. You are putting your data at risk. Please acquire and install a recent firmware "
        "release!'],";
  const std::string Status = FConfigurator.GetValue(UpdateStatusPath);
  // The status is compared as the text the configurator returns. Any other value, an empty one
  // included, adds no message.
  if (Status == "usUpdatesAvailable" || Status == "usDownloading" || Status == "usReadyToInstall")
    Alerts += "[Ext.MessageBox.INFO, 'New Firmware available', 'A new firmware release is available for this "
              "router. Please install it at your earliest convenience.<br><br>To do this, please navigate to "
              "<i>Logging &amp; Maintenance</i> and then to <i>Router Firmware Update</i>.'],";
  return Alerts;
}

} // namespace corvalin
