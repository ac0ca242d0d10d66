#include "config/adminsettings.h"

namespace corvalin
{

const TPropertyTable& TAdminSettings::ClassProperties()
{
  using C = TAdminSettings;
  static const TPropertyTable Table =
      TPropertyTableBuilder<C, TConfigurableObject>("TAdminSettings")
          .Add("Users", &C::GetUsers)
          .Add("Groups", &C::GetGroups)
          .Add<TPasswordString>("Rootpassword", &C::GetRootpassword, &C::SetRootpassword)
          .Build();
  return Table;
}

TAdminSettings::TAdminSettings(TAdminRightsGroupCollection& Groups)
    : FGroups(Groups), FUsers(std::make_unique<TAdminUserList>())
{
  FGroups.SetUserList(FUsers.get());
  MetaData().AddProperty("Users", "Users", "", true, uaReadWrite);
  MetaData().AddProperty("Groups", "Groups", "", true, uaReadWrite);
  MetaData().AddProperty(
      "rootpassword", "Helmboard root password",
      "This is the password for the user 'root' of Helmboard. This is a shortcut to setting "
      "the password through the user list for that user.",
      true, uaReadWrite, 0, 64);
  SetObjectName("administration");
  SetVisibleName("Administration");
  SetStoredInFile(true);
}

TAdminSettings::~TAdminSettings()
{
  FGroups.SetUserList(nullptr);
}

std::string TAdminSettings::GetRootpassword() const
{
  TAdminUser* Root = FUsers->FindUser("root");
  return Root ? Root->GetPassword() : std::string();
}

void TAdminSettings::SetRootpassword(const std::string& Password)
{
  if (Password.empty())
    return;
  if (TAdminUser* Root = FUsers->FindUser("root"))
    Root->SetPassword(Password);
  else
    FUsers->EnsureRootUser(Password);
}

} // namespace corvalin
