// The neutral value through which generic code reads and writes one
// property: empty, a Boolean, an integer, a floating-point number or a text.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace corvalin
{

using TPropertyValue = std::variant<std::monostate, bool, int64_t, double, std::string>;

inline bool IsEmptyValue(const TPropertyValue& Value)
{
  return std::holds_alternative<std::monostate>(Value);
}

// Integers in decimal, Booleans "True"/"False", numbers in general format
// with up to 15 significant digits and "." as decimal separator, texts as
// they are, empty as empty text.
std::string PropertyValueToText(const TPropertyValue& Value);

} // namespace corvalin
