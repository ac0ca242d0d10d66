/*
 * Turns URL-encoded text into a bounded list of names and values, finds entries in it and filters
 * it. ReadURLEncodedPairs fills the list through Add, and FilterParameters removes entries from it
 * in place. Repeated names are kept as separate entries, and a lookup by name finds the first.
 */
#include "httpserver/httpparameters.h"

#include "config/configtext.h"
#include "foundation/urlencoding.h"

#include <algorithm>

namespace corvalin
{

namespace
{

// Whether one more URL-decoding of Text could hold "<" or ">": either is
// there already, or an escape of one ("%3C", "%3E" in any case).
bool MayHoldMarkup(std::string_view Text)
{
  for (size_t i = 0; i < Text.size(); ++i)
  {
    const char C = Text[i];
    if (C == '<' || C == '>')
      return true;
    // The length test keeps both look-aheads inside Text, so a trailing "%3" is no match. "| 0x20"
    // folds the letter to lower case: 'C' (0x43) becomes 'c' (0x63).
    if (C == '%' && i + 2 < Text.size() && Text[i + 1] == '3' &&
        ((Text[i + 2] | 0x20) == 'c' || (Text[i + 2] | 0x20) == 'e'))
      return true;
  }
  return false;
}

} // namespace

std::string THTTPParameterList::Text(int32_t Index) const
{
  return Name(Index) + "=" + ValueAt(Index);
}

int32_t THTTPParameterList::IndexOfName(std::string_view Name) const
{
  for (size_t i = 0; i < FEntries.size(); ++i)
    if (configtext::SameText(FEntries[i].first, Name))
      return static_cast<int32_t>(i);
  return -1;
}

// A missing name and an empty value look the same here; Has tells them apart.
std::string THTTPParameterList::Value(std::string_view Name) const
{
  const int32_t Index = IndexOfName(Name);
  return Index < 0 ? std::string() : ValueAt(Index);
}

bool THTTPParameterList::Add(std::string Name, std::string Value)
{
  if (Count() >= MaxEntries)
    return false;
  FEntries.emplace_back(std::move(Name), std::move(Value));
  return true;
}

// An index out of range is ignored.
void THTTPParameterList::Delete(int32_t Index)
{
  if (Index >= 0 && Index < Count())
    FEntries.erase(FEntries.begin() + Index);
}

void ReadURLEncodedPairs(std::string_view Text, THTTPParameterList& List)
{
  while (!Text.empty())
  {
    const size_t End = Text.find('&');
    const std::string_view Piece = Text.substr(0, End);
    // Text moves on before the empty piece is skipped, or "a=1&&b" would loop forever at its
    // second "&".
    Text.remove_prefix(End == std::string_view::npos ? Text.size() : End + 1);
    if (Piece.empty())
      continue;
    // The split comes before decoding, so an encoded "&" or "=" stays part of its name or value.
    // "a=b=c" gives the name "a" and the value "b=c".
    const size_t Equals = Piece.find('=');
    std::string Name = URLDecode(std::string(Piece.substr(0, Equals)));
    std::string Value =
        Equals == std::string_view::npos ? std::string() : URLDecode(std::string(Piece.substr(Equals + 1)));
    // The list is full, so the rest of Text is not read.
    if (!List.Add(std::move(Name), std::move(Value)))
      return;
  }
}

void FilterParameters(THTTPParameterList& List, int32_t MaxNameLength, bool Filter,
                      std::vector<std::string>& Messages, std::vector<std::string>* Refused)
{
  // The walk goes backwards so that a deletion leaves the rest's indexes
  // alone; what it reports is turned round afterwards, so that a user reads
  // the refusals in the order of the form.
  const size_t MessagesBefore = Messages.size();
  const size_t RefusedBefore = Refused != nullptr ? Refused->size() : 0;
  for (int32_t i = List.Count() - 1; i >= 0; --i)
  {
    // A reference into the list: messages and Refused must take the name before Delete removes the
    // entry.
    const std::string& Name = List.Name(i);
    if (static_cast<int64_t>(Name.size()) > MaxNameLength)
    {
      Messages.push_back("Oversized parameter " + Name + " filtered");
      List.Delete(i);
      continue;
    }
    if (!Filter)
      continue;
    if (MayHoldMarkup(Name))
    {
      List.Delete(i);
      continue;
    }
    if (MayHoldMarkup(List.ValueAt(i)))
    {
      Messages.push_back("Potential cross-site-scripting attack for parameter " + Name + " filtered");
      if (Refused != nullptr)
        Refused->push_back(Name);
      List.Delete(i);
    }
  }
  // Only what this call added is reversed; entries the caller already had keep their places.
  std::reverse(Messages.begin() + static_cast<std::ptrdiff_t>(MessagesBefore), Messages.end());
  if (Refused != nullptr)
    std::reverse(Refused->begin() + static_cast<std::ptrdiff_t>(RefusedBefore), Refused->end());
}

} // namespace corvalin
