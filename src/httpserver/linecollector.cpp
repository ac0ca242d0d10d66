/*
 * Splits a byte stream that arrives in pieces. Feed sends bytes to the head scanner until an empty
 * line ends the head, then to the body, where they wait in FUnframed until SetBodyLength or
 * SetChunked replays them. Bytes beyond a finished body collect in FExcess.
 */
#include "httpserver/linecollector.h"

#include <algorithm>
#include <utility>

namespace corvalin
{

bool TLineCollector::Feed(const void* Data, int64_t Count)
{
  if (Count < 1 || FHeadError != 0)
    return false;
  const auto* Bytes = static_cast<const char*>(Data);
  if (FHeadComplete)
    FeedBody(Bytes, static_cast<size_t>(Count));
  else
    FeedHead(Bytes, static_cast<size_t>(Count));
  return true;
}

void TLineCollector::FailHead()
{
  // With no line accepted yet, the oversized one is the request line.
  FHeadError = FAnyLine ? 431 : 414;
}

void TLineCollector::FeedHead(const char* Data, size_t Count)
{
  FHead.append(Data, Count);
  for (;;)
  {
    const size_t End = FHead.find("\r\n", FScanned);
    if (End == std::string::npos)
      break;
    const size_t Length = End - FLineStart;
    if (Length > MaxLineLength)
    {
      FailHead();
      return;
    }
    if (End + 2 > MaxHeadLength)
    {
      FHeadError = 431;
      return;
    }
    const size_t Start = FLineStart;
    FLineStart = End + 2;
    FScanned = FLineStart;
    if (Length == 0)
    {
      if (!FAnyLine)
        continue; // a CR LF left over before the request line
      FHeadComplete = true;
      // Body bytes that came in the same piece are moved out of FHead, which then ends at the
      // empty line.
      std::string Rest = FHead.substr(FLineStart);
      FHead.resize(FLineStart);
      if (!Rest.empty())
        FeedBody(Rest.data(), Rest.size());
      return;
    }
    if (!FAnyLine)
      FChannelGreeting = std::string_view(FHead).substr(Start, Length).starts_with("VERSION");
    FAnyLine = true;
    if (FLineCount == MaxLines)
    {
      // The scan goes on after a dropped line, so the end of the head is still found.
      FLinesDropped = true;
      continue;
    }
    FLineOffsets[FLineCount] = static_cast<uint32_t>(Start);
    FLineLengths[FLineCount] = static_cast<uint32_t>(Length);
    ++FLineCount;
  }
  // A CR at the very end may be followed by its LF in the next piece.
  FScanned = std::max(FLineStart, FHead.size() > 0 ? FHead.size() - 1 : 0);
  // The extra byte allows for a CR still waiting for its LF: 8193 unfinished bytes can be a full
  // line of 8192, 8194 cannot.
  if (FHead.size() - FLineStart > MaxLineLength + 1)
    FailHead();
  else if (FHead.size() > MaxHeadLength)
    FHeadError = 431;
}

bool TLineCollector::PopLineView(std::string_view& Line)
{
  if (!HasLine())
    return false;
  Line = std::string_view(FHead).substr(FLineOffsets[FNextLine], FLineLengths[FNextLine]);
  ++FNextLine;
  return true;
}

bool TLineCollector::PopLine(std::string& Line)
{
  std::string_view View;
  if (!PopLineView(View))
    return false;
  Line.assign(View);
  return true;
}

void TLineCollector::FeedBody(const char* Data, size_t Count)
{
  switch (FFraming)
  {
  case bfUnset:
    FUnframed.append(Data, Count);
    return;
  case bfLength:
  {
    // With a length of 10 and 7 bytes received, a piece of 5 gives 3 to the body and 2 to the
    // excess.
    const auto Take =
        static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(Count), FBodyLength - FBodyReceived));
    FBody.append(Data, Take);
    FBodyReceived += static_cast<int64_t>(Take);
    FBodyComplete = FBodyReceived >= FBodyLength;
    FExcess.append(Data + Take, Count - Take);
    return;
  }
  case bfChunked:
  {
    if (FDecoder.Done() || FDecoder.Failed())
    {
      if (FDecoder.Done())
        FExcess.append(Data, Count);
      return;
    }
    const size_t Before = FBody.size();
    const size_t Used = FDecoder.Decode(Data, Count, FBody);
    // Counts the growth of FBody instead of Used, which also covers the chunk sizes and line ends
    // of the coding.
    FBodyReceived += static_cast<int64_t>(FBody.size() - Before);
    FBodyComplete = FDecoder.Done();
    if (FDecoder.Done())
      FExcess.append(Data + Used, Count - Used);
    return;
  }
  }
}

void TLineCollector::SetBodyLength(int64_t Length)
{
  FFraming = bfLength;
  FBodyLength = std::max<int64_t>(Length, 0);
  FBodyComplete = FBodyReceived >= FBodyLength;
  // The framing must be set before this replay, or FeedBody would put the bytes back into
  // FUnframed.
  std::string Waiting = std::move(FUnframed);
  FUnframed.clear();
  if (!Waiting.empty())
    FeedBody(Waiting.data(), Waiting.size());
}

void TLineCollector::SetChunked()
{
  FFraming = bfChunked;
  FBodyLength = -1;
  FBodyComplete = false;
  std::string Waiting = std::move(FUnframed);
  FUnframed.clear();
  if (!Waiting.empty())
    FeedBody(Waiting.data(), Waiting.size());
}

void TLineCollector::TakeBody(std::string& Out)
{
  // FBodyReceived stays as it is, so taking the body in parts does not disturb the count towards
  // FBodyLength.
  Out.swap(FBody);
  FBody.clear();
}

std::string TLineCollector::TakeExcess()
{
  std::string Out = std::move(FExcess);
  FExcess.clear();
  return Out;
}

} // namespace corvalin
