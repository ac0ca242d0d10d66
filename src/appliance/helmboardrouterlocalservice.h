// The router's web administration service: the certificate settings of
// THelmboardLocalService with who may reach the administration pages, one
// access list for plain HTTP (port 80) and one for HTTPS (port 443). The
// web listener and the routing core ask the applied lists (a web port of
// another number is asked as 80 or 443 by its kind).
//
// A device whose lists were never set up gets "Anyone from everywhere" (and
// its IPv6 twin) in both allow lists, once: a list the administrator empties
// later stays empty (nobody may reach that port).
#pragma once

#include "appliance/helmboardlocalservice.h"
#include "appliance/localserviceacls.h"

#include <memory>
#include <string>

namespace corvalin
{

class THelmboardRouterLocalService : public THelmboardLocalService
{
public:
  static const TPropertyTable& ClassProperties();
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  static constexpr uint16_t HTTPPort = 80;
  static constexpr uint16_t HTTPSPort = 443;

  THelmboardRouterLocalService(std::string DeviceSerial, TElMemoryCertStorage* Storage);
  THelmboardRouterLocalService() : THelmboardRouterLocalService("", nullptr) {}

  TLocalServiceACLs* GetHTTPACLs() const { return FHTTPACLs.get(); }
  TLocalServiceACLs* GetHTTPSACLs() const { return FHTTPSACLs.get(); }

  void Loaded() override;
  // The certificate's apply, then both lists (also when the certificate
  // failed: what it throws goes on to the caller afterwards).
  void SetApplySettings(bool Value) override;

private:
  std::unique_ptr<TLocalServiceACLs> FHTTPACLs;
  std::unique_ptr<TLocalServiceACLs> FHTTPSACLs;
};

} // namespace corvalin
