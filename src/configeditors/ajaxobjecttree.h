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
#include <vector>

namespace corvalin
{

class TConfigurator;
class TPropertyInfo;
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
  // A grid cell: by the column's name, or by the property found for it.
  std::string ColumnValue(TRTTIManager& Item, const std::string& Column);
  std::string ColumnValue(TRTTIManager& Item, const TPropertyInfo& Info, bool Pretty);
  static bool IsPrettified(const TPropertyInfo& Info);
  struct TColumnPlan;
  // The plan of Item's class, made and added to Plans when it is new.
  static const TColumnPlan& PlanFor(TRTTIManager& Item, const std::vector<std::string>& Columns,
                                    std::vector<TColumnPlan>& Plans);
  std::string ItemValue(TRTTIManager& Item, const TColumnPlan& Plan, size_t C, const std::string& Column);

  TConfigurator& FConfigurator;
};

} // namespace corvalin
