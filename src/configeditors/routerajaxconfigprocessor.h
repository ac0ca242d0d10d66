// The appliance's AJAX configurator: the base processor with the device's
// model name and picture, an info header naming serial, SupportID, firmware
// version, device name and the hub being replaced, the router's welcome
// text and the message box about new firmware after login.
//
// The device name and the update status are read through the configurator
// (paths below), so the header follows the configuration as it changes and
// needs nothing of the subsystems that own those objects.
#pragma once

#include "config/deviceidentity.h"
#include "configeditors/ajaxconfigprocessor.h"

#include <string>

namespace corvalin
{

class TRouterAjaxConfigProcessor : public TAjaxConfigProcessor
{
public:
  static constexpr const char* RouterNamePath = "ROUTERLOGGINGSETTINGS.ROUTERNAME";
  static constexpr const char* UpdateStatusPath = "FIRMWAREUPDATES.UPDATESTATUS";
  static constexpr int32_t PictureHeight = 114;

  TRouterAjaxConfigProcessor(TConfigurator& Configurator, TAdminUserList& Users, TAjaxMessageBus* Bus,
                             const TDeviceIdentityFiles& Files = TDeviceIdentityFiles());

  std::string GetWelcomeMessage() override;
  std::string GetInfoHeader(const std::string& User) override;
  std::string GetLoginAlerts() override;

private:
  TDeviceIdentityFiles FFiles;
};

// "Corvalin " + model name with every pair of blanks made one (one pass).
std::string RouterModelTitle(const std::string& ModelName);

} // namespace corvalin
