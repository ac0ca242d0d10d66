// In-place ascending sort of signed 64-bit integers.
#pragma once

#include <cstdint>

namespace corvalin
{

// Sorts Values[Lo..Hi] (inclusive); nothing happens when Hi <= Lo. Recursion
// depth stays logarithmic whatever the input.
void QuickSortInt64(int64_t* Values, int32_t Lo, int32_t Hi);

} // namespace corvalin
