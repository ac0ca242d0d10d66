/*
 * Picks the largest unit whose threshold the value exceeds, divides as floating point and prints
 * two decimals.
 */
#include "foundation/rateformat.h"

#include <charconv>

namespace corvalin
{

namespace
{

// Two decimals and a point, whatever the process's locale.
std::string FixedTwoDecimals(double Value, const char* Unit)
{
  char Text[64];
  const auto Result = std::to_chars(Text, Text + sizeof(Text), Value, std::chars_format::fixed, 2);
  // to_chars writes no terminating zero, so the text is bounded by the returned end pointer.
  std::string Out(Text, Result.ptr);
  Out += ' ';
  Out += Unit;
  return Out;
}

} // namespace

std::string FormatBitRate(int64_t BitsPerSecond)
{
  const auto Value = static_cast<double>(BitsPerSecond);
  // The comparison uses the exact integer, not the rounded text: 1000001 goes on to the next test
  // and reads "1.00 MBit/s".
  if (BitsPerSecond > 1000000000)
    return FixedTwoDecimals(Value / 1e9, "GBit/s");
  if (BitsPerSecond > 1000000)
    return FixedTwoDecimals(Value / 1e6, "MBit/s");
  return FixedTwoDecimals(Value / 1e3, "KBit/s");
}

std::string FormatByteCount(int64_t Bytes)
{
  constexpr int64_t KB = 1024;
  constexpr int64_t MB = KB * 1024;
  constexpr int64_t GB = MB * 1024;
  constexpr int64_t TB = GB * 1024;
  const auto Value = static_cast<double>(Bytes);
  // 1048576 is not above MB and so reads "1024.00 KB"; one byte more reads "1.00 MB".
  if (Bytes > TB)
    return FixedTwoDecimals(Value / static_cast<double>(TB), "TB");
  if (Bytes > GB)
    return FixedTwoDecimals(Value / static_cast<double>(GB), "GB");
  if (Bytes > MB)
    return FixedTwoDecimals(Value / static_cast<double>(MB), "MB");
  return FixedTwoDecimals(Value / static_cast<double>(KB), "KB");
}

} // namespace corvalin
