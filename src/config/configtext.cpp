/*
 * Text helpers that do not depend on the locale: letter case for ASCII only, a strict integer
 * parser and the repair of broken UTF-8. Case changes work byte by byte and leave bytes from 0x80
 * up alone, so UTF-8 text stays intact and keeps its length.
 */
#include "config/configtext.h"
#include "foundation/hextext.h"

#include <cstdint>
#include <limits>

namespace corvalin::configtext
{

namespace
{

char UpperChar(char C)
{
  return (C >= 'a' && C <= 'z') ? static_cast<char>(C - 'a' + 'A') : C;
}

char LowerChar(char C)
{
  return (C >= 'A' && C <= 'Z') ? static_cast<char>(C - 'A' + 'a') : C;
}

// Length of the well-formed UTF-8 sequence at Pos, 0 when none starts there.
size_t SequenceLength(std::string_view Text, size_t Pos)
{
  auto Byte = [&](size_t I) { return static_cast<unsigned char>(Text[I]); };
  unsigned char B0 = Byte(Pos);
  if (B0 < 0x80)
    return 1;
  size_t Need;
  // The second byte has a narrower range after four lead bytes: E0 and F0 would otherwise allow
  // overlong forms, ED surrogates and F4 values above U+10FFFF.
  unsigned char Low = 0x80, High = 0xBF;
  if (B0 >= 0xC2 && B0 <= 0xDF)
    Need = 1;
  else if (B0 >= 0xE0 && B0 <= 0xEF)
  {
    Need = 2;
    if (B0 == 0xE0)
      Low = 0xA0;
    if (B0 == 0xED)
      High = 0x9F;
  }
  else if (B0 >= 0xF0 && B0 <= 0xF4)
  {
    Need = 3;
    if (B0 == 0xF0)
      Low = 0x90;
    if (B0 == 0xF4)
      High = 0x8F;
  }
  else
    return 0;
  // Pos + Need is the last byte of the sequence, so a text that ends too early gives 0.
  if (Pos + Need >= Text.size())
    return 0;
  if (Byte(Pos + 1) < Low || Byte(Pos + 1) > High)
    return 0;
  for (size_t I = 2; I <= Need; ++I)
    if (Byte(Pos + I) < 0x80 || Byte(Pos + I) > 0xBF)
      return 0;
  return Need + 1;
}

} // namespace

std::string Upper(std::string_view Text)
{
  std::string Out(Text);
  for (char& C : Out)
    C = UpperChar(C);
  return Out;
}

std::string Lower(std::string_view Text)
{
  std::string Out(Text);
  for (char& C : Out)
    C = LowerChar(C);
  return Out;
}

bool SameText(std::string_view A, std::string_view B)
{
  if (A.size() != B.size())
    return false;
  for (size_t I = 0; I < A.size(); ++I)
    if (UpperChar(A[I]) != UpperChar(B[I]))
      return false;
  return true;
}

bool StartsText(std::string_view Prefix, std::string_view Text)
{
  return Text.size() >= Prefix.size() && SameText(Prefix, Text.substr(0, Prefix.size()));
}

bool TryTextToInt64(std::string_view Text, int64_t& Value)
{
  size_t Pos = 0;
  while (Pos < Text.size() && Text[Pos] == ' ')
    ++Pos;
  bool Negative = false;
  if (Pos < Text.size() && (Text[Pos] == '-' || Text[Pos] == '+'))
  {
    Negative = Text[Pos] == '-';
    ++Pos;
  }
  int Base = 10;
  if (Pos < Text.size() && Text[Pos] == '$')
  {
    Base = 16;
    ++Pos;
  }
  else if (Pos + 1 < Text.size() && Text[Pos] == '0' && (Text[Pos + 1] == 'x' || Text[Pos + 1] == 'X'))
  {
    Base = 16;
    Pos += 2;
  }
  // A sign or prefix with nothing after it is refused, such as "-" or "0x". Value is set only on
  // success.
  if (Pos >= Text.size())
    return false;
  uint64_t Magnitude = 0;
  // A negative number may be one larger, since the smallest int64_t is -9223372036854775808.
  const uint64_t Limit = Negative ? uint64_t(std::numeric_limits<int64_t>::max()) + 1
                                  : uint64_t(std::numeric_limits<int64_t>::max());
  for (; Pos < Text.size(); ++Pos)
  {
    int D = HexDigitValue(Text[Pos]);
    if (D < 0 || D >= Base)
      return false;
    // Tested before the multiplication, which could overflow. After 922337203685477580 a digit 7
    // still fits; an 8 fits only with a minus sign.
    if (Magnitude > (Limit - uint64_t(D)) / uint64_t(Base))
      return false;
    Magnitude = Magnitude * uint64_t(Base) + uint64_t(D);
  }
  Value = Negative ? static_cast<int64_t>(0 - Magnitude) : static_cast<int64_t>(Magnitude);
  return true;
}

std::string RepairUTF8(std::string_view Text)
{
  std::string Out;
  Out.reserve(Text.size());
  for (size_t Pos = 0; Pos < Text.size();)
  {
    size_t N = SequenceLength(Text, Pos);
    if (N == 0)
    {
      Out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so a good character right after the damage is kept: E2 82 41
      // gives two replacement characters and "A".
      ++Pos;
      continue;
    }
    Out.append(Text.substr(Pos, N));
    Pos += N;
  }
  return Out;
}

} // namespace corvalin::configtext
