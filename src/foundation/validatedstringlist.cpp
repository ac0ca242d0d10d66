/*
 * Passes each line through the virtual AcceptsLine before storing it; the two derived lists supply
 * just that test. SetText feeds its lines through Add, so bulk loading and single additions obey
 * the same rule.
 */
#include "foundation/validatedstringlist.h"

#include "foundation/cidr.h"
#include "foundation/inputvalidation.h"

namespace corvalin
{

int32_t TFilteredStringList::Add(const std::string& Line)
{
  if (!AcceptsLine(Line))
    return -1;
  FLines.push_back(Line);
  return Count() - 1;
}

bool TFilteredStringList::Insert(int32_t Index, const std::string& Line)
{
  // An index equal to Count appends.
  if (Index < 0 || Index > Count() || !AcceptsLine(Line))
    return false;
  FLines.insert(FLines.begin() + Index, Line);
  return true;
}

void TFilteredStringList::SetText(std::string_view Text)
{
  // Text must not point into this list's own lines, which are freed here.
  FLines.clear();
  size_t Start = 0;
  while (Start < Text.size())
  {
    size_t End = Text.find_first_of("\r\n", Start);
    if (End == std::string_view::npos)
      End = Text.size();
    // The result is ignored on purpose: dropped lines leave no gap in the indexes.
    Add(std::string(Text.substr(Start, End - Start)));
    Start = End + 1;
    // Takes CR LF as one end, so "a\r\nb" offers no empty line between the two.
    if (End < Text.size() && Text[End] == '\r' && Start < Text.size() && Text[Start] == '\n')
      Start++;
  }
}

std::string TFilteredStringList::Text() const
{
  std::string Result;
  for (const std::string& Line : FLines)
  {
    Result += Line;
    Result += '\n';
  }
  return Result;
}

void TFilteredStringList::Delete(int32_t Index)
{
  if (Index >= 0 && Index < Count())
    FLines.erase(FLines.begin() + Index);
}

bool TValidatedStringList::AcceptsLine(const std::string& Line) const
{
  switch (FMode)
  {
  case 0:
    return IsValidIPAddress(Line);
  case 1:
    return IsValidHostName(Line);
  case 2:
    return IsValidIPAddress(Line) || IsValidHostName(Line);
  default:
    return false;
  }
}

bool TValidatedCIDRStringList::AcceptsLine(const std::string& Line) const
{
  if (Line.empty())
    return false;
  // A new object per line, so no state carries over from the line before.
  TCIDR Network(FAllowHostAddress);
  Network.SetCIDRString(Line);
  return Network.Address != Network.Network && Network.Address != Network.LastAddress;
}

} // namespace corvalin
