// Turns the bytes received on a web connection into the lines of one request
// head, the body that follows it and the bytes after that body (the next,
// pipelined request). It also spots the greeting of a VPN channel: a stream
// whose first line begins with "VERSION".
//
// The head is bounded: a line may hold MaxLineLength bytes, the head
// MaxHeadLength; a client that goes beyond either (also one that never sends
// CR LF) puts the collector into an error with the status to answer (414 for
// the request line, 431 otherwise) and nothing more is taken in. Lines must
// end in CR LF; empty lines before the request line are skipped. At most
// MaxLines lines are kept; later ones are dropped and make the head 431.
//
// The body's framing is set by the head parser once the head is complete:
// a declared length (SetBodyLength) or chunked coding (SetChunked), which
// is decoded here, so the body always holds the plain bytes. Until the
// framing is set, bytes after the head wait undecoded.
#pragma once

#include "httpserver/chunkeddecoder.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace corvalin
{

class TLineCollector
{
public:
  static constexpr size_t MaxLineLength = 8192;
  static constexpr size_t MaxHeadLength = 65536;
  static constexpr int32_t MaxLines = 64;

  // Takes Count received bytes; false when Count is below 1 or the collector
  // is in an error.
  bool Feed(const void* Data, int64_t Count);

  bool HeadComplete() const { return FHeadComplete; }
  // The first line began with "VERSION".
  bool ChannelGreeting() const { return FChannelGreeting; }
  // 0, or the status that the head's size calls for (414 or 431).
  int32_t HeadError() const { return FHeadError; }
  bool LinesDropped() const { return FLinesDropped; }

  // The head's lines in arrival order, without CR LF.
  bool HasLine() const { return FNextLine < FLineCount; }
  bool PopLine(std::string& Line);
  // The same without a copy; the text lives until the next Feed.
  bool PopLineView(std::string_view& Line);
  // Lines queued so far (popped or not).
  int32_t LineCount() const { return FLineCount; }

  // The body is Length bytes; bytes after them are excess.
  void SetBodyLength(int64_t Length);
  // The body is chunked; it ends with its last chunk and trailer.
  void SetChunked();
  bool FramingSet() const { return FFraming != bfUnset; }
  bool Chunked() const { return FFraming == bfChunked; }
  // The declared length; -1 for a chunked body.
  int64_t BodyLength() const { return FBodyLength; }
  bool BodyComplete() const { return FBodyComplete; }
  // 400 once a chunked body broke its coding, else 0.
  int32_t BodyError() const { return FDecoder.Failed() ? 400 : 0; }

  // The decoded body bytes received and not yet taken.
  std::string& Body() { return FBody; }
  const std::string& Body() const { return FBody; }
  // Every decoded body byte received so far, taken or not.
  int64_t BodyReceived() const { return FBodyReceived; }
  // Hands the body bytes held to the caller (they count as received).
  void TakeBody(std::string& Out);
  // Bytes received after the body: the start of the next request.
  const std::string& Excess() const { return FExcess; }
  std::string TakeExcess();

private:
  enum TFraming : uint8_t
  {
    bfUnset,
    bfLength,
    bfChunked
  };

  void FeedHead(const char* Data, size_t Count);
  void FeedBody(const char* Data, size_t Count);
  void FailHead();

  // The head's bytes; lines are offsets into it, so it only grows.
  std::string FHead;
  size_t FScanned = 0;   // where the search for the next CR LF starts
  size_t FLineStart = 0; // where the current line starts
  uint32_t FLineOffsets[MaxLines];
  uint32_t FLineLengths[MaxLines];
  int32_t FLineCount = 0;
  int32_t FNextLine = 0;
  bool FLinesDropped = false;
  bool FHeadComplete = false;
  bool FChannelGreeting = false;
  bool FAnyLine = false;
  int32_t FHeadError = 0;

  TFraming FFraming = bfUnset;
  std::string FUnframed; // after the head, before the framing is known
  int64_t FBodyLength = 0;
  bool FBodyComplete = false;
  std::string FBody;
  int64_t FBodyReceived = 0;
  std::string FExcess;
  TChunkedDecoder FDecoder;
};

} // namespace corvalin
