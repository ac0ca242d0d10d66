/*
 * Joins the user list it owns with the group collection it borrows, and offers the root password
 * as a property that reads and writes the account in that list.
 */
#include "config/adminsettings.h"

namespace corvalin
{

const TPropertyTable& TAdminSettings::ClassProperties()
{
  using C = TAdminSettings;
  static const TPropertyTable Table =
      TPropertyTableBuilder<C, TConfigurableObject>("TAdminSettings")
          .Add("Users", &C::GetUsers, Shown("Users", ""))
          .Add("Groups", &C::GetGroups, Shown("Groups", ""))
          .Add<TPasswordString>(
              "Rootpassword", &C::GetRootpassword, &C::SetRootpassword,
              Shown("Helmboard root password",
                    "This is the password for the user 'root' of Helmboard. This is a shortcut "
                    "to setting the password through the user list for that user.")
                  .Limits(0, 64))
          .Build();
  return Table;
}

TAdminSettings::TAdminSettings(TAdminRightsGroupCollection& Groups)
    : FGroups(Groups), FUsers(std::make_unique<TAdminUserList>())
{
  // The destructor calls the groups again, so the collection must outlive this object.
  FGroups.SetUserList(FUsers.get());
  SetObjectName("administration");
  SetVisibleName("Administration");
  SetStoredInFile(true);
}

TAdminSettings::~TAdminSettings()
{
  // Runs before FUsers is destroyed: the groups rebuild their selections without a list while the
  // old one can still be read for its names.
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
  // Both branches end in TAdminUser::SetPassword, so plain text is checked and hashed the same way
  // for an old and a new account.
  if (TAdminUser* Root = FUsers->FindUser("root"))
    Root->SetPassword(Password);
  else
    FUsers->EnsureRootUser(Password);
}

} // namespace corvalin
