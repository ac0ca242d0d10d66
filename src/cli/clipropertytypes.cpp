/*
 * Sorts declared types by exact comparison with lower-case names; callers must pass the name
 * already in lower case, since nothing here folds it. KindWord tries the names first and falls
 * back on the numeric kind.
 */
#include "cli/clipropertytypes.h"

#include "config/configtext.h"
#include "config/propertytable.h"

#include <cstddef>

namespace corvalin
{

namespace
{

constexpr int32_t EnumerationKind = 3;

const char* const StringTypes[] = {
    "string",          "tipv4string",  "tipv6string",        "tipv4orv6string", "tipv4netmaskstring",
    "thostnamestring", "temailstring", "tphonenumberstring", "tcidrstring",     "ansistring"};
const char* const IntegerTypes[] = {"integer",  "cardinal", "int64", "longint", "longword",
                                    "shortint", "smallint", "byte",  "word"};
const char* const FloatTypes[] = {"real", "single", "currency", "double", "extended"};

// N is deduced from the array, so a name added to a list needs no count changed.
template <size_t N>
bool IsOneOf(const std::string& Type, const char* const (&Names)[N])
{
  for (const char* Name : Names)
    if (Type == Name)
      return true;
  return false;
}

} // namespace

bool IsStringType(const std::string& Type)
{
  return IsOneOf(Type, StringTypes);
}
bool IsIntegerType(const std::string& Type)
{
  return IsOneOf(Type, IntegerTypes);
}
bool IsFloatType(const std::string& Type)
{
  return IsOneOf(Type, FloatTypes);
}
bool IsMemoType(const std::string& Type)
{
  return Type == "tmemostring" || Type == "thtmlmemostring";
}
bool IsPlainKind(int32_t Kind)
{
  switch (Kind)
  {
  case tkInteger:
  case tkFloat:
  case tkString:
  case tkLString:
  case tkAString:
  case tkWString:
  case tkUString:
  case tkInt64:
    return true;
  default:
    return false;
  }
}

std::string KindWord(const std::string& Type, int32_t Kind)
{
  // The address types are in StringTypes too but have words of their own, so string names are
  // compared singly here. A name added only to StringTypes would not become "String".
  if (Type == "tipv4string")
    return "IPV4";
  if (Type == "tipv6string")
    return "IPV6";
  if (Type == "tipv4orv6string")
    return "IP";
  if (Type == "tcidrstring")
    return "CIDR";
  if (Type == "string" || Type == "ansistring" || Type == "thostnamestring" || Type == "temailstring" ||
      Type == "tphonenumberstring" || Type == "tipv4netmaskstring")
    return "String";
  if (IsIntegerType(Type))
    return "Integer";
  if (IsFloatType(Type))
    return "Float";
  if (Type == "boolean")
    return "Boolean";
  if (Type == "tpasswordstring")
    return "Password";
  if (IsMemoType(Type))
    return "Stringlist";
  // Asked last, so a declared name outranks the kind: "boolean" with kind 3 still gives "Boolean".
  if (Kind == EnumerationKind)
    return "Enumeration";
  return "Unknown";
}

bool ReadsAsBoolean(const std::string& Text)
{
  // Only whether the text converts matters; the number is dropped, so 7 passes just as 0 and 1 do.
  int64_t Number;
  return configtext::SameText(Text, "True") || configtext::SameText(Text, "False") ||
         configtext::TryTextToInt64(Text, Number);
}

bool IsPasswordType(const std::string& Type)
{
  return Type == "tpasswordstring";
}

bool IsMultiLineSecret(const std::string& Type, double MaxLength)
{
  // Passwords are allowed at most a few hundred characters; keys thousands.
  constexpr double LongestPassword = 1024;
  // The bound itself still counts as a password: 1024 gives false, 1025 true.
  return IsPasswordType(Type) && MaxLength > LongestPassword;
}

} // namespace corvalin
