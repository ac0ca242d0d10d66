/*
 * Tests conversions between numbers and text with tables of cases: doubles to text with fifteen
 * significant digits, text to double with either comma or point as the decimal separator, and
 * integers padded with zeros. The table text doubles as the failure message.
 */
#include "foundation/numbertext.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>

namespace corvalin
{

TEST(FloatToText, GeneralFormatWithFifteenDigits)
{
  // The sum 0.1 + 0.2 is slightly above 0.3 as a double, and rounding to fifteen digits hides
  // that. Plain notation ends where the digits before the point exceed fifteen, so 1e15 already
  // takes an exponent, and on the small side it ends between 0.0001 and 0.00001.
  const struct
  {
    double Value;
    const char* Text;
  } Cases[] = {
      {0, "0"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {100, "100"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.3"},
      {1.0 / 3, "0.333333333333333"},
      {2.0 / 3, "0.666666666666667"},
      {12345.678, "12345.678"},
      {1e14, "100000000000000"},
      {999999999999999.0, "999999999999999"},
      {1e15, "1E15"},
      {123456789012345678.0, "1.23456789012346E17"},
      {0.0001, "0.0001"},
      {0.00001, "1E-5"},
      {-1.5e-7, "-1.5E-7"},
      {std::numeric_limits<double>::quiet_NaN(), "NAN"},
      {std::numeric_limits<double>::infinity(), "INF"},
      {-std::numeric_limits<double>::infinity(), "-INF"},
  };
  for (const auto& Case : Cases)
    EXPECT_EQ(FloatToText(Case.Value), Case.Text) << Case.Text;
}

TEST(TextToFloat, EitherSeparatorTheLastOneCounts)
{
  // In "1.234,5" the comma comes last and is the decimal separator, so the point is dropped as
  // grouping. A pair of quotes with nothing between them counts as empty and gives 0.
  const struct
  {
    const char* Text;
    double Value;
  } Cases[] = {
      {"1,5", 1.5},
      {"1.5", 1.5},
      {"1.234,5", 1234.5},
      {"1,234.5", 1234.5},
      {"1,234,567.89", 1234567.89},
      {"1.234.567,89", 1234567.89},
      {"", 0},
      {"\"\"", 0},
      {"-3", -3},
      {"+2", 2},
      {" 2.5 ", 2.5},
      {"1e3", 1000},
      {"-1,5E-2", -0.015},
      {"12.", 12},
      {".5", 0.5},
      {"0", 0},
  };
  for (const auto& Case : Cases)
    EXPECT_DOUBLE_EQ(TextToFloat(Case.Text), Case.Value) << Case.Text;
}

TEST(TextToFloat, NonNumbersRaiseConversionError)
{
  // A trailing comma is refused although "12." is accepted above. The texts "inf", "nan" and
  // "0x10", which strtod would take, must fail too, and "1e999" must raise this same exception
  // type, not out_of_range or infinity.
  for (const char* Text :
       {"abc", "1,", "1.2.3", "inf", "nan", "0x10", " ", "-", "1e", "1e+", "1 2", "\"", "\"\"\"", "1e999"})
    EXPECT_THROW(TextToFloat(Text), std::invalid_argument) << Text;
}

TEST(IntToStrZeroPad, PadsInFrontUpToWidth)
{
  // The minus sign counts towards the width and the zeros go in front of it, hence "00-5". A width
  // no larger than the text, zero or negative adds nothing. The smallest int64_t has no positive
  // counterpart, so code that negates first would overflow.
  const struct
  {
    int64_t Value;
    int32_t Width;
    std::string Text;
  } Cases[] = {
      {7, 3, "007"},
      {1234, 2, "1234"},
      {-5, 4, "00-5"},
      {0, 0, "0"},
      {5, 1, "5"},
      {5, -3, "5"},
      {42, 63, std::string(61, '0') + "42"},
      {std::numeric_limits<int64_t>::min(), 1, "-9223372036854775808"},
  };
  for (const auto& Case : Cases)
    EXPECT_EQ(IntToStrZeroPad(Case.Value, Case.Width), Case.Text) << Case.Value << " " << Case.Width;
}

} // namespace corvalin
