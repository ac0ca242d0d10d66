/*
 * Tests a block copy that allows overlap and a block fill, both taking signed counts. Each test
 * puts known bytes around the target, runs the call and then compares the whole buffer, so a byte
 * missed and a byte written too far both fail.
 */
#include "foundation/movefast.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace corvalin
{
namespace
{

// Differs from both fill values used below, so written and untouched bytes can be told apart.
constexpr uint8_t Guard = 0xA5;

std::vector<uint8_t> Pattern(size_t n)
{
  std::vector<uint8_t> v(n);
  // The odd factor makes neighbours differ and repeats after 256 bytes, so a copy that is off by a
  // small distance cannot pass.
  for (size_t i = 0; i < n; ++i)
    v[i] = uint8_t(i * 31 + 7);
  return v;
}

TEST(MoveFast, OverlappingShiftsDoNotSmear)
{
  for (int64_t count : {1, 2, 3, 4, 7, 8, 9, 15, 16, 17, 144, 145, 1000, 70000})
  {
    for (int shift : {+1, -1, +17, -17})
    {
      // Larger than the biggest shift, 17, so the destination stays inside the buffer with at
      // least 15 bytes to spare for spotting an overrun.
      const size_t margin = 32;
      std::vector<uint8_t> buffer = Pattern(size_t(count) + 2 * margin);
      const std::vector<uint8_t> before = buffer;
      uint8_t* source = buffer.data() + margin;
      // The source comes first and the destination second, the reverse of memmove. With shift +1 a
      // plain forward copy would repeat the first byte all the way along.
      MoveFast(source, source + shift, count);
      for (int64_t i = 0; i < count; ++i)
        ASSERT_EQ(buffer[margin + shift + i], before[margin + i])
            << "count " << count << " shift " << shift << " at " << i;
      // Bytes outside the destination are untouched.
      for (size_t i = 0; i < buffer.size(); ++i)
      {
        const bool inDest =
            int64_t(i) >= int64_t(margin) + shift && int64_t(i) < int64_t(margin) + shift + count;
        if (!inDest)
        {
          ASSERT_EQ(buffer[i], before[i]) << "count " << count << " shift " << shift;
        }
      }
    }
  }
}

TEST(MoveFast, DisjointCopyAndNonPositiveCounts)
{
  std::vector<uint8_t> source = Pattern(600000);
  std::vector<uint8_t> dest(source.size(), Guard);
  MoveFast(source.data(), dest.data(), int64_t(source.size()));
  EXPECT_EQ(dest, source);

  std::vector<uint8_t> untouched(16, Guard);
  MoveFast(source.data(), untouched.data(), 0);
  // A negative count must copy nothing; taken as an unsigned size it would be huge.
  MoveFast(source.data(), untouched.data(), -5);
  EXPECT_EQ(untouched, std::vector<uint8_t>(16, Guard));
  MoveFast(dest.data(), dest.data(), int64_t(dest.size())); // onto itself
  EXPECT_EQ(dest, source);
}

TEST(FillCharFast, WritesExactlyCountBytes)
{
  for (int64_t count : {0, 1, 8, 9, 32, 33, 255, 256, 524288})
  {
    for (uint8_t value : {uint8_t(0), uint8_t(0x3C)})
    {
      const size_t margin = 64;
      std::vector<uint8_t> buffer(size_t(count) + 2 * margin, Guard);
      FillCharFast(buffer.data() + margin, count, value);
      for (size_t i = 0; i < buffer.size(); ++i)
      {
        // The first test guards the second: below the margin the unsigned difference would wrap
        // round.
        const bool inside = i >= margin && int64_t(i - margin) < count;
        ASSERT_EQ(buffer[i], inside ? value : Guard) << "count " << count << " at " << i;
      }
    }
  }
  std::vector<uint8_t> buffer(8, Guard);
  FillCharFast(buffer.data(), -1, 0);
  EXPECT_EQ(buffer, std::vector<uint8_t>(8, Guard));
}

} // namespace
} // namespace corvalin
