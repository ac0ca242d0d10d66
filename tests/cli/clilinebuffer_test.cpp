/*
 * Checks how received bytes, cut at arbitrary points, become command lines. Append adds pieces,
 * Take hands out one entry per call, and an overlong line must neither pile up nor disturb its
 * neighbours.
 */
#include "cli/clilinebuffer.h"

#include <gtest/gtest.h>

#include <string>

namespace corvalin::test
{
namespace
{

TEST(CLILineBuffer, HandsOutCompleteLinesInOrder)
{
  TCLILineBuffer Buffer(64);
  Buffer.Append("USER ro");
  EXPECT_FALSE(Buffer.HasLine());
  EXPECT_TRUE(Buffer.HasPartialLine());
  // One piece can finish a line, hold another and begin a third; NO waits for its rest. Line ends
  // are handed out as they came.
  Buffer.Append("ot\r\nPWD\nNO");
  std::string Line;
  ASSERT_EQ(Buffer.Take(Line), TCLILineBuffer::trLine);
  EXPECT_EQ(Line, "USER root\r\n");
  ASSERT_EQ(Buffer.Take(Line), TCLILineBuffer::trLine);
  EXPECT_EQ(Line, "PWD\n");
  EXPECT_EQ(Buffer.Take(Line), TCLILineBuffer::trNone);
  Buffer.Append("P\n\n");
  ASSERT_EQ(Buffer.Take(Line), TCLILineBuffer::trLine);
  EXPECT_EQ(Line, "NOP\n");
  ASSERT_EQ(Buffer.Take(Line), TCLILineBuffer::trLine);
  EXPECT_EQ(Line, "\n");
  EXPECT_FALSE(Buffer.HasPartialLine());
}

TEST(CLILineBuffer, ALineOverTheBoundBecomesOneTooLongEntry)
{
  // The bound excludes the line feed: eight characters pass, nine do not.
  TCLILineBuffer Buffer(8);
  Buffer.Append("12345678\n");
  Buffer.Append("123456789");
  EXPECT_TRUE(Buffer.HasPartialLine());
  for (int I = 0; I < 1000; ++I)
    Buffer.Append("xxxxxxxxxx");
  Buffer.Append("yy\nPWD\n");
  std::string Line;
  ASSERT_EQ(Buffer.Take(Line), TCLILineBuffer::trLine);
  EXPECT_EQ(Line, "12345678\n") << "exactly the bound still fits";
  EXPECT_EQ(Buffer.Take(Line), TCLILineBuffer::trTooLong);
  EXPECT_EQ(Line, "");
  ASSERT_EQ(Buffer.Take(Line), TCLILineBuffer::trLine);
  EXPECT_EQ(Line, "PWD\n");
  EXPECT_EQ(Buffer.Take(Line), TCLILineBuffer::trNone);
}

} // namespace
} // namespace corvalin::test
