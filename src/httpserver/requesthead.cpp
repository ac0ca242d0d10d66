/*
 * Takes apart and checks the lines of a request head. ParseRequestLine cuts words off the front of
 * its line with NextWord, SplitHeaderLine divides one field at its colon, and the list functions
 * walk a value's items through NextHeaderListItem. NextWord and NextHeaderListItem shorten the
 * view they are given, and that view is the only state between calls. Header names, values and
 * list items are views into the caller's text, which must outlive them.
 */
#include "httpserver/requesthead.h"

#include "config/configtext.h"

namespace corvalin
{

namespace
{

bool IsTokenChar(char C)
{
  if ((C >= '0' && C <= '9') || (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z'))
    return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(C) != std::string_view::npos;
}

bool IsToken(std::string_view Text)
{
  if (Text.empty())
    return false;
  for (const char C : Text)
    if (!IsTokenChar(C))
      return false;
  return true;
}

bool IsBlank(char C)
{
  return C == ' ' || C == '\t';
}

// Only the space separates words; a tab stays in its word, whose own check in ParseRequestLine
// then refuses it. The word is empty once Rest holds nothing but spaces.
std::string_view NextWord(std::string_view& Rest)
{
  size_t Start = 0;
  while (Start < Rest.size() && Rest[Start] == ' ')
    ++Start;
  size_t End = Start;
  while (End < Rest.size() && Rest[End] != ' ')
    ++End;
  const std::string_view Word = Rest.substr(Start, End - Start);
  Rest.remove_prefix(End);
  return Word;
}

// The decimal number, -1 for anything else (as the version check wants).
int32_t VersionNumber(std::string_view Text)
{
  // Four digits at most keep Value within 9999, so it cannot overflow. An empty text, as after the
  // dot in "HTTP/1.", is no number either.
  if (Text.empty() || Text.size() > 4)
    return -1;
  int32_t Value = 0;
  for (const char C : Text)
  {
    if (C < '0' || C > '9')
      return -1;
    Value = Value * 10 + (C - '0');
  }
  return Value;
}

} // namespace

TRequestLineResult ParseRequestLine(std::string_view Line, TRequestLine& Request)
{
  std::string_view Rest = Line;
  const std::string_view Method = NextWord(Rest);
  const std::string_view Target = NextWord(Rest);
  const std::string_view Version = NextWord(Rest);
  if (Method.empty() || Target.empty() || Version.empty() || !NextWord(Rest).empty())
    return rlClose;
  const size_t Slash = Version.find('/');
  if (Slash == std::string_view::npos || Version.substr(0, Slash) != "HTTP" || !IsToken(Method))
    return rlBadRequest;
  for (const char C : Target)
    if (static_cast<unsigned char>(C) < 0x21 || C == 0x7F)
      return rlBadRequest;
  const std::string_view Number = Version.substr(Slash + 1);
  const size_t Dot = Number.find('.');
  // "HTTP/1.1" leaves "1.1" in Number and both parts become 1. "HTTP/1" has no dot, so Minor
  // becomes -1 and the line is turned away below.
  Request.Major = VersionNumber(Number.substr(0, Dot));
  Request.Minor = Dot == std::string_view::npos ? -1 : VersionNumber(Number.substr(Dot + 1));
  if (Request.Major != 1 || (Request.Minor != 0 && Request.Minor != 1))
    return rlClose;
  Request.Method = configtext::Upper(Method);
  Request.Target.assign(Target);
  Request.Version.assign(Version);
  return rlAccepted;
}

bool SplitHeaderLine(std::string_view Line, std::string_view& Name, std::string_view& Value)
{
  // A blank is no token character, so "Name : x" is refused, as is a continuation line that begins
  // with a blank.
  const size_t Colon = Line.find(':');
  if (Colon == std::string_view::npos || !IsToken(Line.substr(0, Colon)))
    return false;
  Name = Line.substr(0, Colon);
  Value = Line.substr(Colon + 1);
  for (const char C : Value)
  {
    const auto B = static_cast<unsigned char>(C);
    if ((B < 0x20 && C != '\t') || B == 0x7F)
      return false;
  }
  while (!Value.empty() && IsBlank(Value.front()))
    Value.remove_prefix(1);
  while (!Value.empty() && IsBlank(Value.back()))
    Value.remove_suffix(1);
  return true;
}

namespace
{

// The next non-empty item of a comma-separated field value, blanks around it
// cut; false once Rest holds none. Walks the value without copying it, so
// that the per-request Connection and Expect checks allocate nothing.
bool NextHeaderListItem(std::string_view& Rest, std::string_view& Item)
{
  while (!Rest.empty())
  {
    // From "close,, TE" the first call gives "close"; the second passes over the empty item and
    // gives "TE".
    const size_t Comma = Rest.find(',');
    Item = Rest.substr(0, Comma);
    Rest.remove_prefix(Comma == std::string_view::npos ? Rest.size() : Comma + 1);
    while (!Item.empty() && IsBlank(Item.front()))
      Item.remove_prefix(1);
    while (!Item.empty() && IsBlank(Item.back()))
      Item.remove_suffix(1);
    if (!Item.empty())
      return true;
  }
  return false;
}

} // namespace

std::vector<std::string_view> HeaderListItems(std::string_view Value)
{
  std::vector<std::string_view> Items;
  for (std::string_view Item; NextHeaderListItem(Value, Item);)
    Items.push_back(Item);
  return Items;
}

bool HeaderListHas(std::string_view Value, std::string_view Token)
{
  // Whole items are compared, so "close" does not match "closed".
  for (std::string_view Item; NextHeaderListItem(Value, Item);)
    if (configtext::SameText(Item, Token))
      return true;
  return false;
}

} // namespace corvalin
