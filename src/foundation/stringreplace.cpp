/*
 * Copies the text piece by piece, putting the new pattern in place of each match, with an optional
 * ASCII case-blind search.
 */
#include "foundation/stringreplace.h"

#include <algorithm>

namespace corvalin
{

namespace
{

char LowerASCII(char Ch)
{
  return (Ch >= 'A' && Ch <= 'Z') ? static_cast<char>(Ch - 'A' + 'a') : Ch;
}

size_t FindFrom(std::string_view Text, std::string_view Pattern, size_t From, bool IgnoreCase)
{
  if (!IgnoreCase)
    return Text.find(Pattern, From);
  // An empty pattern would match at once, but ReplaceString has already returned for it, so
  // reaching the end means no match.
  const auto Match = std::search(Text.begin() + From, Text.end(), Pattern.begin(), Pattern.end(),
                                 [](char A, char B) { return LowerASCII(A) == LowerASCII(B); });
  return Match == Text.end() ? std::string_view::npos : static_cast<size_t>(Match - Text.begin());
}

} // namespace

std::string ReplaceString(std::string_view Text, std::string_view OldPattern, std::string_view NewPattern,
                          TReplaceFlags Flags)
{
  if (OldPattern.empty() || OldPattern.size() > Text.size())
    return std::string(Text);
  const bool IgnoreCase = (Flags & rfIgnoreCase) != 0;
  std::string Result;
  size_t Done = 0;
  for (;;)
  {
    const size_t Found = FindFrom(Text, OldPattern, Done, IgnoreCase);
    if (Found == std::string_view::npos)
      break;
    if (Result.empty())
      Result.reserve(Text.size());
    Result.append(Text, Done, Found - Done);
    Result.append(NewPattern);
    // Continues behind the match: replacing all "aa" in "aaa" with "b" moves Done to 2 and gives
    // "ba".
    Done = Found + OldPattern.size();
    if ((Flags & rfReplaceAll) == 0)
      break;
  }
  Result.append(Text, Done, std::string_view::npos);
  return Result;
}

} // namespace corvalin
