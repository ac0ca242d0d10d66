/*
 * Cuts texts by consuming them: the fetch functions share CutToken, which moves the head of the
 * text into the token and leaves the rest for the next call. They differ in whether the text is
 * trimmed before and the word upper-cased after the cut.
 */
#include "foundation/tokens.h"

namespace corvalin
{

namespace
{

bool IsBlank(char Ch)
{
  return Ch == ' ' || Ch == '\t';
}

// Text and Token must be different strings, since both are written.
void CutToken(std::string& Text, std::string& Token, char Delimiter)
{
  const size_t Pos = Text.find(Delimiter);
  if (Pos == std::string::npos)
  {
    Token = std::move(Text);
    // A moved-from string has unspecified content, so it is emptied explicitly.
    Text.clear();
    return;
  }
  Token = Text.substr(0, Pos);
  Text.erase(0, Pos + 1);
}

} // namespace

std::string TrimLeftBlanks(const std::string& Text)
{
  size_t Begin = 0;
  while (Begin < Text.size() && IsBlank(Text[Begin]))
    ++Begin;
  return Text.substr(Begin);
}

std::string TrimRightBlanks(const std::string& Text)
{
  size_t End = Text.size();
  while (End > 0 && IsBlank(Text[End - 1]))
    --End;
  return Text.substr(0, End);
}

std::string TrimBlanks(const std::string& Text)
{
  return TrimLeftBlanks(TrimRightBlanks(Text));
}

void DeleteFirstChar(std::string& Text)
{
  if (!Text.empty())
    Text.erase(0, 1);
}

void FetchToken(std::string& Text, std::string& Token, char Delimiter)
{
  // "  GET   /x " gives "GET" and leaves "  /x"; the next call trims that and gives "/x".
  // FetchWord on the same rest would give an empty word.
  if (Delimiter == ' ')
    Text = TrimBlanks(Text);
  CutToken(Text, Token, Delimiter);
}

void FetchWord(std::string& Text, std::string& Word)
{
  CutToken(Text, Word, ' ');
}

void FetchWordUpper(std::string& Text, std::string& Word)
{
  FetchWord(Text, Word);
  for (char& Ch : Word)
    if (Ch >= 'a' && Ch <= 'z')
      Ch = static_cast<char>(Ch - 'a' + 'A');
}

std::string CopyFrom(const std::string& Text, int64_t Position)
{
  if (Position < 1)
    return Text;
  // Positions below 1 are gone by here, so the unsigned cast keeps the value. "hello" from 2 gives
  // "ello", from 6 nothing.
  if (static_cast<uint64_t>(Position) > Text.size())
    return std::string();
  return Text.substr(static_cast<size_t>(Position - 1));
}

void DeleteFrom(std::string& Text, int64_t Position)
{
  if (Position < 1)
    Text.clear();
  else if (static_cast<uint64_t>(Position) <= Text.size())
    Text.erase(static_cast<size_t>(Position - 1));
}

void SplitAt(std::string& Head, std::string& Text, char Separator)
{
  const size_t Pos = Text.find(Separator);
  if (Pos == std::string::npos)
  {
    // Unlike CutToken this leaves Text filled, so a loop that runs until Text is empty would not
    // end.
    Head = Text;
    return;
  }
  Head = Text.substr(0, Pos);
  Text.erase(0, Pos + 1);
}

std::vector<std::string> SplitTextLines(const std::string& Text)
{
  std::vector<std::string> Lines;
  size_t Start = 0;
  while (Start < Text.size())
  {
    size_t End = Text.find('\n', Start);
    if (End == std::string::npos)
      End = Text.size();
    std::string Line = Text.substr(Start, End - Start);
    // Drops one CR at most, also from a last line without LF. "a\r\n\nb" gives "a", "" and "b".
    if (!Line.empty() && Line.back() == '\r')
      Line.pop_back();
    Lines.push_back(std::move(Line));
    Start = End + 1;
  }
  return Lines;
}

} // namespace corvalin
