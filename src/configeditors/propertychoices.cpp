/*
 * Turns a configuration property into pairs of stored value and shown text, and writes such pairs
 * as script object literals. The property's type name and kind pick the source: the parent
 * collection's item names, an enumeration's values, or the object held at the path. The list is
 * cleared first and filled only once a source is found, so a false result leaves it empty.
 */
#include "configeditors/propertychoices.h"

#include "config/configurablecollection.h"
#include "config/configurator.h"
#include "config/objectpaths.h"
#include "config/virtualstring.h"
#include "config/virtualstrings.h"
#include "configeditors/configliteral.h"

#include <algorithm>
#include <cctype>

namespace corvalin
{

namespace
{

constexpr int32_t EnumerationKind = 3;
constexpr int32_t ClassKind = 15;

// A template because the two holder classes are used through the same two methods. A value without
// a caption is shown as itself.
template <class THolder>
void AddCaptioned(const THolder& Holder, std::vector<TPropertyChoice>& Choices)
{
  TStringList List;
  Holder.GetChoices(List);
  for (const std::string& Value : List.ToVector())
  {
    const std::string Caption = Holder.GetVisibleName(Value);
    Choices.push_back({Value, Caption.empty() ? Value : Caption});
  }
}

} // namespace

bool GetPropertyChoices(TConfigurator& Configurator, const std::string& Path, const TEnumFilter& Filter,
                        std::vector<TPropertyChoice>& Choices)
{
  Choices.clear();
  const int32_t Kind = Configurator.GetPropertyTypeKind(Path);
  std::string Type = Configurator.GetPropertyTypeName(Path);
  std::transform(Type.begin(), Type.end(), Type.begin(),
                 [](unsigned char C) { return static_cast<char>(std::tolower(C)); });
  // Compared in lower case, and before the kind is looked at, so the type name alone decides here.
  if (Type == "tconfigurablecollectionenumerationstring")
  {
    auto* Collection =
        dynamic_cast<TConfigurableCollection*>(Configurator.FindObject(ExtractParentPath(Path)));
    if (!Collection)
      return false;
    for (const std::string& Name : Collection->ItemNames().ToVector())
      Choices.push_back({Name, Name});
    return true;
  }
  if (Kind == EnumerationKind && Type != "boolean")
  {
    std::unique_ptr<TStringList> Values = Configurator.GetEnumValues(Path);
    if (!Values)
      return false;
    // The filter works on the raw names and may drop some. Captions are made afterwards, so each
    // ID stays the unprettified value.
    std::vector<std::string> Names = Values->ToVector();
    if (Filter)
      Filter(Type, Path, Names);
    for (const std::string& Name : Names)
      Choices.push_back({Name, PrettifyValueName(Name)});
    return true;
  }
  if (Kind != ClassKind)
    return false;
  // A null object fails both casts and ends in false, like an object of another class.
  TPersistent* Held = Configurator.GetCollection(Path);
  if (const auto* Virtual = dynamic_cast<const TValidatedVirtualString*>(Held))
    AddCaptioned(*Virtual, Choices);
  else if (const auto* Selection = dynamic_cast<const TVirtualStringsSelection*>(Held))
    AddCaptioned(*Selection, Choices);
  else
    return false;
  return true;
}

std::string ChoiceEntries(const std::vector<TPropertyChoice>& Choices, const char* Separator)
{
  std::string Out;
  for (size_t I = 0; I < Choices.size(); ++I)
  {
    if (I > 0)
      Out += Separator;
    // Both texts stand between single quotes, so each is escaped by itself before the literal is
    // put together.
    Out += "{ id: '" + EscapeLiteral(Choices[I].ID) + "', name: '" + EscapeLiteral(Choices[I].Name) + "'}";
  }
  return Out;
}

} // namespace corvalin
