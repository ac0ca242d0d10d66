/*
 * Converts form texts byte by byte in both directions, without regard to any character encoding.
 */
#include "foundation/urlencoding.h"
#include "foundation/hextext.h"

namespace corvalin
{

namespace
{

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
    else if (Ch == '%' && I + 2 < Text.size() && HexDigitValue(Text[I + 1]) >= 0 &&
             HexDigitValue(Text[I + 2]) >= 0)
    {
      // "%4a" gives 4 * 16 + 10 = 74, the letter J. The loop's own step passes the '%', the extra
      // 2 the digits.
      Result += static_cast<char>(HexDigitValue(Text[I + 1]) * 16 + HexDigitValue(Text[I + 2]));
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
  // Worst case: every byte becomes three characters.
  Result.reserve(Text.size() * 3);
  for (const char Ch : Text)
  {
    // Unsigned, so bytes from 0x80 up give table indexes of 0 to 15: 0xE9 becomes "%E9".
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
