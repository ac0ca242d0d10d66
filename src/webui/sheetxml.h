// Small helpers for the spreadsheet XML of XLSX and ODS: elements and
// attributes found by their local names (producers choose their own
// namespace prefixes), repeat counts read with a bound.
#pragma once

#include <pugixml.hpp>

#include <cstdint>
#include <string_view>

namespace corvalin
{

std::string_view LocalName(const char* Name);
bool IsElement(const pugi::xml_node& Node, std::string_view Local);
pugi::xml_node ChildElement(const pugi::xml_node& Node, std::string_view Local);
pugi::xml_attribute AttributeOf(const pugi::xml_node& Node, std::string_view Local);
// A count of 1 up to Max; Fallback when absent, Max + 1 for anything larger
// or no number (the caller's bound then refuses it).
int64_t CountAttribute(const pugi::xml_node& Node, std::string_view Local, int64_t Fallback, int64_t Max);

} // namespace corvalin
