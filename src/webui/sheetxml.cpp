/*
 * Finds XML elements and attributes by the name after the prefix, so "table:table-row" matches
 * "table-row" under whatever prefix the file uses. Searches return the first match in document
 * order, or a null handle that tests false.
 */
#include "webui/sheetxml.h"

namespace corvalin
{

std::string_view LocalName(const char* Name)
{
  std::string_view Text(Name);
  const size_t Colon = Text.rfind(':');
  return Colon == std::string_view::npos ? Text : Text.substr(Colon + 1);
}

bool IsElement(const pugi::xml_node& Node, std::string_view Local)
{
  return Node.type() == pugi::node_element && LocalName(Node.name()) == Local;
}

pugi::xml_node ChildElement(const pugi::xml_node& Node, std::string_view Local)
{
  for (pugi::xml_node Child : Node.children())
    if (IsElement(Child, Local))
      return Child;
  return {};
}

pugi::xml_attribute AttributeOf(const pugi::xml_node& Node, std::string_view Local)
{
  for (pugi::xml_attribute Attribute : Node.attributes())
    if (LocalName(Attribute.name()) == Local)
      return Attribute;
  return {};
}

// With Max 256, "300" goes 3, 30, 300 and returns 257. Zero, signs, blanks and an empty value
// return 257 as well.
int64_t CountAttribute(const pugi::xml_node& Node, std::string_view Local, int64_t Fallback, int64_t Max)
{
  const pugi::xml_attribute Attribute = AttributeOf(Node, Local);
  if (!Attribute)
    return Fallback;
  std::string_view Text(Attribute.value());
  if (Text.empty())
    return Max + 1;
  int64_t Value = 0;
  for (char C : Text)
  {
    if (C < '0' || C > '9')
      return Max + 1;
    Value = Value * 10 + (C - '0');
    // Checked after each digit, so a long run of digits stops before Value can overflow.
    if (Value > Max)
      return Max + 1;
  }
  return Value < 1 ? Max + 1 : Value;
}

} // namespace corvalin
