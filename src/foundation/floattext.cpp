/*
 * Formats a double by letting snprintf round it in scientific form, then splitting that text into
 * sign, digits and exponent and laying them out afresh as fixed or scientific notation.
 */
#include "foundation/floattext.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace corvalin
{

std::string FloatToStrGeneral(double V, int Precision)
{
  if (std::isnan(V))
    return "NAN";
  if (std::isinf(V))
    return V < 0 ? "-INF" : "INF";
  if (Precision < 1)
    Precision = 1;
  if (Precision > 17)
    Precision = 17;
  // Negative zero compares equal too, so it loses its sign.
  if (V == 0)
    return "0";

  // %e rounds to Precision significant digits and tells the decimal exponent
  // after rounding (9.99999 at 3 digits becomes 1.00e+01).
  char Buf[64];
  std::snprintf(Buf, sizeof Buf, "%.*e", Precision - 1, V);
  std::string S(Buf);
  bool Negative = S[0] == '-';
  if (Negative)
    S.erase(0, 1);
  size_t EPos = S.find('e');
  int Exponent = std::atoi(S.c_str() + EPos + 1);
  std::string Digits;
  for (size_t I = 0; I < EPos; ++I)
    if (S[I] != '.')
      Digits += S[I];
  while (Digits.size() > 1 && Digits.back() == '0')
    Digits.pop_back();

  std::string Out = Negative ? "-" : "";
  bool Fixed = Exponent < Precision && Exponent >= -4;
  if (Fixed)
  {
    if (Exponent < 0)
    {
      Out += "0.";
      // For 0.00015 the digits are 15 and the exponent is -4, so three zeros follow the point.
      Out.append(static_cast<size_t>(-Exponent - 1), '0');
      Out += Digits;
    }
    else
    {
      size_t IntDigits = static_cast<size_t>(Exponent) + 1;
      if (Digits.size() <= IntDigits)
      {
        Out += Digits;
        // Puts back integer zeros stripped above: 1200 has digits 12 and exponent 3, so IntDigits
        // is 4 and two zeros are added.
        Out.append(IntDigits - Digits.size(), '0');
      }
      else
      {
        Out += Digits.substr(0, IntDigits);
        Out += '.';
        Out += Digits.substr(IntDigits);
      }
    }
    return Out;
  }
  Out += Digits[0];
  if (Digits.size() > 1)
  {
    Out += '.';
    Out += Digits.substr(1);
  }
  Out += 'E';
  Out += std::to_string(Exponent);
  return Out;
}

} // namespace corvalin
