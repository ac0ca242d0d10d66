/*
 * Checks how a byte stream of an HTTP connection is cut into head lines, body and leftover bytes.
 * The tests feed text in one or more pieces, read the lines, then declare the body as a fixed
 * length or as chunked, and look at what was sorted into the body and what stayed as excess. The
 * body kind is declared after the head has been fed, so bytes already buffered must be divided at
 * that moment. The later tests cover the limits: line ends, line count, line length, head length
 * and useless feeds.
 */
#include "httpserver/linecollector.h"

#include <gtest/gtest.h>

namespace corvalin
{
namespace
{

// Pops until PopLine reports no more, so the lines are consumed and a second call on the same
// collector would give an empty list.
std::vector<std::string> CollectorLines(TLineCollector& Collector)
{
  std::vector<std::string> Lines;
  std::string Line;
  while (Collector.PopLine(Line))
    Lines.push_back(Line);
  return Lines;
}

// Ignores the result of Feed; the tests that care about a refusal call Feed directly.
void FeedText(TLineCollector& Collector, std::string_view Text)
{
  Collector.Feed(Text.data(), static_cast<int64_t>(Text.size()));
}

TEST(LineCollectorTest, HeadSplitAnywhereGivesTheSameLinesAndBody)
{
  const std::string Request =
      "POST /form HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhelloGET / HTTP/1.1\r\n";
  // Starts at 1 and stops before the size, so neither piece is empty: Feed answers false to a
  // length of 0.
  for (size_t Split = 1; Split < Request.size(); ++Split)
  {
    TLineCollector Collector;
    FeedText(Collector, Request.substr(0, Split));
    FeedText(Collector, Request.substr(Split));
    ASSERT_TRUE(Collector.HeadComplete()) << Split;
    EXPECT_EQ((std::vector<std::string>{"POST /form HTTP/1.1", "Host: a", "Content-Length: 5"}),
              CollectorLines(Collector))
        << Split;
    // The body bytes were fed before their length was known, so this call has to move 5 of them
    // into the body and leave the next request as excess.
    Collector.SetBodyLength(5);
    EXPECT_TRUE(Collector.BodyComplete());
    EXPECT_EQ("hello", Collector.Body()) << Split;
    EXPECT_EQ("GET / HTTP/1.1\r\n", Collector.TakeExcess()) << "the pipelined request stays whole";
  }
}

TEST(LineCollectorTest, BodyArrivingLaterCompletesTheDeclaredLength)
{
  TLineCollector Collector;
  FeedText(Collector, "POST / HTTP/1.1\r\n\r\nab");
  Collector.SetBodyLength(4);
  EXPECT_FALSE(Collector.BodyComplete());
  // Two of the four declared bytes are there already, so "cd" completes the body and "ef" is
  // excess.
  FeedText(Collector, "cdef");
  EXPECT_TRUE(Collector.BodyComplete());
  EXPECT_EQ("abcd", Collector.Body());
  EXPECT_EQ("ef", Collector.Excess());
  std::string Taken;
  Collector.TakeBody(Taken);
  EXPECT_EQ("abcd", Taken);
  EXPECT_EQ("", Collector.Body());
  // TakeBody empties the body but not the count, which still tells how much arrived.
  EXPECT_EQ(4, Collector.BodyReceived());
}

TEST(LineCollectorTest, ChunkedBodyIsDecoded)
{
  TLineCollector Collector;
  // The chunks give 5 + 6 = 11 bytes; sizes, the extension and the trailer count for neither the
  // body nor BodyReceived.
  FeedText(Collector,
           "POST / HTTP/1.1\r\n\r\n5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\nX-Trailer: 1\r\n\r\nNEXT");
  Collector.SetChunked();
  EXPECT_TRUE(Collector.BodyComplete());
  EXPECT_EQ("hello world", Collector.Body());
  EXPECT_EQ(11, Collector.BodyReceived());
  EXPECT_EQ("NEXT", Collector.Excess());
  EXPECT_EQ(0, Collector.BodyError());
}

TEST(LineCollectorTest, BrokenChunkedBodyIsAnError)
{
  TLineCollector Collector;
  // After the 5 bytes of the chunk a CRLF is due, and XX stands in its place.
  FeedText(Collector, "POST / HTTP/1.1\r\n\r\n5\r\nhelloXX");
  Collector.SetChunked();
  EXPECT_EQ(400, Collector.BodyError());
  EXPECT_FALSE(Collector.BodyComplete());
}

TEST(LineCollectorTest, ChannelGreetingOnlyOnTheFirstLine)
{
  TLineCollector First;
  FeedText(First, "VERSION 4.2 node\r\n");
  EXPECT_TRUE(First.ChannelGreeting());
  TLineCollector Later;
  FeedText(Later, "GET / HTTP/1.1\r\nVERSION: 1\r\n");
  EXPECT_FALSE(Later.ChannelGreeting());
}

TEST(LineCollectorTest, BareLineFeedEndsNoLine)
{
  TLineCollector Collector;
  FeedText(Collector, "GET / HTTP/1.1\nHost: a\n\n");
  EXPECT_FALSE(Collector.HasLine());
  EXPECT_FALSE(Collector.HeadComplete());
}

TEST(LineCollectorTest, EmptyLinesBeforeTheRequestAreSkipped)
{
  TLineCollector Collector;
  FeedText(Collector, "\r\n\r\nGET / HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(Collector.HeadComplete());
  EXPECT_EQ(std::vector<std::string>{"GET / HTTP/1.1"}, CollectorLines(Collector));
}

TEST(LineCollectorTest, LinesBeyondSixtyFourAreDropped)
{
  TLineCollector Collector;
  std::string Head = "GET / HTTP/1.1\r\n";
  // The request line counts too: with X-0 to X-62 it makes 64 lines, and X-63 to X-69 are dropped
  // while the head still completes.
  for (int i = 0; i < 70; ++i)
    Head += "X-" + std::to_string(i) + ": v\r\n";
  FeedText(Collector, Head + "\r\n");
  EXPECT_TRUE(Collector.HeadComplete());
  EXPECT_TRUE(Collector.LinesDropped());
  const auto Lines = CollectorLines(Collector);
  ASSERT_EQ(64u, Lines.size());
  EXPECT_EQ("X-62: v", Lines.back());
}

TEST(LineCollectorTest, HeadBoundsGiveTheirStatus)
{
  struct TCase
  {
    const char* Name;
    std::string Input;
    int32_t Status;
  };
  const std::string Long(TLineCollector::MaxLineLength + 1, 'a');
  // "GET /" and " HTTP/1.1" add 14 characters, so this line ends 6 below MaxLineLength.
  const std::string Fits(TLineCollector::MaxLineLength - 20, 'a');
  std::string Big = "GET / HTTP/1.1\r\n";
  while (Big.size() <= TLineCollector::MaxHeadLength)
    Big += "X-Filler: " + std::string(4000, 'f') + "\r\n";
  // The same excess gives 414 in the request line and 431 in a header, and it must be noticed even
  // when no line end ever comes.
  const TCase Cases[] = {
      {"request line too long", "GET /" + Long + " HTTP/1.1\r\n", 414},
      {"request line never ends", "GET /" + Long, 414},
      {"header line too long", "GET / HTTP/1.1\r\nX: " + Long + "\r\n", 431},
      {"header line never ends", "GET / HTTP/1.1\r\nX: " + Long, 431},
      {"head too long", Big, 431},
      {"longest line still fits", "GET /" + Fits + " HTTP/1.1\r\n\r\n", 0},
  };
  for (const TCase& Case : Cases)
  {
    TLineCollector Collector;
    // In small pieces, as a slow client sends them.
    for (size_t At = 0; At < Case.Input.size(); At += 700)
      FeedText(Collector, std::string_view(Case.Input).substr(At, 700));
    EXPECT_EQ(Case.Status, Collector.HeadError()) << Case.Name;
    if (Case.Status != 0)
    {
      EXPECT_FALSE(Collector.Feed("x", 1)) << Case.Name << ": nothing more is taken in";
    }
  }
}

TEST(LineCollectorTest, FeedRefusesNothing)
{
  TLineCollector Collector;
  EXPECT_FALSE(Collector.Feed("", 0));
  EXPECT_FALSE(Collector.Feed("x", -1));
}

} // namespace
} // namespace corvalin
