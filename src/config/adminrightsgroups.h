// The administrator groups: named groups whose members are user accounts.
// Every configurable object names the groups that may read and change it;
// members of the group "root" (which always exists and always holds the
// user "root") may read and change everything. The collection answers the
// membership questions of the rights checks (accessrights.h).
#pragma once

#include "config/accessrights.h"
#include "config/configurablecollection.h"
#include "config/settingslist.h"

#include <memory>
#include <string>

namespace corvalin
{

class TAdminRightsGroupCollectionItem : public TConfigurableCollectionItem
{
public:
  static const TPropertyTable& ClassProperties();
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  explicit TAdminRightsGroupCollectionItem(TConfigurableCollection& Collection);

  const std::string& GetGroupName() const { return FGroupName; }
  // Refused for the group "root".
  void SetGroupName(const std::string& Name);
  const std::string& GetGroupDescription() const { return FGroupDescription; }
  void SetGroupDescription(const std::string& Text);
  // The members' current user names.
  TConfigurableCollectionSelection* GetMembers() const { return FMembers.get(); }
  void SetMembers(const TConfigurableCollectionSelection& Source) { FMembers->Assign(Source); }
  bool HasMember(const std::string& User) const;
  void Loaded() override;

private:
  friend class TAdminRightsGroupCollection;

  // "root" first among the members of the group "root".
  void RepairRootMember();
  // The members as a selection over Users, names kept.
  void RebindMembers(TConfigurableCollection* Users);

  std::string FGroupName;
  std::string FGroupDescription;
  std::unique_ptr<TConfigurableCollectionSelection> FMembers;
};

class TAdminRightsGroupCollection : public TSettingsListOf<TAdminRightsGroupCollectionItem>,
                                    public TAdminGroupMembership
{
public:
  static const TPropertyTable& ClassProperties();
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  TAdminRightsGroupCollection();

  // The user list the members are chosen from; existing groups follow it.
  TConfigurableCollection* GetUserList() const { return FUserList; }
  void SetUserList(TConfigurableCollection* Users);

  TConfigurableCollectionItem* AddNewItem(const std::string& Name, bool LogErrors) override;
  void DeleteItem(const std::string& Name, bool LogErrors) override;
  void Loaded() override;

  bool IsUserInGroup(const std::string& User, const std::string& GroupName) override;
  bool IsUserInAnyGroup(const std::string& User, const TStrings& GroupNames) override;
  // GroupName of every group that has User as a member, in group order.
  std::unique_ptr<TStringList> GetGroupsOfUser(const std::string& User) const;

private:
  TConfigurableCollection* FUserList = nullptr;
};

} // namespace corvalin
