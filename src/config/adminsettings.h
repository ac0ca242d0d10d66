// The administration settings: the user accounts and the administrator
// groups (the process-wide group collection, which the settings only
// borrow), and a shortcut to the root user's password.
#pragma once

#include "config/adminrightsgroups.h"
#include "config/adminusers.h"
#include "config/configurableobject.h"

#include <memory>
#include <string>

namespace corvalin
{

class TAdminSettings : public TConfigurableObject
{
public:
  static const TPropertyTable& ClassProperties();
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  // Groups' members are chosen from this object's users while it lives.
  explicit TAdminSettings(TAdminRightsGroupCollection& Groups);
  ~TAdminSettings() override;

  TAdminUserList* GetUsers() const { return FUsers.get(); }
  TAdminRightsGroupCollection* GetGroups() const { return &FGroups; }
  // The stored hash of the user "root"; empty without one.
  std::string GetRootpassword() const;
  // Ignored when empty; creates "root" when it is missing.
  void SetRootpassword(const std::string& Password);

private:
  TAdminRightsGroupCollection& FGroups;
  std::unique_ptr<TAdminUserList> FUsers;
};

} // namespace corvalin
