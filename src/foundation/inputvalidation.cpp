/*
 * Decides whether text can serve as an address, a network, a host name or an object name. Address
 * checks go to the project's parsers and keep only their verdict, an IPv6 network is checked by a
 * round trip through TCIDR, and names are matched character by character against a fixed set under
 * a length cap. The functions here keep no state, so they can be called in any order.
 */
#include "foundation/inputvalidation.h"

#include "foundation/cidr.h"
#include "foundation/ipaddress.h"

#include <string>

namespace corvalin
{

namespace
{

bool IsAlphaNumeric(char C)
{
  return (C >= '0' && C <= '9') || (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z');
}

bool IsHostNameChar(char C)
{
  return IsAlphaNumeric(C) || C == '-' || C == '.' || C == '_';
}

bool IsNameChar(char C)
{
  switch (C)
  {
  case ' ':
  case '#':
  case '(':
  case ')':
  case '+':
  case '-':
  case '.':
  case '/':
  case '@':
  case '_':
    return true;
  default:
    return IsAlphaNumeric(C);
  }
}

template <typename TPredicate>
bool AllOf(std::string_view Text, size_t MaxLength, TPredicate Predicate)
{
  if (Text.empty() || Text.size() > MaxLength)
    return false;
  for (char C : Text)
    if (!Predicate(C))
      return false;
  return true;
}

// Space and tab only.
bool IsBlankOnly(std::string_view Text)
{
  // An empty text also yields npos, so "" counts as blank.
  return Text.find_first_not_of(" \t") == std::string_view::npos;
}

} // namespace

bool IsValidIPAddress(std::string_view Text)
{
  if (Text.empty())
    return false;
  uint32_t V4;
  TIPv4orV6Address V6;
  return StrToIPv4(Text, V4) || StrToIPv6(Text, V6);
}

bool IsValidIPv4Address(std::string_view Text)
{
  uint32_t V4;
  return !Text.empty() && StrToIPv4(Text, V4);
}

bool IsIPv6CIDR(std::string_view Text)
{
  if (Text.empty())
    return false;
  TCIDR Network(true);
  // The text passes only if TCIDR hands back the same spelling it was given.
  Network.SetCIDRString(std::string(Text));
  return Network.CIDRString() == Text && Network.IsIPv6;
}

bool IsValidHostName(std::string_view Text)
{
  return AllOf(Text, 253, IsHostNameChar);
}

bool IsValidHostOrIP(std::string_view Text)
{
  // A host handed to a program as an argument must never read as an option.
  if (!Text.empty() && Text.front() == '-')
    return false;
  // The address test is what admits IPv6, as ':' is no host name character.
  return IsValidIPAddress(Text) || IsValidHostName(Text);
}

bool IsValidName(std::string_view Text)
{
  return AllOf(Text, 63, IsNameChar);
}

int32_t CheckNameText(std::string_view Text)
{
  // Blank must come first: a space is a legal name character, so " " would otherwise end as 0.
  if (IsBlankOnly(Text))
    return 3;
  if (Text.find_first_of("<>") != std::string_view::npos)
    return 2;
  if (!IsValidName(Text))
    return 1;
  return 0;
}

} // namespace corvalin
