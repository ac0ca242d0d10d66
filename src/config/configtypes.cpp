#include "config/configtypes.h"

#include "config/configtext.h"

namespace corvalin {

const TPropertyTable& TConfigVirtualString::ClassProperties()
{
  static const TPropertyTable Table =
      TPropertyTableBuilder<TConfigVirtualString, TPersistent>("TConfigVirtualString").Build();
  return Table;
}

const TPropertyTable& TMemoStringList::ClassProperties()
{
  static const TPropertyTable Table = TPropertyTableBuilder<TMemoStringList, TStringList>("TMemoStringList").Build();
  return Table;
}

const TPropertyTable& THTMLMemoStringList::ClassProperties()
{
  static const TPropertyTable Table =
      TPropertyTableBuilder<THTMLMemoStringList, TStringList>("THTMLMemoStringList").Build();
  return Table;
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
