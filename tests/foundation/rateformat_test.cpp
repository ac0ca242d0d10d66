/*
 * Checks the texts that FormatBitRate and FormatByteCount make from signed 64-bit numbers: two
 * decimals, a unit chosen by size and a decimal point that ignores the process locale. Two tests
 * walk tables of values and expected texts, the third switches LC_NUMERIC and puts it back.
 */
#include "foundation/rateformat.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>

namespace corvalin
{
namespace
{

TEST(RateFormat, BitRatesPickTheirUnitAboveEachThreshold)
{
  const struct
  {
    int64_t Value;
    const char* Text;
  } Cases[] = {
      {0, "0.00 KBit/s"},
      {1500, "1.50 KBit/s"},
      {1000000, "1000.00 KBit/s"}, // at the threshold, not above it
      {1000001, "1.00 MBit/s"},
      {1500000, "1.50 MBit/s"},
      {1000000000, "1000.00 MBit/s"},
      {2500000000, "2.50 GBit/s"},
      {-2000, "-2.00 KBit/s"},
      {INT64_MAX, "9223372036.85 GBit/s"},
  };
  for (const auto& Case : Cases)
    EXPECT_EQ(FormatBitRate(Case.Value), Case.Text) << Case.Value;
}

TEST(RateFormat, ByteCountsUseBinaryUnits)
{
  // Units step by 1024, so 512 gives 0.50 KB. A value equal to the next unit keeps the smaller
  // one: 2^20 prints as 1024.00 KB, one byte more as 1.00 MB.
  const struct
  {
    int64_t Value;
    const char* Text;
  } Cases[] = {
      {0, "0.00 KB"},
      {512, "0.50 KB"},
      {int64_t{1} << 20, "1024.00 KB"},
      {(int64_t{1} << 20) + 1, "1.00 MB"},
      {int64_t{1} << 30, "1024.00 MB"},
      {int64_t{3} << 30, "3.00 GB"},
      {int64_t{1} << 40, "1024.00 GB"},
      {int64_t{5} << 40, "5.00 TB"},
      {-4096, "-4.00 KB"},
  };
  for (const auto& Case : Cases)
    EXPECT_EQ(FormatByteCount(Case.Value), Case.Text) << Case.Value;
}

TEST(RateFormat, ThePointStaysAPointUnderAnotherLocale)
{
  // Only where the machine has such a locale; the C locale proves nothing.
  const char* Previous = std::setlocale(LC_NUMERIC, nullptr);
  // Copied, because a later setlocale call may overwrite the string that Previous points to.
  const std::string Saved = Previous ? Previous : "C";
  if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8"))
    GTEST_SKIP() << "no de_DE locale";
  const std::string Text = FormatBitRate(1500000);
  // The locale belongs to the whole process, so it goes back before the check.
  std::setlocale(LC_NUMERIC, Saved.c_str());
  EXPECT_EQ(Text, "1.50 MBit/s");
}

} // namespace
} // namespace corvalin
