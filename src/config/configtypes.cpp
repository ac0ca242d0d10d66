#include "config/configtypes.h"

#include "config/configtext.h"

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

std::string AnsiToUTF8(std::string_view Text)
{
  return configtext::RepairUTF8(Text);
}

std::string UTF8ToAnsi(std::string_view Text)
{
  return configtext::RepairUTF8(Text);
}

} // namespace corvalin
