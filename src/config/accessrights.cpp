/*
 * Decides access in two steps: a path is resolved to the configurable object that carries the
 * rights, then the user is tested against that object's read or write group names. Both path
 * checks share one helper and differ only in the Write flag; without Groups the lookup is skipped
 * and the answer is a refusal.
 */
#include "config/accessrights.h"

#include "config/configurable.h"
#include "config/virtualstrings.h"

namespace corvalin
{

namespace
{

TConfigurableBase* ConfigurableAt(TRTTIManager& View, std::string_view Path)
{
  std::string Rest;
  TRTTIManager* Found = View.ResolvePath(Path, Rest);
  return Found ? dynamic_cast<TConfigurableBase*>(Found->GetRTTIObject()) : nullptr;
}

bool HasAccess(TRTTIManager& View, std::string_view Path, const std::string& User,
               TAdminGroupMembership* Groups, bool Write)
{
  return HasObjectAccess(Groups ? FindRightsObject(View, Path) : nullptr, User, Groups, Write);
}

} // namespace

bool HasObjectAccess(TConfigurableBase* Object, const std::string& User, TAdminGroupMembership* Groups,
                     bool Write)
{
  if (!Object || !Groups)
    return false;
  const TStrings& Names = Write ? *Object->GetAdminGroupsWrite() : *Object->GetAdminGroupsRead();
  // Membership in "root" is asked first, so an object with empty group lists stays open to root's
  // members.
  return Groups->IsUserInGroup(User, "root") || Groups->IsUserInAnyGroup(User, Names);
}

TConfigurableBase* FindRightsObject(TRTTIManager& View, std::string_view Path)
{
  if (TConfigurableBase* Object = ConfigurableAt(View, Path))
    return Object;
  // When "a.b.c" is not configurable, the second try is "a.b"; for "a" it is the empty path. Just
  // one component is dropped.
  size_t Dot = Path.rfind('.');
  return ConfigurableAt(View, Dot == std::string_view::npos ? std::string_view() : Path.substr(0, Dot));
}

bool HasReadAccess(TRTTIManager& View, std::string_view Path, const std::string& User,
                   TAdminGroupMembership* Groups)
{
  return HasAccess(View, Path, User, Groups, false);
}

bool HasWriteAccess(TRTTIManager& View, std::string_view Path, const std::string& User,
                    TAdminGroupMembership* Groups)
{
  return HasAccess(View, Path, User, Groups, true);
}

} // namespace corvalin
