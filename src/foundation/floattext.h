// The one formatter for floating-point numbers in texts the system writes
// (log pieces, configuration values): shortest general form, "." as decimal
// separator, scientific form only for very large or very small values.
#pragma once

#include <string>

namespace corvalin
{

// Fixed notation when the integer digits fit in Precision and |V| >= 0.0001,
// otherwise "d.dddE±x" with no '+' and no leading exponent zeros ("1E20",
// "1.5E-7"). Trailing zeros are removed. NaN and infinities read "NAN", "INF",
// "-INF".
std::string FloatToStrGeneral(double V, int Precision = 15);

} // namespace corvalin
