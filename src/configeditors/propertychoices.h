// The choices a property offers the configurators' choice boxes: the item
// names of the collection an enumeration string points into, the values of
// an enumeration (shown prettified), the valid values of a validated
// virtual string and the selectable values of a selection (shown with
// their captions where they have one). Shared by the tree's "enumlist" and
// the forms' combo boxes.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace corvalin
{

class TConfigurator;

// Narrows the choices of an enumeration (type name lower-cased, full path).
using TEnumFilter = std::function<void(const std::string& TypeName, const std::string& Path,
                                       std::vector<std::string>& Values)>;

struct TPropertyChoice
{
  std::string ID;
  std::string Name;
};

// False when the property at Path is of no kind that offers choices (a
// boolean among them); Choices is then empty.
bool GetPropertyChoices(TConfigurator& Configurator, const std::string& Path, const TEnumFilter& Filter,
                        std::vector<TPropertyChoice>& Choices);

// The entries "{ id: '...', name: '...'}" joined by Separator, both texts
// escaped.
std::string ChoiceEntries(const std::vector<TPropertyChoice>& Choices, const char* Separator);

} // namespace corvalin
