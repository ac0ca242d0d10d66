// Number texts as the configuration values and the web tools write and read
// them: '.' is always the decimal separator on output, while input accepts
// either '.' or ',' because values come from browsers and spreadsheets of any
// locale.
#pragma once

#include <cstdint>
#include <string>

namespace corvalin
{

// Up to 15 significant digits, trailing zeros dropped; fixed notation from
// 1E-4 up to below 1E15, otherwise "1.5E20" / "1E-5" style; "NAN", "INF", "-INF".
std::string FloatToText(double Value);

// Empty text and the text "" (two double quotes) give 0. The last '.' or ','
// before the final character decides which one is the decimal separator; the
// other kind is dropped as a thousands separator. Throws std::invalid_argument
// for text that is not a number.
double TextToFloat(const std::string& Text);

// Decimal text of Value with '0's put in front (also in front of a minus sign)
// until it is Width characters long; a longer text stays as it is.
std::string IntToStrZeroPad(int64_t Value, int32_t Width);

} // namespace corvalin
