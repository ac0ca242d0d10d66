// Strict decoding of a "Transfer-Encoding: chunked" request body into the
// plain bytes the modules read.
//
// States (one per place in the grammar):
//   dsSize      reading a chunk-size line: 1 to 8 hexadecimal digits, then
//               optional blanks and a ";" extension (ignored), CR LF
//   dsData      copying the chunk's bytes
//   dsDataEnd   expecting the CR LF after the chunk's bytes
//   dsTrailer   reading trailer lines after the last (size 0) chunk, up to
//               the empty line; their content is ignored
//   dsDone      the body is complete; bytes after it are not consumed
//   dsError     anything else arrived; nothing more is consumed
// No timers: the caller bounds the time a body may take. Every line is
// bounded (MaxChunkLine), the trailer as a whole too (MaxTrailer), so a
// client cannot make the decoder hold more than those bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace corvalin
{

class TChunkedDecoder
{
public:
  static constexpr size_t MaxChunkLine = 1024;
  static constexpr size_t MaxTrailer = 8192;

  enum TState : uint8_t
  {
    dsSize,
    dsData,
    dsDataEnd,
    dsTrailer,
    dsDone,
    dsError
  };

  // Decodes from Data, appending chunk bytes to Out; the count of input
  // bytes consumed, which is less than Length only once the body is done or
  // broken.
  size_t Decode(const char* Data, size_t Length, std::string& Out);

  TState State() const { return FState; }
  bool Done() const { return FState == dsDone; }
  bool Failed() const { return FState == dsError; }

private:
  // A whole line (without CR LF) of the size or trailer state.
  void EndLine();
  bool ParseSizeLine();

  TState FState = dsSize;
  std::string FLine;
  bool FSawCR = false;
  uint64_t FRemaining = 0;
  size_t FTrailerBytes = 0;
};

} // namespace corvalin
