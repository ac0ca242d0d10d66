/*
 * Converts between numbers and their texts. TextToFloat first rewrites the text with '.' as the
 * decimal separator, then LooksLikeNumber checks the grammar and marks where the number begins and
 * ends, and only that stretch goes to std::from_chars. Both refusals throw with the caller's own
 * text in the message, not the rewritten one.
 */
#include "foundation/numbertext.h"

#include "foundation/floattext.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace corvalin
{

namespace
{

std::string ConversionError(const std::string& Text)
{
  return "'" + Text + "' is not a valid floating point value";
}

// Moves I past a run of decimal digits; how many there were.
size_t SkipDigits(const std::string& Text, size_t& I, size_t End)
{
  const size_t Start = I;
  while (I < End && Text[I] >= '0' && Text[I] <= '9')
    ++I;
  return I - Start;
}

void SkipSign(const std::string& Text, size_t& I, size_t End)
{
  if (I < End && (Text[I] == '+' || Text[I] == '-'))
    ++I;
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
  SkipSign(Text, I, End);
  size_t Digits = SkipDigits(Text, I, End);
  // Digits on both sides of the point count together: "5." and ".5" pass, "." alone does not.
  if (I < End && Text[I] == '.')
    Digits += SkipDigits(Text, ++I, End);
  if (Digits == 0)
    return false;
  if (I < End && (Text[I] == 'e' || Text[I] == 'E'))
  {
    SkipSign(Text, ++I, End);
    if (SkipDigits(Text, I, End) == 0)
      return false;
  }
  return I == End;
}

} // namespace

std::string FloatToText(double Value)
{
  return FloatToStrGeneral(Value, 15);
}

double TextToFloat(const std::string& Text)
{
  if (Text.empty() || Text == "\"\"")
    return 0;

  std::string Normal = Text;
  // The search leaves out the final character, and the length test keeps size() - 2 from wrapping.
  // "1.234,5" finds the comma, loses the point and becomes "1234.5"; "1,234" becomes "1.234".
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
  // std::from_chars takes a leading minus but no plus.
  if (Normal[Begin] == '+')
    ++Begin;
  double Result = 0;
  const auto [Ptr, Error] = std::from_chars(Normal.data() + Begin, Normal.data() + End, Result);
  // Text of the right form can still fail here: "1e999" is out of range for a double.
  if (Error != std::errc() || Ptr != Normal.data() + End)
    throw std::invalid_argument(ConversionError(Text));
  return Result;
}

std::string IntToStrZeroPad(int64_t Value, int32_t Width)
{
  std::string Text = std::to_string(Value);
  // The sign counts towards the width: -5 at width 4 gives "00-5".
  if (Width > 0 && Text.size() < static_cast<size_t>(Width))
    Text.insert(0, static_cast<size_t>(Width) - Text.size(), '0');
  return Text;
}

} // namespace corvalin
