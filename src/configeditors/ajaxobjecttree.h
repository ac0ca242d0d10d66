// The configuration tree as the AJAX configurator's browser shows it: the
// nodes of one level ("list"), one node ("treeitem"), the grid of a
// collection's items ("itemlist", JSON) and the choices of a property
// ("enumlist"). Only what the user may read is shown; every value from the
// configuration is escaped for the quoted string it lands in.
//
// Changes nothing and keeps nothing between requests: every path is looked
// up afresh, each configurator call under the configurator's own lock; a
// grid's items are read in one hold of it.
#pragma once

#include "configeditors/propertychoices.h"

#include <string>

namespace corvalin
{

class TConfigurator;
class TRTTIManager;

class TAjaxObjectTree
{
public:
  explicit TAjaxObjectTree(TConfigurator& Configurator) : FConfigurator(Configurator) {}

  // The children of Path that User may read, as tree nodes.
  std::string Children(const std::string& User, const std::string& Path);
  // The node of Path itself; the caller has checked the read right.
  std::string Node(const std::string& User, const std::string& Path);
  // The grid store of the collection at Path: readable items only.
  std::string ItemList(const std::string& User, const std::string& Path);
  // The choices of the property at Path.
  std::string EnumList(const std::string& Path, const TEnumFilter& Filter);

private:
  struct TNodeFields;
  TNodeFields NodeFields(const std::string& User, const std::string& Path);
  std::string NodeMiddle(const std::string& Path, const TNodeFields& Fields);
  std::string ColumnValue(TRTTIManager& Item, const std::string& Column);

  TConfigurator& FConfigurator;
};

} // namespace corvalin
