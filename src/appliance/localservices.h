// The appliance's own services as configuration objects: TLocalService is
// the base of each (its Enabled switch and the apply action), TLocalServices
// the group of the two every appliance has (the web administration and the
// SSH command line), which the router's group ("RouterServices") extends.
#pragma once

#include "config/configurableobject.h"

#include <memory>

namespace corvalin
{

class THelmboardLocalService;
class TSSHCLILocalService;

class TLocalService : public TConfigurableObject
{
public:
  static const TPropertyTable& ClassProperties();
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  bool GetEnabled() const { return FEnabled; }
  void SetEnabled(bool Value) { StoreChanged(FEnabled, Value); }
  // Any written value applies (the user interfaces write true).
  virtual void SetApplySettings(bool) {}

protected:
  explicit TLocalService(bool Enabled) : FEnabled(Enabled) {}

private:
  bool FEnabled;
};

class TLocalServices : public TConfigurableObject
{
public:
  static const TPropertyTable& ClassProperties();
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  // The plain services (no access lists), for a device without the router's.
  TLocalServices();
  ~TLocalServices() override;

  THelmboardLocalService* GetHelmboard() const { return FHelmboard.get(); }
  TSSHCLILocalService* GetSSHCLI() const { return FSSHCLI.get(); }

  // Applies the web administration service, then the SSH CLI service; a
  // failure of one is logged ("Helmboard " / "SSH CLI " and its message)
  // and the other still runs.
  void ApplyAll();
  // The group's start once the listeners are bound.
  virtual void StartServices() { ApplyAll(); }

protected:
  // Applies Service; what it throws is logged at Error as Prefix + message.
  static void ApplyLogged(TLocalService& Service, const char* Prefix);
  // The router's group puts its variants of the two services in place.
  TLocalServices(std::unique_ptr<THelmboardLocalService> Helmboard,
                 std::unique_ptr<TSSHCLILocalService> SSHCLI);

private:
  std::unique_ptr<THelmboardLocalService> FHelmboard;
  std::unique_ptr<TSSHCLILocalService> FSSHCLI;
};

} // namespace corvalin
