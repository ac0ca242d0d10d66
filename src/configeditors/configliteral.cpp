#include "configeditors/configliteral.h"

#include "foundation/hextext.h"

#include <cstdio>

namespace corvalin
{

namespace
{

void AppendUnicodeEscape(std::string& Out, unsigned char C)
{
  char Text[7];
  std::snprintf(Text, sizeof Text, "\\u%04X", C);
  Out += Text;
}

// Bytes written for one byte of text: 1, 2 for a backslash escape, 6 for
// "\u00XX".
size_t EscapedSize(unsigned char C)
{
  switch (C)
  {
  case '\\':
  case '"':
  case '/':
  case '\r':
  case '\n':
    return 2;
  case '\'':
  case '<':
  case '>':
    return 6;
  default:
    return C < 0x20 || C == 0x7F ? 6 : 1;
  }
}

} // namespace

void AppendEscapedLiteral(std::string& Out, std::string_view Text)
{
  // Runs of plain bytes go in one append: most values hold no byte to escape.
  size_t Plain = 0;
  for (size_t I = 0; I < Text.size(); ++I)
  {
    const unsigned char C = static_cast<unsigned char>(Text[I]);
    if (EscapedSize(C) == 1)
      continue;
    Out.append(Text.data() + Plain, I - Plain);
    Plain = I + 1;
    switch (C)
    {
    case '\\':
      Out += "\\\\";
      break;
    case '"':
      Out += "\\\"";
      break;
    case '/':
      Out += "\\/";
      break;
    case '\r':
      Out += "\\r";
      break;
    case '\n':
      Out += "\\n";
      break;
    // The apostrophe has no JSON escape of its own; "<" and ">" keep a
    // value from closing or opening a tag of the page around the script;
    // control bytes have no readable form in both grammars.
    default:
      AppendUnicodeEscape(Out, C);
    }
  }
  Out.append(Text.data() + Plain, Text.size() - Plain);
}

size_t EscapedLiteralLength(std::string_view Text)
{
  size_t Length = 0;
  for (const char C : Text)
    Length += EscapedSize(static_cast<unsigned char>(C));
  return Length;
}

std::string EscapeLiteral(std::string_view Text)
{
  std::string Out;
  Out.reserve(Text.size() + Text.size() / 8 + 8);
  AppendEscapedLiteral(Out, Text);
  return Out;
}

bool UnescapeLiteral(std::string_view Text, std::string& Out)
{
  Out.clear();
  for (size_t I = 0; I < Text.size(); ++I)
  {
    if (Text[I] != '\\')
    {
      Out += Text[I];
      continue;
    }
    if (++I >= Text.size())
      return false;
    switch (Text[I])
    {
    case '\\':
    case '"':
    case '\'':
    case '/':
      Out += Text[I];
      break;
    case 'r':
      Out += '\r';
      break;
    case 'n':
      Out += '\n';
      break;
    case 't':
      Out += '\t';
      break;
    case 'b':
      Out += '\b';
      break;
    case 'f':
      Out += '\f';
      break;
    case 'v':
      Out += '\v';
      break;
    case '0':
      Out += '\0';
      break;
    case 'u':
    {
      if (Text.size() - I - 1 < 4)
        return false;
      int Value = 0;
      for (size_t K = 1; K <= 4; ++K)
      {
        const int Digit = HexDigitValue(Text[I + K]);
        if (Digit < 0)
          return false;
        Value = Value * 16 + Digit;
      }
      // Values are bytes: a code point above one byte was never written.
      if (Value > 0xFF)
        return false;
      Out += static_cast<char>(Value);
      I += 4;
      break;
    }
    default:
      return false;
    }
  }
  return true;
}

std::string QuotedValueList(const std::vector<std::string>& Values)
{
  std::string Out;
  for (const std::string& Value : Values)
  {
    if (!Out.empty())
      Out += ",";
    Out += "'" + EscapeLiteral(Value) + "'";
  }
  return Out;
}

bool IsWideText(std::string_view Text)
{
  constexpr size_t Wide = 30;
  constexpr std::string_view Marker = "', name: '";
  if (Text.size() < Wide)
    return false;
  size_t Start = 0;
  while (Start < Text.size())
  {
    size_t End = Text.find_first_of("\r\n", Start);
    if (End == std::string_view::npos)
      End = Text.size();
    const std::string_view Line = Text.substr(Start, End - Start);
    Start = End + 1;
    if (Line.size() < Wide)
      continue;
    const size_t At = Line.find(Marker);
    if (At == std::string_view::npos)
      return true;
    const std::string_view Name = Line.substr(At + Marker.size());
    const size_t Close = Name.find('\'');
    if ((Close == std::string_view::npos ? Name.size() : Close) >= Wide)
      return true;
  }
  return false;
}

} // namespace corvalin
