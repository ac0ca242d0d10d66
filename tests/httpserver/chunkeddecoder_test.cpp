/*
 * Runs the decoder of chunked HTTP bodies over one table of inputs twice, first whole and then in
 * single bytes, so that its state must survive a cut at any place. A valid input has to end in
 * Done with the right body and byte count, a broken one must never get there.
 */
#include "httpserver/chunkeddecoder.h"

#include <gtest/gtest.h>

namespace corvalin
{
namespace
{

struct TChunkedCase
{
  const char* Name;
  std::string Input;
  bool Valid;
  std::string Body;
  size_t Consumed; // input bytes that belong to the body
};

// In the rows that are not valid, Body and Consumed are fillers which the tests do not compare.
std::vector<TChunkedCase> ChunkedCases()
{
  return {
      {"two chunks", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", true, "hello world", 26},
      {"upper-case hex", "A\r\n0123456789\r\n0\r\n\r\n", true, "0123456789", 20},
      {"extension ignored", "3;name=\"v\"\r\nabc\r\n0;last\r\n\r\n", true, "abc", 27},
      {"blank before extension", "3 ;x\r\nabc\r\n0\r\n\r\n", true, "abc", 16},
      {"trailers", "1\r\nz\r\n0\r\nX-Check: 1\r\nX-More: 2\r\n\r\n", true, "z", 34},
      {"bytes after the body stay", "0\r\n\r\nGET / HTTP/1.1\r\n", true, "", 5},
      {"eight digits", "00000003\r\nabc\r\n0\r\n\r\n", true, "abc", 20},
      {"nine digits", "000000003\r\nabc\r\n0\r\n\r\n", false, "", 0},
      {"no digits", "\r\nabc\r\n", false, "", 0},
      {"blank before the size", " 3\r\nabc\r\n0\r\n\r\n", false, "", 0},
      {"sign", "-3\r\nabc\r\n", false, "", 0},
      {"not hex", "3g\r\nabc\r\n", false, "", 0},
      {"bare LF after the size", "3\nabc\r\n0\r\n\r\n", false, "", 0},
      {"chunk longer than declared", "3\r\nabcd\r\n0\r\n\r\n", false, "", 0},
      {"no CR LF after the data", "3\r\nabc0\r\n\r\n", false, "", 0},
      {"LF only after the data", "3\r\nabc\n0\r\n\r\n", false, "", 0},
      {"NUL in the extension", std::string("3;a\0b\r\nabc\r\n0\r\n\r\n", 17), false, "", 0},
      {"size line too long", "3;" + std::string(2000, 'x') + "\r\nabc\r\n0\r\n\r\n", false, "", 0},
      {"trailer too long", "0\r\nX: " + std::string(9000, 't') + "\r\n\r\n", false, "", 0},
  };
}

TEST(ChunkedDecoderTest, WholeInputs)
{
  for (const TChunkedCase& Case : ChunkedCases())
  {
    TChunkedDecoder Decoder;
    std::string Out;
    const size_t Used = Decoder.Decode(Case.Input.data(), Case.Input.size(), Out);
    EXPECT_EQ(Case.Valid, Decoder.Done()) << Case.Name;
    EXPECT_EQ(!Case.Valid, Decoder.Failed()) << Case.Name;
    if (Case.Valid)
    {
      EXPECT_EQ(Case.Body, Out) << Case.Name;
      // For "two chunks" the count is 3 + 7 for the first chunk, 3 + 8 for the second and 3 + 2
      // for the end, 26 in all.
      EXPECT_EQ(Case.Consumed, Used) << Case.Name;
    }
  }
}

TEST(ChunkedDecoderTest, ByteByByteGivesTheSameResult)
{
  for (const TChunkedCase& Case : ChunkedCases())
  {
    TChunkedDecoder Decoder;
    std::string Out;
    size_t Used = 0;
    // The loop has to stop at Done, or bytes of a following request would be offered to a finished
    // decoder.
    for (size_t i = 0; i < Case.Input.size() && !Decoder.Done() && !Decoder.Failed(); ++i)
      Used += Decoder.Decode(Case.Input.data() + i, 1, Out);
    EXPECT_EQ(Case.Valid, Decoder.Done()) << Case.Name;
    if (Case.Valid)
    {
      EXPECT_EQ(Case.Body, Out) << Case.Name;
      EXPECT_EQ(Case.Consumed, Used) << Case.Name;
    }
  }
}

TEST(ChunkedDecoderTest, LargestChunkSizeIsAcceptedAsDeclared)
{
  TChunkedDecoder Decoder;
  std::string Out;
  // Eight F digits are 4294967295, which a signed 32-bit size would turn into -1; three bytes of
  // data leave the decoder waiting for more.
  const std::string Line = "FFFFFFFF\r\nabc";
  EXPECT_EQ(Line.size(), Decoder.Decode(Line.data(), Line.size(), Out));
  EXPECT_EQ(TChunkedDecoder::dsData, Decoder.State());
  EXPECT_EQ("abc", Out);
}

} // namespace
} // namespace corvalin
