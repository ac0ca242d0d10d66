#include "foundation/numbertext.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace corvalin {

namespace {

constexpr int SignificantDigits = 15;

std::string ConversionError(const std::string& Text)
{
  return "'" + Text + "' is not a valid floating point value";
}

// The grammar the conversion accepts: blanks, sign, digits with an optional
// decimal point (at least one digit), an optional exponent, blanks. Checked
// here because std::from_chars would also take "inf", "nan" and hex forms.
bool LooksLikeNumber(const std::string& Text, size_t& Begin, size_t& End)
{
  Begin = 0;
  End = Text.size();
  while (Begin < End && Text[Begin] == ' ')
    ++Begin;
  while (End > Begin && Text[End - 1] == ' ')
    --End;
  size_t I = Begin;
  if (I < End && (Text[I] == '+' || Text[I] == '-'))
    ++I;
  size_t Digits = 0;
  while (I < End && Text[I] >= '0' && Text[I] <= '9')
  {
    ++I;
    ++Digits;
  }
  if (I < End && Text[I] == '.')
  {
    ++I;
    while (I < End && Text[I] >= '0' && Text[I] <= '9')
    {
      ++I;
      ++Digits;
    }
  }
  if (Digits == 0)
    return false;
  if (I < End && (Text[I] == 'e' || Text[I] == 'E'))
  {
    ++I;
    if (I < End && (Text[I] == '+' || Text[I] == '-'))
      ++I;
    size_t ExponentDigits = 0;
    while (I < End && Text[I] >= '0' && Text[I] <= '9')
    {
      ++I;
      ++ExponentDigits;
    }
    if (ExponentDigits == 0)
      return false;
  }
  return I == End;
}

} // namespace

std::string FloatToText(double Value)
{
  if (std::isnan(Value))
    return "NAN";
  if (std::isinf(Value))
    return Value > 0 ? "INF" : "-INF";
  if (Value == 0)
    return "0";

  // "%.14e" rounds to exactly 15 significant digits: d.ddddddddddddddde±x.
  char Buffer[64];
  std::snprintf(Buffer, sizeof Buffer, "%.*e", SignificantDigits - 1, Value);
  std::string Text(Buffer);
  std::string Result;
  size_t Pos = 0;
  if (Text[0] == '-')
  {
    Result = "-";
    Pos = 1;
  }
  const size_t EPos = Text.find('e');
  std::string Digits = Text.substr(Pos, 1) + Text.substr(Pos + 2, EPos - Pos - 2);
  const int Exponent = std::atoi(Text.c_str() + EPos + 1);
  while (Digits.size() > 1 && Digits.back() == '0')
    Digits.pop_back();

  if (Exponent >= SignificantDigits || Exponent < -4)
  {
    Result += Digits[0];
    if (Digits.size() > 1)
      Result += "." + Digits.substr(1);
    return Result + "E" + std::to_string(Exponent);
  }
  if (Exponent < 0)
    return Result + "0." + std::string(-Exponent - 1, '0') + Digits;
  const size_t IntegerDigits = static_cast<size_t>(Exponent) + 1;
  if (Digits.size() <= IntegerDigits)
    return Result + Digits + std::string(IntegerDigits - Digits.size(), '0');
  return Result + Digits.substr(0, IntegerDigits) + "." + Digits.substr(IntegerDigits);
}

double TextToFloat(const std::string& Text)
{
  if (Text.empty() || Text == "\"\"")
    return 0;

  std::string Normal = Text;
  const size_t Last = Text.size() < 2 ? std::string::npos : Text.find_last_of(".,", Text.size() - 2);
  if (Last != std::string::npos)
  {
    const char Drop = Text[Last] == '.' ? ',' : '.';
    Normal.clear();
    for (size_t I = 0; I < Text.size(); ++I)
    {
      if (Text[I] == Drop)
        continue;
      Normal += I == Last ? '.' : Text[I];
    }
  }

  size_t Begin, End;
  if (!LooksLikeNumber(Normal, Begin, End))
    throw std::invalid_argument(ConversionError(Text));
  if (Normal[Begin] == '+')
    ++Begin;
  double Result = 0;
  const auto [Ptr, Error] = std::from_chars(Normal.data() + Begin, Normal.data() + End, Result);
  if (Error != std::errc() || Ptr != Normal.data() + End)
    throw std::invalid_argument(ConversionError(Text));
  return Result;
}

std::string IntToStrZeroPad(int64_t Value, int32_t Width)
{
  std::string Text = std::to_string(Value);
  if (Width > 0 && Text.size() < static_cast<size_t>(Width))
    Text.insert(0, static_cast<size_t>(Width) - Text.size(), '0');
  return Text;
}

} // namespace corvalin
