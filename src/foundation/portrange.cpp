/*
 * Turns a port text into a first and a last port. Both numbers are parsed into locals and checked
 * before any member is written, so the ports and the stored text change together or not at all.
 */
#include "foundation/portrange.h"

#include "foundation/decimaltext.h"

#include <string_view>

namespace corvalin
{

namespace
{

// Space and tab only, as everywhere else in the program's texts.
std::string_view TrimBlanks(std::string_view Text)
{
  while (!Text.empty() && (Text.front() == ' ' || Text.front() == '\t'))
    Text.remove_prefix(1);
  while (!Text.empty() && (Text.back() == ' ' || Text.back() == '\t'))
    Text.remove_suffix(1);
  return Text;
}

} // namespace

void TPortRange::SetPortString(const std::string& Text)
{
  uint32_t First, Last;
  size_t Dash = Text.find('-');
  if (Dash == std::string::npos)
  {
    if (!ParseDecimalText(Text, 65535, First))
      return;
    Last = First;
  }
  else
  {
    std::string_view View = Text;
    if (!ParseDecimalText(TrimBlanks(View.substr(0, Dash)), 65535, First) ||
        !ParseDecimalText(TrimBlanks(View.substr(Dash + 1)), 65535, Last))
      return;
    // Zero pairs only with zero: "0-0" passes, while "0-80" and the backward "2000-1000" are
    // refused.
    bool Range = First >= 1 && First <= Last;
    bool None = First == 0 && Last == 0;
    if (!Range && !None)
      return;
  }
  FirstPort = static_cast<uint16_t>(First);
  LastPort = static_cast<uint16_t>(Last);
  // The text is kept as given, so blanks around the dash read back unchanged.
  FPortString = Text;
}

} // namespace corvalin
