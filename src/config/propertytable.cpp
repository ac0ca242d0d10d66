/*
 * Holds the class tables through which generic code finds, reads and writes an object's published
 * properties. A derived class's table starts as a copy of its parent's entries, and the builder
 * then adds or replaces entries through Put. Access goes through the function bound in the entry;
 * where none is bound, the result is an empty value, null or false.
 */
#include "config/propertytable.h"

#include "config/configtext.h"
#include "foundation/floattext.h"

namespace corvalin
{

const TPropertyTable& TPersistent::ClassProperties()
{
  static const TPropertyTable Table("TPersistent", nullptr);
  return Table;
}

std::string_view TPersistent::ClassName() const
{
  return Properties().ClassName();
}

std::string PropertyValueToText(const TPropertyValue& Value)
{
  // The case numbers are positions in the TPropertyValue variant, so reordering its alternatives
  // would make std::get throw here.
  switch (Value.index())
  {
  case 1:
    return std::get<bool>(Value) ? "True" : "False";
  case 2:
    return std::to_string(std::get<int64_t>(Value));
  case 3:
    return FloatToStrGeneral(std::get<double>(Value), 15);
  case 4:
    return std::get<std::string>(Value);
  default:
    return {};
  }
}

std::string_view TPropertyInfo::TypeName() const
{
  // Asked for on each call, not while the table is built: a class with a property of its own type
  // would otherwise re-enter its static table's initialization.
  if (FDeclaredClass)
    return FDeclaredClass().ClassName();
  return FTypeName;
}

TPropertyValue TPropertyInfo::GetValue(const TPersistent& Object) const
{
  if (!FGet)
    return {};
  return FGet(Object);
}

bool TPropertyInfo::SetValue(TPersistent& Object, const TPropertyValue& Value) const
{
  return FSet && FSet(Object, Value);
}

TPersistent* TPropertyInfo::GetObject(const TPersistent& Object) const
{
  if (!FGetObject)
    return nullptr;
  return FGetObject(Object);
}

bool TPropertyInfo::SetObject(TPersistent& Object, TPersistent& Source) const
{
  return FSetObject && FSetObject(Object, Source);
}

TPropertyTable::TPropertyTable(std::string_view ClassName, const TPropertyTable* Parent)
    : FClassName(ClassName), FParent(Parent)
{
  if (Parent)
  {
    FProperties = Parent->FProperties;
    // Positions stay valid because the entries were copied in the same order.
    FIndex = Parent->FIndex;
  }
}

bool TPropertyTable::InheritsFrom(const TPropertyTable& Ancestor) const
{
  for (const TPropertyTable* T = this; T; T = T->FParent)
    if (T == &Ancestor)
      return true;
  return false;
}

const TPropertyInfo* TPropertyTable::Find(std::string_view Name) const
{
  auto It = FIndex.find(configtext::Upper(Name));
  if (It == FIndex.end())
    return nullptr;
  return &FProperties[It->second];
}

void TPropertyTable::Put(TPropertyInfo Info)
{
  std::string Key = configtext::Upper(Info.Name());
  auto It = FIndex.find(Key);
  if (It != FIndex.end())
  {
    // New accessors for an inherited property keep what was declared for it.
    if (!Info.FDeclaration)
      Info.FDeclaration = FProperties[It->second].FDeclaration;
    FProperties[It->second] = std::move(Info);
    // Secret and Declare act on this position, which for a replaced entry is not the last one.
    FLastPut = It->second;
    return;
  }
  // The size before push_back is the new entry's position: with 3 entries, it gets 3.
  FIndex.emplace(std::move(Key), FProperties.size());
  FLastPut = FProperties.size();
  FProperties.push_back(std::move(Info));
}

namespace propertydetail
{

std::string IntegerTypeName(size_t Size, bool Signed)
{
  switch (Size)
  {
  case 1:
    return Signed ? "ShortInt" : "Byte";
  case 2:
    return Signed ? "SmallInt" : "Word";
  case 4:
    return Signed ? "LongInt" : "LongWord";
  default:
    return "Int64";
  }
}

} // namespace propertydetail

} // namespace corvalin
