/*
 * Cuts response lines into names, values and numbers without keeping any state. Names are
 * lower-cased as they are read, so a lookup is a plain comparison with a lower-case name. The
 * number readers share one strict digit parser and differ in the base, the digit limit and what
 * they cut off first.
 */
#include "foundation/httpheaderlines.h"

#include <charconv>

namespace corvalin
{

namespace
{

bool IsControlOrBlank(char C)
{
  // Where char is signed, bytes from 0x80 up are negative and would pass as control characters
  // without the cast.
  return static_cast<unsigned char>(C) <= 0x20;
}

// A whole text of digits in Base, at most MaxDigits of them.
bool ParseUnsigned(std::string_view Text, int Base, size_t MaxDigits, int64_t& Value)
{
  // from_chars accepts a minus sign for a signed type, so it is refused here. The callers' digit
  // limits rule out overflow: 18 decimal digits stay below 2^63, 15 hexadecimal ones below 2^60.
  if (Text.empty() || Text.size() > MaxDigits || Text.front() == '-')
    return false;
  auto [End, Error] = std::from_chars(Text.data(), Text.data() + Text.size(), Value, Base);
  // Parsing stops at the first foreign character, so "12ab" gives 12 with End short of the text's
  // end and is refused.
  return Error == std::errc() && End == Text.data() + Text.size() && Value >= 0;
}

} // namespace

std::string TrimControls(std::string_view Text)
{
  size_t First = 0;
  while (First < Text.size() && IsControlOrBlank(Text[First]))
    ++First;
  size_t Last = Text.size();
  while (Last > First && IsControlOrBlank(Text[Last - 1]))
    --Last;
  return std::string(Text.substr(First, Last - First));
}

std::string LowerCaseASCII(std::string_view Text)
{
  std::string Lower(Text);
  for (char& C : Lower)
    if (C >= 'A' && C <= 'Z')
      C = static_cast<char>(C - 'A' + 'a');
  return Lower;
}

std::string_view WithoutLineEnd(std::string_view Line)
{
  while (!Line.empty() && (Line.back() == '\n' || Line.back() == '\r'))
    Line.remove_suffix(1);
  return Line;
}

bool HeaderLineName(std::string_view Line, std::string& Name)
{
  size_t Colon = Line.find(':');
  if (Colon == std::string_view::npos)
    return false;
  Name = LowerCaseASCII(TrimControls(Line.substr(0, Colon)));
  return true;
}

bool FindHeaderValue(const std::vector<std::string>& Lines, std::string_view Name, std::string& Value)
{
  std::string LineName;
  for (const std::string& Line : Lines)
    if (HeaderLineName(Line, LineName) && LineName == Name)
    {
      Value = TrimControls(std::string_view(Line).substr(Line.find(':') + 1));
      return true;
    }
  Value.clear();
  return false;
}

std::string NormaliseHeaderLine(std::string_view Line)
{
  Line = WithoutLineEnd(Line);
  while (!Line.empty() && IsControlOrBlank(Line.front()))
    Line.remove_prefix(1);
  size_t Colon = Line.find(':');
  if (Colon == std::string_view::npos)
    return std::string(Line);
  std::string_view Value = Line.substr(Colon + 1);
  while (!Value.empty() && (Value.front() == ' ' || Value.front() == '\t'))
    Value.remove_prefix(1);
  return LowerCaseASCII(Line.substr(0, Colon)).append(":").append(Value);
}

int32_t StatusLineCode(std::string_view StatusLine)
{
  size_t First = StatusLine.find(' ');
  if (First == std::string_view::npos)
    return 0;
  std::string_view Rest = StatusLine.substr(First + 1);
  // "HTTP/1.1 200 OK" has become "200 OK" and is now cut to "200"; without a second blank, npos
  // keeps the whole rest.
  Rest = Rest.substr(0, Rest.find(' '));
  int64_t Code = 0;
  if (!ParseUnsigned(Rest, 10, 9, Code))
    return 0;
  return static_cast<int32_t>(Code);
}

bool ParseContentLength(std::string_view Text, int64_t& Length)
{
  std::string Trimmed = TrimControls(Text);
  int64_t Value = 0;
  if (!ParseUnsigned(Trimmed, 10, 18, Value))
    return false;
  Length = Value;
  return true;
}

bool ParseChunkSize(std::string_view Line, int64_t& Size)
{
  // "1A;x=1" is cut to "1A", which is 26; without a ';' the whole line is used.
  std::string Trimmed = TrimControls(Line.substr(0, Line.find(';')));
  int64_t Value = 0;
  if (!ParseUnsigned(Trimmed, 16, 15, Value))
    return false;
  Size = Value;
  return true;
}

} // namespace corvalin
