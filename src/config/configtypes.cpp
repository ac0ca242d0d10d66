/*
 * Supplies the property tables of the virtual string root and the two memo list classes, which add
 * no properties to those they inherit, and the two text conversions. Both conversions do the same
 * work through AsUTF8, which repairs text only after the validity check fails.
 */
#include "config/configtypes.h"

#include "config/configtext.h"
#include "foundation/utf8.h"

namespace corvalin
{

const TPropertyTable& TConfigVirtualString::ClassProperties()
{
  return InheritedPropertyTable<TConfigVirtualString, TPersistent>("TConfigVirtualString");
}

const TPropertyTable& TMemoStringList::ClassProperties()
{
  return InheritedPropertyTable<TMemoStringList, TStringList>("TMemoStringList");
}

const TPropertyTable& THTMLMemoStringList::ClassProperties()
{
  return InheritedPropertyTable<THTMLMemoStringList, TStringList>("THTMLMemoStringList");
}

namespace
{

std::string AsUTF8(std::string_view Text)
{
  if (IsValidUTF8(Text.data(), Text.size()))
    return std::string(Text);
  return configtext::RepairUTF8(Text);
}

} // namespace

std::string AnsiToUTF8(std::string_view Text)
{
  return AsUTF8(Text);
}

std::string UTF8ToAnsi(std::string_view Text)
{
  return AsUTF8(Text);
}

} // namespace corvalin
