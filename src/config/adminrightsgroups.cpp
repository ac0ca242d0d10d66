/*
 * Keeps the administrator groups and answers which users belong to them. Each group holds its
 * members as a selection over the user list, so the collection rebuilds those selections when the
 * list is set or withdrawn. Once loading is done, a missing group "root" is created, and both
 * membership questions put the user "root" back into that group before they look. A group's name
 * is mirrored in its object name and visible name, and lookups rely on these staying equal.
 */
#include "config/adminrightsgroups.h"

#include "config/adminusers.h"
#include "config/configtext.h"

namespace corvalin
{

namespace
{

constexpr std::string_view RootName = "root";

// A collection of another type gives null here, and the new group's selection is then built
// without a user list.
TConfigurableCollection* UserListOf(TConfigurableCollection& Groups)
{
  auto* Rights = dynamic_cast<TAdminRightsGroupCollection*>(&Groups);
  return Rights ? Rights->GetUserList() : nullptr;
}

} // namespace

const TPropertyTable& TAdminRightsGroupCollectionItem::ClassProperties()
{
  using C = TAdminRightsGroupCollectionItem;
  static const TPropertyTable Table =
      TPropertyTableBuilder<C, TConfigurableCollectionItem>("TAdminRightsGroupCollectionItem")
          .Add("GroupName", &C::GetGroupName, &C::SetGroupName,
               Shown("Group name", "The name of the group.").Limits(0, 64))
          .Add("GroupDescription", &C::GetGroupDescription, &C::SetGroupDescription,
               Shown("Group description", "Description of the group.").Limits(0, 256))
          .Add("Members", &C::GetMembers, &C::SetMembers,
               Shown("Members", "List of all members of this group.").Limits(0, 64))
          .Build();
  return Table;
}

TAdminRightsGroupCollectionItem::TAdminRightsGroupCollectionItem(TConfigurableCollection& Collection)
    : TConfigurableCollectionItem(Collection),
      FMembers(std::make_unique<TConfigurableCollectionSelection>(UserListOf(Collection)))
{
  BindAccessGroups(&Collection);
  InsertRootGroup();
  SetStoredInFile(true);
}

void TAdminRightsGroupCollectionItem::SetGroupName(const std::string& Name)
{
  // A new group starts with an empty name, so AddNewItem can still name it "root"; from then on
  // the first test refuses every change. An unchanged name returns before CanRenameItem has
  // anything to check.
  if (FGroupName == RootName || Name == FGroupName || !CanRenameItem(*this, Name))
    return;
  // The three names change together: IsUserInGroup compares the object name, IsUserInAnyGroup the
  // group name, and both must find the same group.
  FGroupName = Name;
  SetObjectName(Name);
  SetVisibleName(Name);
}

void TAdminRightsGroupCollectionItem::SetGroupDescription(const std::string& Text)
{
  FGroupDescription = Text;
  SetDescription(Text);
}

bool TAdminRightsGroupCollectionItem::HasMember(const std::string& User) const
{
  // An empty user name belongs to no group, whatever the selection holds.
  return !User.empty() && FMembers->IndexOf(User) >= 0;
}

// Leaves other groups alone, and also a root group that already has its member; otherwise "root"
// goes in at index 0. The membership questions call this first, so a member list stored without
// "root" is mended at the next check.
void TAdminRightsGroupCollectionItem::RepairRootMember()
{
  if (configtext::SameText(FGroupName, RootName) && !HasMember(std::string(RootName)))
    FMembers->Insert(0, std::string(RootName));
}

void TAdminRightsGroupCollectionItem::RebindMembers(TConfigurableCollection* Users)
{
  // The names are copied out before FMembers is replaced, because that assignment destroys the old
  // selection. With the members "a" and "b" and the pending name "c", the new selection receives
  // "a", "b", "c": pending names are kept, but come last.
  std::vector<std::string> Names = FMembers->ToVector();
  for (const std::string& Pending : FMembers->GetPendingNames().ToVector())
    Names.push_back(Pending);
  FMembers = std::make_unique<TConfigurableCollectionSelection>(Users);
  for (const std::string& Name : Names)
    if (!Name.empty())
      FMembers->Add(Name);
}

void TAdminRightsGroupCollectionItem::Loaded()
{
  TConfigurableCollectionItem::Loaded();
  // Brings the mirrored names and the description in line with the loaded fields, as the setters
  // do for a single change.
  SetObjectName(FGroupName);
  SetVisibleName(FGroupName);
  SetDescription(FGroupDescription);
}

const TPropertyTable& TAdminRightsGroupCollection::ClassProperties()
{
  using C = TAdminRightsGroupCollection;
  static const TPropertyTable Table =
      TPropertyTableBuilder<C, TSettingsList>("TAdminRightsGroupCollection")
          // The groups decide every object's access, their own list's too:
          // no access groups of its own and no unique key.
          .Hide("AdminGroupsWrite")
          .Hide("AdminGroupsRead")
          .Hide("UniqueKey")
          .Describe("AddItem",
                    Shown("Create administrator group", "Please enter the name of the group to create.")
                        .NotStored()
                        .Limits(0, 64))
          .Describe("DeleteItem", Shown("Delete administrator group",
                                        "Please enter the name of the group of administrators to "
                                        "delete.")
                                      .NotStored()
                                      .Limits(0, 64))
          .Build();
  return Table;
}

TAdminRightsGroupCollection::TAdminRightsGroupCollection()
    : TSettingsListOf<TAdminRightsGroupCollectionItem>(ltNone)
{
  BindAccessGroups(this);

  ItemColumns().Add("GroupName");
  ItemColumns().Add("GroupDescription");
  SetObjectName("adminrights");
  SetVisibleName("Groups");
  SetDescription(
      "You may configure accounts for accessing Helmboard here. The usernames/passwords are "
      "checked using the user database. After you have registered your accounts there, you may add "
      "these accounts to one of the administrator groups below. Members of the root-group are "
      "allowed to access and change all Helmboard objects. You may also create additional groups to "
      "restrict access to certain Helmboard objects. You may configure which groups are allowed to "
      "view or change the current Helmboard object using the panel on the left.");
  SetStoredInFile(true);
}

void TAdminRightsGroupCollection::SetUserList(TConfigurableCollection* Users)
{
  if (Users == FUserList)
    return;
  // Set before the loop; a group created later picks the list up from here through UserListOf in
  // its constructor.
  FUserList = Users;
  // Selections over a list that is going away must not outlive it.
  for (int32_t I = 0, N = Count(); I < N; ++I)
    Items(I)->RebindMembers(Users);
}

// One lock spans creating and naming the group, so a thread that takes the same lock does not meet
// it half set up. The caller's log flag is not used: the base class is given true each time. A
// null from the base class is passed on.
TConfigurableCollectionItem* TAdminRightsGroupCollection::AddNewItem(const std::string& Name, bool)
{
  TLockGuard Guard(GetLock());
  auto* Group =
      static_cast<TAdminRightsGroupCollectionItem*>(TConfigurableCollection::AddNewItem(Name, true));
  if (Group)
  {
    Group->SetGroupName(Name);
    Group->SetGroupDescription("");
  }
  return Group;
}

void TAdminRightsGroupCollection::DeleteItem(const std::string& Name, bool LogErrors)
{
  TLockGuard Guard(GetLock());
  // Also when "root" is named by its position.
  TConfigurableCollectionItem* Item = FindItem(Name);
  // A request to delete "root" is dropped without a log entry, unlike the one for the user "root",
  // which logs an error.
  if (configtext::SameText(Name, RootName) || (Item && configtext::SameText(Item->GetObjectName(), RootName)))
    return;
  TConfigurableCollection::DeleteItem(Name, LogErrors);
}

void TAdminRightsGroupCollection::Loaded()
{
  TConfigurableCollection::Loaded();
  TConfigurableCollectionItem* Existing = FindItem(RootName);
  // A hit counts only when its object name is "root", since FindItem also accepts positions.
  if (Existing && configtext::SameText(Existing->GetObjectName(), RootName))
    return;
  auto* Root = static_cast<TAdminRightsGroupCollectionItem*>(AddNewItem(std::string(RootName), true));
  if (!Root)
    return;
  // AddNewItem leaves the description empty, so the real one has to be set after it.
  Root->SetGroupDescription("This is the root user group. Members of the root group have read- and write "
                            "access to all objects. This group can not be deleted.");
  Root->GetMembers()->Add(std::string(RootName));
}

// The membership questions run under the configurator's lock like every
// change of groups and users; they do not hold this list's lock while the
// members ask the user list for names, because adding a user takes the user
// list's lock first and then this one's.
bool TAdminRightsGroupCollection::IsUserInGroup(const std::string& User, const std::string& GroupName)
{
  auto* Group = static_cast<TAdminRightsGroupCollectionItem*>(FindItem(GroupName));
  // The name is compared again because FindItem may have taken GroupName for a position; such a
  // hit is no membership.
  if (!Group || !configtext::SameText(Group->GetObjectName(), GroupName))
    return false;
  Group->RepairRootMember();
  return Group->HasMember(User);
}

bool TAdminRightsGroupCollection::IsUserInAnyGroup(const std::string& User, const TStrings& GroupNames)
{
  // The names are tried in list order, each against all groups, until one match holds the user.
  // For the names "a", "b" and a user who is only in "b", the first round matches group "a"
  // without success and the second returns true. An empty name list gives false.
  for (int32_t J = 0, Names = GroupNames.GetCount(); J < Names; ++J)
  {
    const std::string Name = GroupNames.Get(J);
    for (int32_t I = 0; I < Count(); ++I)
    {
      TAdminRightsGroupCollectionItem* Group = Items(I);
      if (!Group)
        continue;
      Group->RepairRootMember();
      if (configtext::SameText(Name, Group->GetGroupName()) && Group->HasMember(User))
        return true;
    }
  }
  return false;
}

// The caller owns the list; a user without groups gets an empty list, not null. This method is
// const and reads the members as they stand, without the repair that the two questions above make
// first.
std::unique_ptr<TStringList> TAdminRightsGroupCollection::GetGroupsOfUser(const std::string& User) const
{
  auto Groups = std::make_unique<TStringList>();
  for (int32_t I = 0; I < Count(); ++I)
    if (TAdminRightsGroupCollectionItem* Group = Items(I); Group && Group->HasMember(User))
      Groups->Add(Group->GetGroupName());
  return Groups;
}

} // namespace corvalin
