#include "foundation/urlencoding.h"

namespace corvalin
{

namespace
{

int HexValue(char Ch)
{
  if (Ch >= '0' && Ch <= '9')
    return Ch - '0';
  if (Ch >= 'a' && Ch <= 'f')
    return Ch - 'a' + 10;
  if (Ch >= 'A' && Ch <= 'F')
    return Ch - 'A' + 10;
  return -1;
}

bool IsAlphaNumeric(unsigned char Ch)
{
  return (Ch >= '0' && Ch <= '9') || (Ch >= 'a' && Ch <= 'z') || (Ch >= 'A' && Ch <= 'Z');
}

} // namespace

std::string URLDecode(const std::string& Text)
{
  std::string Result;
  Result.reserve(Text.size());
  for (size_t I = 0; I < Text.size(); ++I)
  {
    const char Ch = Text[I];
    if (Ch == '+')
      Result += ' ';
    else if (Ch == '%' && I + 2 < Text.size() && HexValue(Text[I + 1]) >= 0 && HexValue(Text[I + 2]) >= 0)
    {
      Result += static_cast<char>(HexValue(Text[I + 1]) * 16 + HexValue(Text[I + 2]));
      I += 2;
    }
    else
      Result += Ch;
  }
  return Result;
}

std::string URLEncode(const std::string& Text)
{
  static constexpr char Digits[] = "0123456789ABCDEF";
  std::string Result;
  Result.reserve(Text.size() * 3);
  for (const char Ch : Text)
  {
    const auto Byte = static_cast<unsigned char>(Ch);
    if (IsAlphaNumeric(Byte))
      Result += Ch;
    else if (Byte == ' ')
      Result += '+';
    else
    {
      Result += '%';
      Result += Digits[Byte >> 4];
      Result += Digits[Byte & 15];
    }
  }
  return Result;
}

} // namespace corvalin
