// Who may read or change a path of the configuration tree: members of the
// group "root", and members of any group named in the read (or write) group
// list of the object that holds the path. A property's rights are those of
// its object; the ReadOnly mark and a property's UserAccess are separate
// checks of the configurator.
#pragma once

#include "config/rttimanager.h"

#include <string>
#include <string_view>

namespace corvalin
{

class TConfigurableBase;

// Group membership as the administrator groups answer it.
class TAdminGroupMembership
{
public:
  virtual ~TAdminGroupMembership() = default;
  virtual bool IsUserInGroup(const std::string& User, const std::string& GroupName) = 0;
  virtual bool IsUserInAnyGroup(const std::string& User, const TStrings& GroupNames) = 0;
};

// The object the path names when it is configurable; otherwise, once, the
// object named by the path without its last component (cut at the last ".",
// quotes not considered; no "." gives the root). None when neither is.
TConfigurableBase* FindRightsObject(TRTTIManager& View, std::string_view Path);

// The rights Object's own group lists give; refused without Groups or
// without an object.
bool HasObjectAccess(TConfigurableBase* Object, const std::string& User, TAdminGroupMembership* Groups,
                     bool Write);
// Refused without Groups or without a deciding object.
bool HasReadAccess(TRTTIManager& View, std::string_view Path, const std::string& User,
                   TAdminGroupMembership* Groups);
bool HasWriteAccess(TRTTIManager& View, std::string_view Path, const std::string& User,
                    TAdminGroupMembership* Groups);

} // namespace corvalin
