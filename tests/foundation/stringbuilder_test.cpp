/*
 * Tests the string builder: its growth, its limits, and the text it keeps after appends, cuts and
 * refused calls, followed by two free buffer routines. Text reads the content out for comparison,
 * and ExpectRangeError checks both that std::out_of_range is thrown and what it says. Capacities
 * are compared exactly, so a change of the growth rule fails these tests.
 */
#include "foundation/stringbuilder.h"

#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>

namespace corvalin
{
namespace
{

std::string Text(const TStringBuilder& Builder)
{
  std::string Result;
  Builder.GetString(Result);
  return Result;
}

void ExpectRangeError(const std::function<void()>& Action, const std::string& Message)
{
  try
  {
    Action();
    // ADD_FAILURE records the failure and goes on; it throws nothing, so the handler below does
    // not see it.
    ADD_FAILURE() << "no range error, expected " << Message;
  }
  catch (const std::out_of_range& Error)
  {
    EXPECT_EQ(std::string(Error.what()), Message);
  }
}

TEST(StringBuilder, NegativeInitialCapacityIsARangeError)
{
  ExpectRangeError([] { TStringBuilder Builder(-1); }, "List capacity out of bounds (-1)");
}

TEST(StringBuilder, StartsEmpty)
{
  TStringBuilder Builder(0);
  EXPECT_EQ(Builder.GetLength(), 0);
  EXPECT_EQ(Builder.GetCapacity(), 0);
  EXPECT_EQ(Builder.GetMaxCapacity(), 2147483647);
  EXPECT_EQ(Text(Builder), "");
}

TEST(StringBuilder, GrowsByDoublingOrToTwiceTheLength)
{
  TStringBuilder Empty(0);
  Empty.Append("0123456789");
  EXPECT_EQ(Empty.GetLength(), 10);
  // Twice the old capacity of 0 would not hold 10 bytes, so the capacity becomes twice the new
  // length, 20.
  EXPECT_EQ(Empty.GetCapacity(), 20);
  EXPECT_EQ(Text(Empty), "0123456789");

  TStringBuilder Builder(1024);
  const std::string Piece(100, 'x');
  const struct
  {
    int32_t Length;
    int32_t Capacity;
  } Steps[] = {{1000, 1024}, {1100, 2048}, {2000, 2048}, {2100, 4096}, {4100, 8192}};
  // The lengths are multiples of the 100-byte piece, so the inner loop stops exactly on them.
  // Passing 1024 bytes doubles the capacity to 2048, passing that gives 4096, then 8192; a length
  // that still fits, such as 2000, changes nothing.
  for (const auto& Step : Steps)
  {
    while (Builder.GetLength() < Step.Length)
      Builder.Append(Piece);
    EXPECT_EQ(Builder.GetLength(), Step.Length);
    EXPECT_EQ(Builder.GetCapacity(), Step.Capacity) << "at length " << Step.Length;
  }
  EXPECT_EQ(Text(Builder), std::string(4100, 'x'));
}

TEST(StringBuilder, AppendsChainCharactersAndIntegers)
{
  TStringBuilder Builder(4);
  Builder.Append("<a>").AppendInteger(-42).AppendChar('|').AppendInteger(0).AppendChar('|');
  // The lowest 32-bit value is written as a subtraction because 2147483648 does not fit an int,
  // and a minus sign applies only after the literal has its type.
  Builder.AppendInteger(2147483647).AppendChar('|').AppendInteger(-2147483647 - 1).Append("</a>");
  EXPECT_EQ(Text(Builder), "<a>-42|0|2147483647|-2147483648</a>");
}

TEST(StringBuilder, KeepsEmbeddedNulBytes)
{
  TStringBuilder Builder(0);
  // The length 3 is given because a view made from the bare literal would end at the first NUL.
  Builder.Append(std::string_view("a\0b", 3)).AppendChar('\0');
  EXPECT_EQ(Text(Builder), std::string("a\0b\0", 4));
}

TEST(StringBuilder, EmptyAppendChangesNothing)
{
  TStringBuilder Builder(0);
  Builder.Append("");
  EXPECT_EQ(Builder.GetLength(), 0);
  EXPECT_EQ(Builder.GetCapacity(), 0);
  Builder.Append("abc").Append("");
  EXPECT_EQ(Builder.GetLength(), 3);
  EXPECT_EQ(Builder.GetCapacity(), 6);
}

TEST(StringBuilder, CapacityBelowTheLengthIsRefusedAndTheTextKept)
{
  TStringBuilder Builder(16);
  Builder.Append("hello world");
  // 5 is less than the 11 bytes in use; the message names the refused capacity, not the length.
  ExpectRangeError([&] { Builder.SetCapacity(5); }, "List capacity out of bounds (5)");
  EXPECT_EQ(Builder.GetCapacity(), 16);
  EXPECT_EQ(Text(Builder), "hello world");
  // A capacity equal to the length is the smallest one allowed. The next byte no longer fits, so
  // it doubles to 22.
  Builder.SetCapacity(11);
  EXPECT_EQ(Builder.GetCapacity(), 11);
  EXPECT_EQ(Text(Builder), "hello world");
  Builder.Append("!");
  EXPECT_EQ(Builder.GetCapacity(), 22);
}

TEST(StringBuilder, SetLengthCutsAndGrows)
{
  TStringBuilder Builder(8);
  Builder.Append("abcdef");
  Builder.SetLength(3);
  EXPECT_EQ(Text(Builder), "abc");
  EXPECT_EQ(Builder.GetCapacity(), 8);
  Builder.SetLength(6); // the old bytes are still in the buffer
  EXPECT_EQ(Text(Builder), "abcdef");
  // Doubling 8 gives only 16, too little for 20, so the capacity becomes 40. Just the first six
  // bytes are compared, as nothing was written to the others.
  Builder.SetLength(20);
  EXPECT_EQ(Builder.GetLength(), 20);
  EXPECT_EQ(Builder.GetCapacity(), 40);
  EXPECT_EQ(Text(Builder).substr(0, 6), "abcdef");
}

TEST(StringBuilder, LengthOutsideTheLimitsIsARangeErrorAndChangesNothing)
{
  TStringBuilder Builder(8);
  Builder.Append("abc");
  // A bad length is reported with the same capacity message.
  ExpectRangeError([&] { Builder.SetLength(-1); }, "List capacity out of bounds (-1)");
  ExpectRangeError([&] { Builder.SetCapacity(-5); }, "List capacity out of bounds (-5)");
  EXPECT_EQ(Builder.GetLength(), 3);
  EXPECT_EQ(Builder.GetCapacity(), 8);
  EXPECT_EQ(Text(Builder), "abc");
}

TEST(StringBuilder, BufferRoutines)
{
  std::string Text = "stale";
  SetStringFromBuffer(Text, "hello", 4);
  EXPECT_EQ(Text, "hell");
  // A count of zero empties the string instead of leaving the old text.
  SetStringFromBuffer(Text, "hello", 0);
  EXPECT_EQ(Text, "");

  char Block[16] = "0123456789";
  // The source comes first, then the destination. A plain copy from the front would spread the
  // first '0' over the whole range.
  CopyMemory(Block, Block + 1, 10); // overlapping upwards
  EXPECT_EQ(std::string(Block, 11), "00123456789");
  CopyMemory(Block + 1, Block, 10); // and back down
  EXPECT_EQ(std::string(Block, 10), "0123456789");
  // A negative count copies nothing.
  CopyMemory(Block, Block + 5, -1);
  EXPECT_EQ(std::string(Block, 10), "0123456789");
}

} // namespace
} // namespace corvalin
