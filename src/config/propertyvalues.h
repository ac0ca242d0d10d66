// Reading and writing one published property generically, with the rules
// the configuration needs beyond plain conversion: enumerations by value
// name, sets as comma-separated names, dates as ISO text, Booleans from words
// or digits, decimal numbers with either decimal separator. The object tree
// view reads and sets every value through these; the metadata and the user
// interfaces list type names and enumeration values through them.
#pragma once

#include "config/propertytable.h"
#include "config/stringlist.h"

#include <memory>
#include <string>
#include <string_view>

namespace corvalin
{

// Empty when there is no object, no such property, no getter, or reading
// fails. Enumerations and sets come as their names, dates (when DatesAsText)
// as ISO text, everything else in its raw form.
TPropertyValue GetPropertyValue(const TPersistent* Object, std::string_view Name, bool DatesAsText);
// The same for a property already found in the object's class (Info belongs
// to Object's property table): no lookup by name.
TPropertyValue GetPropertyValue(const TPersistent& Object, const TPropertyInfo& Info, bool DatesAsText);

// True when the value was written. False without object, property or
// setter, for an empty value, and when the value does not convert: an
// enumeration accepts only one of its names (any letter case), a Boolean
// "True", "False" (any letter case) or a number, a date ISO text (a date and
// time without seconds gets ":00"), a number text with "," or "." as
// decimal separator, a set its member names with or without brackets.
bool SetPropertyValue(TPersistent* Object, std::string_view Name, const TPropertyValue& Value);
bool SetPropertyValueText(TPersistent* Object, std::string_view Name, const std::string& Text);

// Text, read as the property's type reads a value it is given, is the value
// the property holds: "0514" for an integer holding 514, "true" or "1" for a
// Boolean holding True. False when Text does not convert.
bool PropertyHoldsText(const TPersistent& Object, const TPropertyInfo& Info, const std::string& Text);

// Text is, in any letter case, a value name of the property's enumeration.
bool IsValidPropertyValue(const TPropertyTable& Class, std::string_view Name, std::string_view Text);

// The value names offered for an enumeration property (first value, then
// those sharing its two-letter prefix); none for other properties.
std::unique_ptr<TStringList> GetEnumValueList(const TPropertyInfo& Property);
std::unique_ptr<TStringList> GetEnumValueListOfClass(const TPropertyTable& Class, std::string_view Name);

// Empty when the class has no such property.
std::string GetPropertyTypeNameOfClass(const TPropertyTable& Class, std::string_view Name);

// Appends the names of the properties that have a getter, in declaration order.
void ListReadableProperties(const TPersistent& Object, TStrings& List);

} // namespace corvalin
