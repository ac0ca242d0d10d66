// The appliance's AJAX configurator: the base processor with the device's
// model name and picture, an info header naming serial, SupportID, firmware
// version, device name and the hub being replaced, the router's welcome
// text and the message boxes about outdated and new firmware after login.
//
// The device name and the update status are read through the configurator
// (paths below), so the header follows the configuration as it changes and
// needs nothing of the subsystems that own those objects.
#pragma once

#include "config/deviceidentity.h"
#include "configeditors/ajaxconfigprocessor.h"

#include <atomic>
#include <functional>
#include <string>

namespace corvalin
{

class TTaskletManager;

class TRouterAjaxConfigProcessor : public TAjaxConfigProcessor
{
public:
  static constexpr const char* RouterNamePath = "ROUTERLOGGINGSETTINGS.ROUTERNAME";
  static constexpr const char* UpdateStatusPath = "FIRMWAREUPDATES.UPDATESTATUS";
  static constexpr int32_t PictureHeight = 114;

  TRouterAjaxConfigProcessor(TConfigurator& Configurator, TAdminUserList& Users, TAjaxMessageBus* Bus,
                             const TDeviceIdentityFiles& Files = TDeviceIdentityFiles());

  // Waits until no notice run is scheduled or running.
  ~TRouterAjaxConfigProcessor() override;

  // A welcome schedules one companion-device notice 10 s later on Tasklets
  // (none: no notice), unless one is pending already.
  void SetTasklets(TTaskletManager* Tasklets) { FTasklets = Tasklets; }
  static constexpr int32_t CompanionNoticeDelayMs = 10000;

  // The UTC time the firmware's end of support and the companion notice are
  // judged by; the machine's clock unless a test sets another.
  void SetUTCClock(std::function<TDateTime()> Clock) { FNowUTC = std::move(Clock); }

  std::string GetWelcomeMessage() override;
  std::string GetInfoHeader(const std::string& User) override;
  std::string GetLoginAlerts() override;

  // Posts the one-time notice to the browsers of a companion device when
  // it is due (the identity's notice file records it).
  void CompanionNotice();

private:
  TDeviceIdentityFiles FFiles;
  TTaskletManager* FTasklets = nullptr;
  std::function<TDateTime()> FNowUTC = NowUTC;
  std::atomic<bool> FNoticePending{false};
};

// "Corvalin " + model name with every pair of blanks made one (one pass).
std::string RouterModelTitle(const std::string& ModelName);

} // namespace corvalin
