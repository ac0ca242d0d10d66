/*
 * Checks user text against the address kind that a property's type name stands for. The
 * lower-cased type name selects a validator and a wording for messages; a type name without a
 * branch leaves both at their defaults, accepted and "".
 */
#include "config/namedtypetext.h"

#include "config/configtext.h"
#include "foundation/cidr.h"
#include "foundation/inputvalidation.h"

#include <string>

namespace corvalin
{

bool NamedTypeAcceptsText(std::string_view TypeName, std::string_view Value, std::string* Expected)
{
  const std::string Type = configtext::Lower(TypeName);
  bool Valid = true;
  const char* Kind = "";
  if (Type == "tipv4string" || Type == "tipv4netmaskstring")
  {
    Kind = "an IPv4 address";
    Valid = IsValidIPv4Address(Value);
  }
  else if (Type == "tipv6string")
  {
    Kind = "an IPv6 address";
    // The general check takes both families; the colon is what rules out a plain IPv4 address.
    Valid = IsValidIPAddress(Value) && Value.find(':') != std::string_view::npos;
  }
  else if (Type == "tipv4orv6string")
  {
    Kind = "an IP address";
    Valid = IsValidIPAddress(Value);
  }
  else if (Type == "tcidrstring")
  {
    Kind = "a network or address";
    TCIDR Network(true);
    Valid = IsValidIPAddress(Value) || Network.Parse(Value);
  }
  else if (Type == "thostnamestring")
  {
    Kind = "a host name or address";
    Valid = IsValidHostOrIP(Value);
  }
  // Set on success as well, so the caller cannot read a filled Expected as a refusal.
  if (Expected)
    *Expected = Kind;
  return Value.empty() || Valid;
}

} // namespace corvalin
